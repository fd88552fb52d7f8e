import { memo } from 'react';
import { ArrowDown, ArrowUp, X } from 'lucide-react';
import type { ConnectionView } from './useConnections';
import { formatConnBytes } from './format';
import { useLanguage } from '../../../boot/i18n/LanguageProvider';

const RATE_TAG_MIN = 100; // bytes per second

export interface ConnectionItemProps {
  connection: ConnectionView;
  onClose(id: string): void;
  isClosed?: boolean;
}

/** One row of the connections list. */
export const ConnectionItem = memo(function ConnectionItem({
  connection: c,
  onClose,
  isClosed = false,
}: ConnectionItemProps) {
  const { t } = useLanguage();
  const title = c.host || c.destinationIp || 'Unknown';
  const chains = c.chains ?? [];
  const showRate = c.uploadRate > RATE_TAG_MIN || c.downloadRate > RATE_TAG_MIN;
  return (
    <div
      className={`group flex items-center gap-3 rounded-lg border border-border/40 bg-card/40 px-3 py-2 transition-colors hover:bg-card/70 ${isClosed ? 'opacity-60' : ''}`}
      data-testid="connection-item"
      data-connection-id={c.id}
    >
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm font-medium text-foreground" title={title}>
          {title}
        </div>
        <div className="mt-1 flex min-w-0 flex-wrap items-center gap-1.5 text-[11px]">
          <span className="rounded bg-accent/15 px-1.5 py-0.5 font-medium text-accent">
            {(c.network ?? '').toUpperCase()}
          </span>
          {c.connType && <span className="rounded bg-muted px-1.5 py-0.5 text-muted-foreground">{c.connType}</span>}
          {chains.length > 0 && (
            <span
              className="max-w-[150px] truncate rounded bg-muted px-1.5 py-0.5 text-muted-foreground"
              title={[...chains].reverse().join(' → ')}
            >
              {[...chains].reverse().join(' → ')}
            </span>
          )}
          {showRate && (
            <span
              className="inline-flex items-center gap-1 rounded bg-muted px-1.5 py-0.5 tabular-nums text-muted-foreground"
              data-testid="connection-rate"
            >
              <ArrowDown className="h-3 w-3 text-accent" aria-hidden />
              {formatConnBytes(c.downloadRate)}/s
              <ArrowUp className="ml-1 h-3 w-3 text-primary" aria-hidden />
              {formatConnBytes(c.uploadRate)}/s
            </span>
          )}
        </div>
      </div>
      {!isClosed && (
        <button
          type="button"
          title={t('close_connection')}
          aria-label={t('close_connection')}
          onClick={(e) => {
            e.stopPropagation();
            onClose(c.id);
          }}
          className="shrink-0 rounded-md p-1.5 text-muted-foreground opacity-0 transition-opacity hover:bg-destructive/10 hover:text-destructive focus-visible:opacity-100 group-hover:opacity-100"
        >
          <X className="h-4 w-4" />
        </button>
      )}
    </div>
  );
});
