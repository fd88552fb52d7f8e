import { useEffect, useState } from 'react';
import { invoke } from '../ipc';

export type VersionState = 'loading' | 'ready' | 'failed';

/** The running version as the native half reports it; `onState` hears when the answer is in. */
export function VersionBadge({ className = '', onState }: { className?: string; onState?(state: VersionState): void }) {
  const [version, setVersion] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    (invoke('get_version') as Promise<string>).then(
      (v) => live && setVersion(String(v)),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, []);
  const state: VersionState = version ? 'ready' : failed ? 'failed' : 'loading';
  useEffect(() => onState?.(state), [state, onState]);
  return (
    <span className={className} data-testid="version" data-state={state}>
      {version ? `v${version}` : failed ? '—' : '…'}
    </span>
  );
}
