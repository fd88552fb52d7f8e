import { useEffect, useState } from 'react';
import { invoke } from '../ipc';

/** The running version as the native half reports it. */
export function VersionBadge({ className = '' }: { className?: string }) {
  const [version, setVersion] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    invoke<string>('get_version').then(
      (v) => live && setVersion(String(v)),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <span className={className} data-testid="version" data-state={version ? 'ready' : failed ? 'failed' : 'loading'}>
      {version ? `v${version}` : failed ? '—' : '…'}
    </span>
  );
}
