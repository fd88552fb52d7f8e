import { useEffect, useState } from 'react';
import { createPortal } from 'react-dom';
import { AlertTriangle, X } from 'lucide-react';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { useEvent } from '../../shared/hooks/useEvent';
import { useToastZoneElement } from '../../shared/toast/ToastProvider';
import {
  currentSystemProblem,
  problemFromEvent,
  reportSystemProblem,
  subscribeSystemProblems,
  type CoreStoppedPayload,
  type SystemProblem,
} from './systemProblems';

/**
 * Says what went wrong with the core or the system proxy, until the user closes it: a core that
 * stopped on its own (its last line, and whether the user's proxy setting was put back) or a
 * system proxy switch that was refused (with the address to set by hand).
 */
export function SystemProblemBanner() {
  const { t } = useLanguage();
  const [problem, setProblem] = useState<SystemProblem | null>(currentSystemProblem);
  useEffect(() => subscribeSystemProblems(setProblem), []);
  useEvent<CoreStoppedPayload>('error-occurred', (payload) => {
    const p = problemFromEvent(payload);
    if (p) reportSystemProblem(p);
  });
  // Where the screen keeps a place free of controls for messages (the dashboards do), the banner
  // stands there with the toasts: at the bottom it would lie over the phone's tabs.
  const zone = useToastZoneElement();
  if (!problem) return null;
  const title = problem.kind === 'core-stopped' ? t('core_stopped') : t('system_proxy_failed');
  const banner = (
    <div
      role="alert"
      data-testid="system-problem"
      data-problem-kind={problem.kind}
      className={`pointer-events-auto flex w-full max-w-md items-start gap-3 rounded-lg border border-red-500/50 bg-popover px-3 py-2 text-sm text-popover-foreground shadow-lg ${zone ? 'shrink-0' : 'fixed bottom-6 left-1/2 z-[61] -translate-x-1/2'}`}
    >
      <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0 text-red-500" aria-hidden />
      <div className="min-w-0 flex-1 break-words">
        <div className="font-medium">{title}</div>
        {problem.detail && <div className="text-muted-foreground">{problem.detail}</div>}
        {problem.kind === 'core-stopped' && problem.proxyRestored && <div>{t('system_proxy_restored')}</div>}
        {problem.kind === 'core-stopped' && problem.proxyError && (
          <div>
            {t('system_proxy_not_restored')} {problem.proxyError}
          </div>
        )}
      </div>
      <button
        type="button"
        aria-label={t('close')}
        onClick={() => reportSystemProblem(null)}
        className="shrink-0 rounded p-0.5 text-muted-foreground hover:text-foreground"
      >
        <X className="h-4 w-4" />
      </button>
    </div>
  );
  return zone ? createPortal(banner, zone) : banner;
}
