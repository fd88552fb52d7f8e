import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { AlertCircle, Filter, Loader2, Play, Plus, RefreshCw, Search, X } from 'lucide-react';
import { DRAG_REGION_ATTR } from '../../boot/dragRegion';
import { invoke } from '../../ipc';
import type { PanelProps } from '../views';
import { GroupedSelect } from './rules/GroupedSelect';
import { VirtualRuleList } from './rules/VirtualRuleList';
import {
  EMPTY_CUSTOM_RULES,
  ruleTypeOptions,
  buildRuleLine,
  checkRuleContent,
  filterRules,
  mergeRules,
  policyOptions,
  ruleExample,
  type CoreRule,
  type CustomRules,
} from './rules/ruleModel';
import { textNow, useLanguage } from '../../boot/i18n/LanguageProvider';
import { fill } from '../../boot/i18n/words';

const dragProps = { [DRAG_REGION_ATTR]: '' };
const numberFormat = new Intl.NumberFormat();
const START_SETTLE_MS = 500;

function text(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === 'string' ? err : String(err);
}

/** The running core's rules, and the user's own rules placed before or after them. */
export default function RulesPanel({ onClose }: PanelProps) {
  const { t } = useLanguage();
  const [rules, setRules] = useState<CoreRule[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [coreRunning, setCoreRunning] = useState(true);
  const [search, setSearch] = useState('');
  const [formOpen, setFormOpen] = useState(false);
  const [ruleType, setRuleType] = useState('DOMAIN-SUFFIX');
  const [content, setContent] = useState('');
  const [policy, setPolicy] = useState('DIRECT');
  const [position, setPosition] = useState<'prepend' | 'append'>('prepend');
  const [custom, setCustom] = useState<CustomRules>(EMPTY_CUSTOM_RULES);
  const [saving, setSaving] = useState(false);
  const [groupNames, setGroupNames] = useState<string[]>([]);
  const [confirmReset, setConfirmReset] = useState(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const loadRules = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      let running = false;
      try {
        running = ((await invoke('get_core_status')) as { running?: boolean })?.running === true;
      } catch {
        running = false;
      }
      if (!live.current) return;
      setCoreRunning(running);
      if (!running) {
        setError(textNow('rules_core_stopped'));
        setRules([]);
        return;
      }
      try {
        const answer = (await invoke('get_rules')) as CoreRule[];
        if (live.current) setRules(answer ?? []);
      } catch (err) {
        if (!live.current) return;
        const why = text(err);
        if (why.includes('NetworkError') || why.includes('connection')) {
          setError(textNow('rules_core_unreachable'));
          setCoreRunning(false);
        } else {
          setError(fill(textNow('rules_load_failed'), { error: why }));
        }
      }
    } finally {
      if (live.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void loadRules();
    (invoke('get_custom_rules') as Promise<CustomRules>).then(
      (answer) => {
        if (live.current && answer)
          setCustom({ prepend: answer.prepend ?? [], append: answer.append ?? [], delete: answer.delete ?? [] });
      },
      () => {
        /* the three lists stay empty */
      },
    );
  }, [loadRules]);

  const refetchRules = async () => {
    const answer = (await invoke('get_rules')) as CoreRule[];
    if (live.current) setRules(answer ?? []);
  };

  const startCore = async () => {
    setLoading(true);
    setError(null);
    try {
      await invoke('start_core');
      await new Promise((r) => setTimeout(r, START_SETTLE_MS));
      await invoke('reload_config');
      if (!live.current) return;
      setCoreRunning(true);
      await refetchRules();
    } catch (err) {
      if (live.current) setError(fill(textNow('core_start_failed'), { error: text(err) }));
    } finally {
      if (live.current) setLoading(false);
    }
  };

  const saveRules = async (next: CustomRules): Promise<void> => {
    setSaving(true);
    try {
      await invoke('save_custom_rules', { rules: next });
      if (!live.current) return;
      setCustom(next);
      await refetchRules();
    } catch (err) {
      if (live.current) setError(fill(textNow('rules_save_failed'), { error: text(err) }));
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const checked = checkRuleContent(ruleType, content);
  const contentBlank = ruleType !== 'MATCH' && checked.content === '';
  const canAdd = !saving && !contentBlank && !checked.error;

  const addRule = async () => {
    if (!canAdd) return;
    const line = buildRuleLine(ruleType, checked.content, policy);
    const next: CustomRules =
      position === 'prepend'
        ? { ...custom, prepend: [line, ...custom.prepend] }
        : { ...custom, append: [...custom.append, line] };
    await saveRules(next);
    if (!live.current) return;
    setContent('');
    setFormOpen(false);
  };

  const deleteRule = (source: 'prepend' | 'append', index: number) => {
    const list = custom[source].filter((_, i) => i !== index);
    void saveRules({ ...custom, [source]: list });
  };

  const blockRule = (payload: string) => {
    if (custom.delete.includes(payload)) return;
    void saveRules({ ...custom, delete: [...custom.delete, payload] });
  };

  const reset = async () => {
    setConfirmReset(false);
    setSaving(true);
    try {
      await invoke('reset_custom_rules');
      if (!live.current) return;
      setCustom(EMPTY_CUSTOM_RULES);
      await refetchRules();
    } catch (err) {
      if (live.current) setError(fill(textNow('rules_reset_failed'), { error: text(err) }));
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const toggleForm = () => {
    if (formOpen) {
      setFormOpen(false);
      return;
    }
    setFormOpen(true);
    (invoke('get_proxy_groups') as Promise<Array<{ name: string }>>).then(
      (groups) => {
        if (live.current && Array.isArray(groups)) setGroupNames(groups.map((g) => g.name));
      },
      () => {
        /* the previous names stay */
      },
    );
  };

  const merged = useMemo(() => mergeRules(rules, custom), [rules, custom]);
  const visible = useMemo(() => filterRules(merged, search), [merged, search]);
  const subscriptionCount = useMemo(() => merged.filter((r) => r.source === 'subscription').length, [merged]);
  const hasCustom = custom.prepend.length + custom.append.length + custom.delete.length > 0;
  const example = ruleExample(ruleType);

  return (
    <div className="flex h-full min-h-0 w-full flex-col" data-testid="panel-rules">
      <div className="flex h-12 shrink-0 items-center justify-between border-b border-border/60 px-4" {...dragProps}>
        <h2 className="text-base font-semibold text-foreground">{t('rules_title')}</h2>
        <div className="flex items-center gap-1">
          <button
            type="button"
            aria-label={t('refresh')}
            onClick={() => void loadRules()}
            disabled={loading}
            className="rounded-md p-1.5 text-muted-foreground hover:bg-white/5 hover:text-foreground disabled:opacity-50"
          >
            <RefreshCw className={`h-4 w-4 ${loading ? 'animate-spin' : ''}`} />
          </button>
          <button
            type="button"
            aria-label={t('close')}
            onClick={onClose}
            className="rounded-md p-1.5 text-muted-foreground hover:bg-white/5 hover:text-foreground"
          >
            <X className="h-4 w-4" />
          </button>
        </div>
      </div>

      <div className="flex shrink-0 items-center gap-2 px-4 pt-3">
        <div className="relative flex-1">
          <Search
            className="pointer-events-none absolute left-2.5 top-1/2 h-3.5 w-3.5 -translate-y-1/2 text-muted-foreground"
            aria-hidden
          />
          <input
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            placeholder={t('search_rules')}
            className="h-9 w-full rounded-md border border-input bg-secondary/50 pl-8 pr-2 text-sm text-foreground placeholder:text-muted-foreground focus:border-ring focus:outline-none"
          />
        </div>
        <button
          type="button"
          onClick={toggleForm}
          className="inline-flex h-9 shrink-0 items-center gap-1.5 rounded-md bg-primary/80 px-3 text-sm font-medium text-primary-foreground hover:bg-primary"
        >
          <Plus className="h-4 w-4" aria-hidden />
          {t('add_rule')}
        </button>
      </div>

      {formOpen && (
        <div
          className="mx-4 mt-3 shrink-0 space-y-3 rounded-lg border border-border/60 bg-card/60 p-3"
          data-testid="rule-form"
        >
          <div className="grid grid-cols-2 gap-3">
            <label className="space-y-1">
              <span className="text-xs text-muted-foreground">{t('rule_type')}</span>
              <GroupedSelect
                aria-label={t('rule_type')}
                value={ruleType}
                onChange={setRuleType}
                options={ruleTypeOptions(t)}
                placeholder={t('choose_rule_type')}
              />
            </label>
            <div className="space-y-1">
              <span className="text-xs text-muted-foreground">{t('add_position')}</span>
              <div className="flex h-9 overflow-hidden rounded-md border border-input">
                <button
                  type="button"
                  onClick={() => setPosition('prepend')}
                  aria-pressed={position === 'prepend'}
                  className={`flex-1 text-sm ${position === 'prepend' ? 'bg-primary text-primary-foreground' : 'text-muted-foreground hover:bg-white/5'}`}
                >
                  {t('position_prepend')}
                </button>
                <button
                  type="button"
                  onClick={() => setPosition('append')}
                  aria-pressed={position === 'append'}
                  className={`flex-1 border-l border-input text-sm ${position === 'append' ? 'bg-amber-500 text-black' : 'text-muted-foreground hover:bg-white/5'}`}
                >
                  {t('position_append')}
                </button>
              </div>
            </div>
            <label className="space-y-1">
              <span className="text-xs text-muted-foreground">{t('match_content')}</span>
              <input
                value={ruleType === 'MATCH' ? '' : content}
                onChange={(e) => setContent(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void addRule();
                }}
                disabled={ruleType === 'MATCH'}
                placeholder={ruleType === 'MATCH' ? t('match_all_no_content') : (example ?? '')}
                aria-invalid={checked.error ? true : undefined}
                className={`h-9 w-full rounded-md border bg-secondary/50 px-3 font-mono text-sm text-foreground placeholder:text-muted-foreground focus:outline-none disabled:cursor-not-allowed disabled:opacity-50 ${checked.error ? 'border-destructive' : 'border-input focus:border-ring'}`}
              />
              {checked.error && (
                <span className="block text-xs text-destructive" role="alert">
                  {t(checked.error)}
                </span>
              )}
            </label>
            <label className="space-y-1">
              <span className="text-xs text-muted-foreground">{t('proxy_policy')}</span>
              <GroupedSelect
                aria-label={t('proxy_policy')}
                value={policy}
                onChange={setPolicy}
                options={policyOptions(groupNames, t)}
                placeholder={t('choose_policy')}
              />
            </label>
          </div>
          <div className="flex items-center justify-between gap-2">
            <span className="text-xs text-muted-foreground">
              {position === 'prepend' ? t('prepend_hint') : t('append_hint')}
            </span>
            <div className="flex gap-2">
              <button
                type="button"
                onClick={() => setFormOpen(false)}
                className="h-8 rounded-md px-3 text-sm text-muted-foreground hover:bg-white/5 hover:text-foreground"
              >
                {t('cancel')}
              </button>
              <button
                type="button"
                onClick={() => void addRule()}
                disabled={!canAdd}
                data-testid="rule-form-submit"
                className="inline-flex h-8 items-center gap-1.5 rounded-md bg-primary/80 px-3 text-sm font-medium text-primary-foreground hover:bg-primary disabled:pointer-events-none disabled:opacity-50"
              >
                {saving ? (
                  <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden />
                ) : (
                  <Plus className="h-3.5 w-3.5" aria-hidden />
                )}
                {saving ? t('saving') : t('add_rule')}
              </button>
            </div>
          </div>
        </div>
      )}

      <div
        className="flex shrink-0 flex-wrap items-center gap-2 px-4 py-2 text-xs text-muted-foreground"
        data-testid="rule-stats"
      >
        <Filter className="h-3.5 w-3.5" aria-hidden />
        <span>{fill(t('rules_all'), { count: numberFormat.format(merged.length) })}</span>
        {custom.prepend.length + custom.append.length > 0 && (
          <>
            <span className="opacity-40">|</span>
            <span className="text-primary">
              {fill(t('rules_prepend'), { count: numberFormat.format(custom.prepend.length) })}
            </span>
            <span className="text-amber-500">
              {fill(t('rules_append'), { count: numberFormat.format(custom.append.length) })}
            </span>
          </>
        )}
        {custom.delete.length > 0 && (
          <>
            <span className="opacity-40">|</span>
            <span className="text-destructive">
              {fill(t('rules_blocked'), { count: numberFormat.format(custom.delete.length) })}
            </span>
          </>
        )}
        <span className="opacity-40">|</span>
        <span>{fill(t('rules_subscription'), { count: numberFormat.format(subscriptionCount) })}</span>
        {hasCustom && (
          <>
            <span className="opacity-40">|</span>
            {confirmReset ? (
              <span className="inline-flex items-center gap-1.5">
                <span className="text-foreground">{t('confirm_reset')}</span>
                <button
                  type="button"
                  onClick={() => void reset()}
                  className="rounded px-1.5 py-0.5 text-destructive hover:bg-destructive/10"
                >
                  {t('confirm')}
                </button>
                <button
                  type="button"
                  onClick={() => setConfirmReset(false)}
                  className="rounded px-1.5 py-0.5 hover:bg-white/5"
                >
                  {t('cancel')}
                </button>
              </span>
            ) : (
              <button
                type="button"
                title={t('reset_rules_title')}
                onClick={() => setConfirmReset(true)}
                disabled={saving}
                className="rounded px-1.5 py-0.5 text-destructive hover:bg-destructive/10 disabled:opacity-50"
              >
                {saving ? t('resetting') : t('reset')}
              </button>
            )}
          </>
        )}
      </div>

      <div className="min-h-0 flex-1 border-t border-border/40">
        {loading ? (
          <div className="flex h-full items-center justify-center" aria-busy="true">
            <Loader2 className="h-6 w-6 animate-spin text-muted-foreground" />
          </div>
        ) : error ? (
          <div
            className="flex h-full flex-col items-center justify-center gap-3 px-6 text-center"
            data-testid="rules-error"
          >
            <AlertCircle className="h-8 w-8 text-destructive" aria-hidden />
            <p className="max-w-md break-words text-sm text-muted-foreground">{error}</p>
            {!coreRunning && (
              <button
                type="button"
                onClick={() => void startCore()}
                disabled={loading}
                className="inline-flex h-9 items-center gap-1.5 rounded-md bg-primary/80 px-4 text-sm font-medium text-primary-foreground hover:bg-primary disabled:opacity-50"
              >
                <Play className="h-4 w-4" aria-hidden />
                {t('start_core')}
              </button>
            )}
          </div>
        ) : visible.length === 0 ? (
          <div className="flex h-full items-center justify-center text-sm text-muted-foreground">
            {search ? t('no_matching_rules') : t('no_rules')}
          </div>
        ) : (
          <VirtualRuleList rules={visible} onDelete={deleteRule} onBlock={blockRule} />
        )}
      </div>
    </div>
  );
}
