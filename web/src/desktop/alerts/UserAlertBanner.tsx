import { AlertCircle, AlertTriangle, Clock, X, Zap } from 'lucide-react';
import type { AccountAlert, AlertType } from './useSubscriptionAlerts';
import { useLanguage } from '../../boot/i18n/LanguageProvider';

const LOOK: Record<AlertType, { icon: typeof Zap; box: string; icon_: string }> = {
  traffic_exhausted: { icon: Zap, box: 'border-red-500/50', icon_: 'text-red-500' },
  traffic_90: { icon: AlertTriangle, box: 'border-yellow-500/50', icon_: 'text-yellow-500' },
  expired: { icon: AlertCircle, box: 'border-red-500/50', icon_: 'text-red-500' },
  expiring_soon: { icon: Clock, box: 'border-orange-500/50', icon_: 'text-orange-500' },
};

const TINT: Record<AlertType, string> = {
  traffic_exhausted: 'rgb(239 68 68 / 0.14)',
  traffic_90: 'rgb(234 179 8 / 0.14)',
  expired: 'rgb(239 68 68 / 0.14)',
  expiring_soon: 'rgb(249 115 22 / 0.14)',
};

/** The account alerts that are not dismissed, stacked near the top of the window. */
export function UserAlertBanner({ alerts, onDismiss }: { alerts: AccountAlert[]; onDismiss(type: AlertType): void }) {
  const { t } = useLanguage();
  const shown = alerts.filter((a) => !a.dismissed);
  if (shown.length === 0) return null;
  return (
    <div
      // Low over the map, clear of the connection card's flag, title and Connect button.
      className="pointer-events-none fixed bottom-24 left-1/2 z-[60] flex w-full max-w-md -translate-x-1/2 flex-col gap-2 px-4"
      data-testid="alert-banner"
    >
      {shown.map((alert) => {
        const look = LOOK[alert.type];
        const Icon = look.icon;
        return (
          <div
            key={alert.type}
            role="alert"
            data-alert-type={alert.type}
            // Tint over an opaque card colour, so the text stays readable over whatever lies below.
            style={{ backgroundImage: `linear-gradient(${TINT[alert.type]}, ${TINT[alert.type]})` }}
            className={`pointer-events-auto flex items-center gap-3 rounded-lg border bg-popover px-3 py-2 text-sm text-popover-foreground shadow-lg ${look.box}`}
          >
            <Icon className={`h-4 w-4 shrink-0 ${look.icon_}`} aria-hidden />
            <span className="min-w-0 flex-1 break-words">{alert.message}</span>
            <button
              type="button"
              aria-label={t('close')}
              onClick={() => onDismiss(alert.type)}
              className="shrink-0 rounded p-0.5 text-muted-foreground hover:text-foreground"
            >
              <X className="h-4 w-4" />
            </button>
          </div>
        );
      })}
    </div>
  );
}
