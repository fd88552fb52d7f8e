import { useEffect, useState } from 'react';
import { Check, Copy } from 'lucide-react';
import { invoke } from '../../ipc';
import { Button } from '../../shared/components/Button';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { fill } from '../../boot/i18n/words';

export const COPIED_MS = 2000;

function failureText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === 'string' ? err : String(err);
}

/** Copies the day's last log lines to the clipboard, for a user asking for help. */
export function CopyLogsButton() {
  const { t } = useLanguage();
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), COPIED_MS);
    return () => window.clearTimeout(timer);
  }, [copied]);

  const onClick = async () => {
    setBusy(true);
    try {
      const text = (await invoke('copy_recent_logs', { maxLines: 200 })) as string;
      await navigator.clipboard.writeText(typeof text === 'string' ? text : String(text ?? ''));
      setCopied(true);
    } catch (err) {
      window.alert(fill(t('copy_logs_failed'), { error: failureText(err) }));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Button variant="outline" onClick={onClick} disabled={busy} data-testid="copy-logs">
      {copied ? <Check className="h-4 w-4 text-green-500" aria-hidden /> : <Copy className="h-4 w-4" aria-hidden />}
      {copied ? t('copied') : t('copy_logs')}
    </Button>
  );
}
