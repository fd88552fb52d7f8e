// The text a failed sign-in, code request or registration shows in the form's error box.

export const EMAIL_PLACEHOLDER = 'name@example.com';

export function authErrorText(err: unknown, fallback: string): string {
  if (typeof err === 'string') {
    try {
      const parsed: unknown = JSON.parse(err);
      const message = parsed && typeof parsed === 'object' ? (parsed as { message?: unknown }).message : undefined;
      if (typeof message === 'string' && message) return message;
    } catch {
      /* not JSON: the text itself */
    }
    return err || fallback;
  }
  if (err instanceof Error) return err.message || fallback;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message || fallback;
  }
  return fallback;
}
