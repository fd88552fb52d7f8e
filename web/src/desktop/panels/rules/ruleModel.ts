// The rules panel's data: rule types, built-in policies, custom-rule lines and the merged rows.

export interface CoreRule {
  type: string;
  payload: string;
  proxy: string;
  size?: number;
}

export interface CustomRules {
  prepend: string[];
  append: string[];
  delete: string[];
}

export const EMPTY_CUSTOM_RULES: CustomRules = { prepend: [], append: [], delete: [] };

export type RuleSource = 'prepend' | 'append' | 'subscription';

export interface MergedRule extends CoreRule {
  source: RuleSource;
  /** Index of the matching entry in its custom list; -1 for subscription rows. */
  index: number;
}

export interface SelectOption {
  value: string;
  label: string;
  group?: string;
}

interface RuleTypeGroup {
  label: string;
  types: Array<{ value: string; label: string; example: string | null }>;
}

export const ruleTypeGroups: readonly RuleTypeGroup[] = [
  {
    label: '域名规则',
    types: [
      { value: 'DOMAIN', label: '完整域名', example: 'www.example.com' },
      { value: 'DOMAIN-SUFFIX', label: '域名后缀', example: 'example.com' },
      { value: 'DOMAIN-KEYWORD', label: '域名关键字', example: 'google' },
      { value: 'DOMAIN-REGEX', label: '域名正则', example: '^ads\\.' },
    ],
  },
  {
    label: 'IP 规则',
    types: [
      { value: 'IP-CIDR', label: 'IPv4 地址段', example: '192.168.1.0/24' },
      { value: 'IP-CIDR6', label: 'IPv6 地址段', example: '2001:db8::/32' },
      { value: 'SRC-IP-CIDR', label: '源 IP 地址', example: '192.168.1.100/32' },
      { value: 'GEOIP', label: 'GeoIP 国家', example: 'CN' },
    ],
  },
  {
    label: '端口规则',
    types: [
      { value: 'SRC-PORT', label: '源端口', example: '8080' },
      { value: 'DST-PORT', label: '目标端口', example: '443' },
    ],
  },
  {
    label: '进程规则',
    types: [
      { value: 'PROCESS-NAME', label: '进程名', example: 'curl' },
      { value: 'PROCESS-PATH', label: '进程路径', example: '/usr/bin/curl' },
    ],
  },
  {
    label: '其他',
    types: [
      { value: 'GEOSITE', label: 'GeoSite 规则集', example: 'category-ads-all' },
      { value: 'MATCH', label: '全局匹配', example: null },
    ],
  },
];

export const RULE_TYPE_OPTIONS: SelectOption[] = ruleTypeGroups.flatMap((g) =>
  g.types.map((t) => ({ value: t.value, label: t.label, group: g.label })),
);

export function ruleExample(type: string): string | null {
  for (const g of ruleTypeGroups) for (const t of g.types) if (t.value === type) return t.example;
  return null;
}

export const builtinPolicies: readonly SelectOption[] = [
  { value: 'DIRECT', label: '直连' },
  { value: 'REJECT', label: '拒绝' },
  { value: 'REJECT-DROP', label: '丢弃' },
];

export function policyOptions(groupNames: string[]): SelectOption[] {
  return [
    ...builtinPolicies.map((p) => ({ ...p, group: '内置策略' })),
    ...groupNames.map((name) => ({ value: name, label: name, group: '代理组' })),
  ];
}

// The core lists its rules under its own type names ("DomainSuffix", "IPCIDR", "Match", ...), while
// rule lines use the configuration keywords ("DOMAIN-SUFFIX", "IP-CIDR", "MATCH"). Both reduce to
// one token: upper case without separators, with the core's few other spellings folded in.
const TYPE_ALIASES: Record<string, string> = { IPCIDR6: 'IPCIDR', SRCIPCIDR6: 'SRCIPCIDR', PROCESSNAME: 'PROCESS' };

export function canonicalRuleType(type: string): string {
  const t = (type ?? '').toUpperCase().replace(/[-_\s]/g, '');
  return TYPE_ALIASES[t] ?? t;
}

const KEYWORD_BY_TOKEN: Record<string, string> = Object.fromEntries(
  ruleTypeGroups.flatMap((g) => g.types.map((t) => [canonicalRuleType(t.value), t.value] as const)),
);
KEYWORD_BY_TOKEN.IPCIDR = 'IP-CIDR'; // the core names IPv4 and IPv6 ranges alike

/** The configuration keyword of a rule type as the core names it ("DomainSuffix" -> "DOMAIN-SUFFIX"). */
export function displayRuleType(type: string): string {
  return KEYWORD_BY_TOKEN[canonicalRuleType(type)] ?? type;
}

export function isMatchRule(type: string): boolean {
  return canonicalRuleType(type) === 'MATCH';
}

/** The key a rule has, the same for a running rule and for its line in the custom-rules file. */
export function ruleLineKey(rule: Pick<CoreRule, 'type' | 'payload' | 'proxy'>): string {
  return isMatchRule(rule.type)
    ? `MATCH,${rule.proxy}`
    : `${canonicalRuleType(rule.type)},${rule.payload},${rule.proxy}`;
}

/** The key of a custom-rules line ("TYPE,payload,policy" or "MATCH,policy"). */
export function lineKey(line: string): string {
  const parts = line.split(',');
  if (isMatchRule(parts[0] ?? '')) return `MATCH,${parts.slice(1).join(',')}`;
  return [canonicalRuleType(parts[0] ?? ''), ...parts.slice(1)].join(',');
}

/**
 * Content that may go into a rule line. The line is comma-separated and the file keeps one rule
 * per entry, so a comma or a line break would silently turn into other fields or other rules.
 */
export function checkRuleContent(type: string, raw: string): { content: string; error: string | null } {
  if (type === 'MATCH') return { content: '', error: null };
  const content = raw.trim();
  if (/[,\r\n]/.test(content)) return { content, error: '匹配内容不能包含逗号或换行' };
  return { content, error: null };
}

export function buildRuleLine(type: string, content: string, policy: string): string {
  return type === 'MATCH' ? `MATCH,${policy}` : `${type},${content},${policy}`;
}

function lastIndexMap(lines: string[]): Map<string, number> {
  const map = new Map<string, number>();
  lines.forEach((line, i) => map.set(lineKey(line), i)); // a line listed twice: the later index counts
  return map;
}

/** The running rules with the custom list each comes from. */
export function mergeRules(rules: CoreRule[], custom: CustomRules): MergedRule[] {
  const prepend = lastIndexMap(custom.prepend);
  const append = lastIndexMap(custom.append);
  return rules.map((rule) => {
    const key = ruleLineKey(rule);
    const p = prepend.get(key);
    if (p !== undefined) return { ...rule, source: 'prepend', index: p };
    const a = append.get(key);
    if (a !== undefined) return { ...rule, source: 'append', index: a };
    return { ...rule, source: 'subscription', index: -1 };
  });
}

export function filterRules(rows: MergedRule[], search: string): MergedRule[] {
  const needle = search.toLowerCase();
  if (!needle) return rows;
  return rows.filter(
    (r) =>
      (r.type ?? '').toLowerCase().includes(needle) ||
      displayRuleType(r.type).toLowerCase().includes(needle) ||
      (r.payload ?? '').toLowerCase().includes(needle) ||
      (r.proxy ?? '').toLowerCase().includes(needle),
  );
}
