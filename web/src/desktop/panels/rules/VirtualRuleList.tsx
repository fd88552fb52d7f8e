import { useRef } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { Ban, Trash2 } from 'lucide-react';
import { displayRuleType, type MergedRule, type RuleSource } from './ruleModel';
import { useLanguage } from '../../../boot/i18n/LanguageProvider';

export const RULE_ROW_ESTIMATE = 36;
export const RULE_OVERSCAN = 15;

export interface VirtualRuleListProps {
  rules: MergedRule[];
  onDelete(source: Exclude<RuleSource, 'subscription'>, index: number): void;
  onBlock(payload: string): void;
}

const numberFormat = new Intl.NumberFormat();

function proxyClass(proxy: string): string {
  if (proxy === 'REJECT' || proxy === 'REJECT-DROP') return 'text-destructive';
  if (proxy === 'DIRECT') return 'text-foreground';
  return 'text-primary';
}

const SOURCE_ROW: Record<RuleSource, string> = {
  prepend: 'border-l-2 border-l-primary bg-primary/10',
  append: 'border-l-2 border-l-amber-500 bg-amber-500/10',
  subscription: 'border-l-2 border-l-transparent',
};

/** The running rules; only the rows in view (and a margin around them) are in the page. */
export function VirtualRuleList({ rules, onDelete, onBlock }: VirtualRuleListProps) {
  const { t } = useLanguage();
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: rules.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => RULE_ROW_ESTIMATE,
    overscan: RULE_OVERSCAN,
  });

  return (
    <div ref={scroller} className="h-full min-h-0 overflow-y-auto scrollbar-thin" data-testid="rule-list">
      <div style={{ height: virtualizer.getTotalSize(), position: 'relative', width: '100%' }}>
        {virtualizer.getVirtualItems().map((v) => {
          const rule = rules[v.index];
          return (
            <div
              key={v.key}
              data-index={v.index}
              data-testid="rule-row"
              data-source={rule.source}
              className={`group absolute left-0 top-0 flex w-full items-center gap-3 px-3 text-sm ${SOURCE_ROW[rule.source]}`}
              style={{ transform: `translateY(${v.start}px)`, height: RULE_ROW_ESTIMATE }}
            >
              <span className="w-12 shrink-0 text-right text-xs tabular-nums text-muted-foreground">
                {numberFormat.format(v.index + 1)}
              </span>
              {rule.source === 'prepend' && (
                <span className="shrink-0 rounded bg-primary/20 px-1.5 py-0.5 text-[10px] font-semibold text-primary">
                  {t('position_prepend')}
                </span>
              )}
              {rule.source === 'append' && (
                <span className="shrink-0 rounded bg-amber-500/20 px-1.5 py-0.5 text-[10px] font-semibold text-amber-500">
                  {t('position_append')}
                </span>
              )}
              <span
                className="min-w-0 flex-1 truncate font-mono text-[13px] text-foreground"
                title={rule.payload}
                data-verbatim
              >
                {rule.payload || '-'}
              </span>
              <span className="w-32 shrink-0 truncate text-xs text-muted-foreground" title={rule.type} data-verbatim>
                {displayRuleType(rule.type)}
              </span>
              <span
                className={`w-28 shrink-0 truncate text-xs font-medium ${proxyClass(rule.proxy)}`}
                title={rule.proxy}
              >
                {rule.proxy}
              </span>
              <span className="flex w-7 shrink-0 justify-end">
                {rule.source !== 'subscription' ? (
                  <button
                    type="button"
                    title={t('delete_rule')}
                    aria-label={t('delete_rule')}
                    onClick={() => onDelete(rule.source as 'prepend' | 'append', rule.index)}
                    className="rounded p-1 text-muted-foreground opacity-0 hover:bg-destructive/10 hover:text-destructive focus-visible:opacity-100 group-hover:opacity-100"
                  >
                    <Trash2 className="h-3.5 w-3.5" />
                  </button>
                ) : rule.payload ? (
                  <button
                    type="button"
                    title={t('block_rule')}
                    aria-label={t('block_rule')}
                    onClick={() => onBlock(rule.payload)}
                    className="rounded p-1 text-muted-foreground opacity-0 hover:bg-destructive/10 hover:text-destructive focus-visible:opacity-100 group-hover:opacity-100"
                  >
                    <Ban className="h-3.5 w-3.5" />
                  </button>
                ) : null}
              </span>
            </div>
          );
        })}
      </div>
    </div>
  );
}
