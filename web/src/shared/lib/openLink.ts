import { invoke } from '../../ipc';

// Opening an address outside the page (system browser, in-app browser window). The user asked
// for it, so a refusal is never swallowed: the screen's toast stack registers a reporter here.
type Reporter = (err: unknown) => void;
let reporter: Reporter | null = null;

/** Installs the reporter (the toast stack does); answers the uninstaller. */
export function setLinkFailureReporter(next: Reporter): () => void {
  reporter = next;
  return () => {
    if (reporter === next) reporter = null;
  };
}

/** Reports a failed opening the way `openLink` does, for callers with their own fall-back chain. */
export function reportLinkFailure(err: unknown): void {
  reporter?.(err);
}

/** Opens `url` with the given command; a failure is reported, and answered as false. */
export async function openLink(
  url: string,
  cmd: 'open_external_url' | 'open_browser' = 'open_external_url',
): Promise<boolean> {
  try {
    await invoke(cmd, { url });
    return true;
  } catch (err) {
    reportLinkFailure(err);
    return false;
  }
}
