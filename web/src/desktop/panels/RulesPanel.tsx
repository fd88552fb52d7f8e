import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { AlertCircle, Filter, Loader2, Play, Plus, RefreshCw, Search, X } from 'lucide-react';
import { DRAG_REGION_ATTR } from '../../boot/dragRegion';
import { invoke } from '../../ipc';
import type { PanelProps } from '../views';
import { GroupedSelect } from './rules/GroupedSelect';
import { VirtualRuleList } from './rules/VirtualRuleList';
import {
  EMPTY_CUSTOM_RULES,
  RULE_TYPE_OPTIONS,
  buildRuleLine,
  checkRuleContent,
  filterRules,
  mergeRules,
  policyOptions,
  ruleExample,
  type CoreRule,
  type CustomRules,
} from './rules/ruleModel';

const dragProps = { [DRAG_REGION_ATTR]: '' };
const numberFormat = new Intl.NumberFormat();
const START_SETTLE_MS = 500;

function text(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === 'string' ? err : String(err);
}

/** The running core's rules, and the user's own rules placed before or after them. */
export default function RulesPanel({ onClose }: PanelProps) {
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
        setError('内核未运行，请先启动内核');
        setRules([]);
        return;
      }
      try {
        const answer = (await invoke('get_rules')) as CoreRule[];
        if (live.current) setRules(answer ?? []);
      } catch (err) {
        if (!live.current) return;
        const t = text(err);
        if (t.includes('NetworkError') || t.includes('connection')) {
          setError('无法连接到内核，请确保内核已启动');
          setCoreRunning(false);
        } else {
          setError(`加载规则失败: ${t}`);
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
      if (live.current) setError(`启动内核失败: ${text(err)}`);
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
      if (live.current) setError(`保存规则失败: ${text(err)}`);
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
      if (live.current) setError(`重置失败: ${text(err)}`);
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
        <h2 className="text-base font-semibold text-foreground">规则管理</h2>
        <div className="flex items-center gap-1">
          <button
            type="button"
            aria-label="Refresh"
            onClick={() => void loadRules()}
            disabled={loading}
            className="rounded-md p-1.5 text-muted-foreground hover:bg-white/5 hover:text-foreground disabled:opacity-50"
          >
            <RefreshCw className={`h-4 w-4 ${loading ? 'animate-spin' : ''}`} />
          </button>
          <button
            type="button"
            aria-label="Close"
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
            placeholder="搜索规则..."
            className="h-9 w-full rounded-md border border-input bg-secondary/50 pl-8 pr-2 text-sm text-foreground placeholder:text-muted-foreground focus:border-ring focus:outline-none"
          />
        </div>
        <button
          type="button"
          onClick={toggleForm}
          className="inline-flex h-9 shrink-0 items-center gap-1.5 rounded-md bg-primary/80 px-3 text-sm font-medium text-primary-foreground hover:bg-primary"
        >
          <Plus className="h-4 w-4" aria-hidden />
          添加规则
        </button>
      </div>

      {formOpen && (
        <div
          className="mx-4 mt-3 shrink-0 space-y-3 rounded-lg border border-border/60 bg-card/60 p-3"
          data-testid="rule-form"
        >
          <div className="grid grid-cols-2 gap-3">
            <label className="space-y-1">
              <span className="text-xs text-muted-foreground">规则类型</span>
              <GroupedSelect
                aria-label="规则类型"
                value={ruleType}
                onChange={setRuleType}
                options={RULE_TYPE_OPTIONS}
                placeholder="选择规则类型"
              />
            </label>
            <div className="space-y-1">
              <span className="text-xs text-muted-foreground">添加位置</span>
              <div className="flex h-9 overflow-hidden rounded-md border border-input">
                <button
                  type="button"
                  onClick={() => setPosition('prepend')}
                  aria-pressed={position === 'prepend'}
                  className={`flex-1 text-sm ${position === 'prepend' ? 'bg-primary text-primary-foreground' : 'text-muted-foreground hover:bg-white/5'}`}
                >
                  前置
                </button>
                <button
                  type="button"
                  onClick={() => setPosition('append')}
                  aria-pressed={position === 'append'}
                  className={`flex-1 border-l border-input text-sm ${position === 'append' ? 'bg-amber-500 text-black' : 'text-muted-foreground hover:bg-white/5'}`}
                >
                  后置
                </button>
              </div>
            </div>
            <label className="space-y-1">
              <span className="text-xs text-muted-foreground">匹配内容</span>
              <input
                value={ruleType === 'MATCH' ? '' : content}
                onChange={(e) => setContent(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void addRule();
                }}
                disabled={ruleType === 'MATCH'}
                placeholder={ruleType === 'MATCH' ? '全局匹配，无需填写' : (example ?? '')}
                aria-invalid={checked.error ? true : undefined}
                className={`h-9 w-full rounded-md border bg-secondary/50 px-3 font-mono text-sm text-foreground placeholder:text-muted-foreground focus:outline-none disabled:cursor-not-allowed disabled:opacity-50 ${checked.error ? 'border-destructive' : 'border-input focus:border-ring'}`}
              />
              {checked.error && (
                <span className="block text-xs text-destructive" role="alert">
                  {checked.error}
                </span>
              )}
            </label>
            <label className="space-y-1">
              <span className="text-xs text-muted-foreground">代理策略</span>
              <GroupedSelect
                aria-label="代理策略"
                value={policy}
                onChange={setPolicy}
                options={policyOptions(groupNames)}
                placeholder="选择策略"
              />
            </label>
          </div>
          <div className="flex items-center justify-between gap-2">
            <span className="text-xs text-muted-foreground">
              {position === 'prepend' ? '🔵 前置规则优先匹配' : '🟠 后置规则最后匹配'}
            </span>
            <div className="flex gap-2">
              <button
                type="button"
                onClick={() => setFormOpen(false)}
                className="h-8 rounded-md px-3 text-sm text-muted-foreground hover:bg-white/5 hover:text-foreground"
              >
                取消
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
                {saving ? '保存中...' : '添加规则'}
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
        <span>全部 {numberFormat.format(merged.length)}</span>
        {custom.prepend.length + custom.append.length > 0 && (
          <>
            <span className="opacity-40">|</span>
            <span className="text-primary">前置 {numberFormat.format(custom.prepend.length)}</span>
            <span className="text-amber-500">后置 {numberFormat.format(custom.append.length)}</span>
          </>
        )}
        {custom.delete.length > 0 && (
          <>
            <span className="opacity-40">|</span>
            <span className="text-destructive">屏蔽 {numberFormat.format(custom.delete.length)}</span>
          </>
        )}
        <span className="opacity-40">|</span>
        <span>订阅 {numberFormat.format(subscriptionCount)}</span>
        {hasCustom && (
          <>
            <span className="opacity-40">|</span>
            {confirmReset ? (
              <span className="inline-flex items-center gap-1.5">
                <span className="text-foreground">确定重置?</span>
                <button
                  type="button"
                  onClick={() => void reset()}
                  className="rounded px-1.5 py-0.5 text-destructive hover:bg-destructive/10"
                >
                  确定
                </button>
                <button
                  type="button"
                  onClick={() => setConfirmReset(false)}
                  className="rounded px-1.5 py-0.5 hover:bg-white/5"
                >
                  取消
                </button>
              </span>
            ) : (
              <button
                type="button"
                title="清除所有自定义规则"
                onClick={() => setConfirmReset(true)}
                disabled={saving}
                className="rounded px-1.5 py-0.5 text-destructive hover:bg-destructive/10 disabled:opacity-50"
              >
                {saving ? '重置中...' : '重置'}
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
                启动内核
              </button>
            )}
          </div>
        ) : visible.length === 0 ? (
          <div className="flex h-full items-center justify-center text-sm text-muted-foreground">
            {search ? '没有匹配的规则' : '暂无规则'}
          </div>
        ) : (
          <VirtualRuleList rules={visible} onDelete={deleteRule} onBlock={blockRule} />
        )}
      </div>
    </div>
  );
}
