import { useCallback, useEffect, useRef, useState } from 'react';
import { Bell, ChevronDown } from 'lucide-react';
import { invoke } from '../../ipc';
import { RichText } from '../../shared/components/SafeHtml';
import { PlaceholderCards } from '../../shared/components/SidePanelFrame';
import { AccountPanelFrame } from './account/AccountPanelFrame';
import { formatDateTime } from '../../shared/lib/format';
import type { Notice } from '../../shared/lib/records';
import type { PanelProps } from '../views';
import { noticePreview, visibleNotices } from './account/noticeText';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { localeOf } from '../../boot/i18n/words';

/** The panel's announcements, newest first, one open at a time. */
export default function NoticesPanel({ onClose }: Pick<PanelProps, 'onClose'> & Partial<PanelProps>) {
  const { t, language } = useLanguage();
  const [notices, setNotices] = useState<Notice[]>([]);
  const [loading, setLoading] = useState(true);
  const [expanded, setExpanded] = useState<number | null>(null);
  const live = useRef(true);
  useEffect(() => {
    // Set again on every mount: strict mode unmounts and mounts each screen once at start.
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const list = visibleNotices(await invoke('get_notices'));
      if (!live.current) return;
      setNotices(list);
      setExpanded((current) => (current === null && list.length > 0 ? list[0].id : current));
    } catch {
      /* the list stays as it was */
    } finally {
      if (live.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  return (
    <AccountPanelFrame
      open
      testId="panel-notices"
      title={t('tile_notices')}
      icon={<Bell className="h-4 w-4 text-primary" />}
      onClose={onClose}
      onRefresh={() => void load()}
      loading={loading}
    >
      {loading && notices.length === 0 ? (
        <PlaceholderCards count={3} />
      ) : notices.length === 0 ? (
        <div className="flex flex-col items-center gap-2 py-16 text-muted-foreground">
          <Bell className="h-10 w-10 opacity-50" />
          <p className="text-sm">{t('no_notices')}</p>
        </div>
      ) : (
        <ul className="space-y-2 p-4" data-testid="notices-list">
          {notices.map((n, i) => {
            const open = expanded === n.id;
            const tags = Array.isArray(n.tags) && n.tags.length > 0 ? n.tags.join(', ') : null;
            return (
              <li
                key={n.id}
                data-testid="notice"
                className={`rounded-xl border bg-card/60 ${i === 0 ? 'border-accent/60' : 'border-border/60'}`}
              >
                <button
                  type="button"
                  aria-expanded={open}
                  onClick={() => setExpanded(open ? null : n.id)}
                  className="flex w-full items-start gap-2 p-3 text-left"
                >
                  <span className="min-w-0 flex-1">
                    <span className="flex items-center gap-2">
                      {i === 0 && (
                        <span className="rounded bg-accent/20 px-1.5 py-0.5 text-[10px] font-medium text-accent">
                          {t('latest')}
                        </span>
                      )}
                      <span className="truncate text-sm font-medium text-foreground" title={n.title} data-verbatim>
                        {n.title}
                      </span>
                    </span>
                    <span className="mt-0.5 block text-xs text-muted-foreground">
                      {formatDateTime(n.created_at, localeOf(language))}
                      {tags && (
                        <span className="ml-2" data-verbatim>
                          {tags}
                        </span>
                      )}
                    </span>
                  </span>
                  <ChevronDown
                    className={`mt-1 h-4 w-4 shrink-0 text-muted-foreground transition-transform ${open ? 'rotate-180' : ''}`}
                  />
                </button>
                <div className="px-3 pb-3 text-sm" data-verbatim>
                  {open ? (
                    <RichText content={n.content ?? ''} className="notice-body text-foreground/90" />
                  ) : (
                    <p className="line-clamp-2 break-words text-muted-foreground" data-testid="notice-preview">
                      {noticePreview(n.content ?? '')}
                    </p>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </AccountPanelFrame>
  );
}
