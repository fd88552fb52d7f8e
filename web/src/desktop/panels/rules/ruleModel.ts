import type { TextKey } from '../../../boot/i18n/texts';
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
  label: TextKey;
  types: Array<{ value: string; label: TextKey; example: string | null }>;
}

export const ruleTypeGroups: readonly RuleTypeGroup[] = [
  {
    label: 'rule_group_domain',
    types: [
      { value: 'DOMAIN', label: 'rule_domain', example: 'www.example.com' },
      { value: 'DOMAIN-SUFFIX', label: 'rule_domain_suffix', example: 'example.com' },
      { value: 'DOMAIN-KEYWORD', label: 'rule_domain_keyword', example: 'google' },
      { value: 'DOMAIN-REGEX', label: 'rule_domain_regex', example: '^ads\\.' },
    ],
  },
  {
    label: 'rule_group_ip',
    types: [
      { value: 'IP-CIDR', label: 'rule_ip_cidr', example: '192.168.1.0/24' },
      { value: 'IP-CIDR6', label: 'rule_ip_cidr6', example: '2001:db8::/32' },
      { value: 'SRC-IP-CIDR', label: 'rule_src_ip', example: '192.168.1.100/32' },
      { value: 'GEOIP', label: 'rule_geoip', example: 'CN' },
    ],
  },
  {
    label: 'rule_group_port',
    types: [
      { value: 'SRC-PORT', label: 'rule_src_port', example: '8080' },
      { value: 'DST-PORT', label: 'rule_dst_port', example: '443' },
    ],
  },
  {
    label: 'rule_group_process',
    types: [
      { value: 'PROCESS-NAME', label: 'rule_process_name', example: 'curl' },
      { value: 'PROCESS-PATH', label: 'rule_process_path', example: '/usr/bin/curl' },
    ],
  },
  {
    label: 'rule_group_other',
    types: [
      { value: 'GEOSITE', label: 'rule_geosite', example: 'category-ads-all' },
      { value: 'MATCH', label: 'rule_match', example: null },
    ],
  },
];

/** The rule types under their group headings, in the language `t` speaks. */
export function ruleTypeOptions(t: (key: TextKey) => string): SelectOption[] {
  return ruleTypeGroups.flatMap((g) =>
    g.types.map((type) => ({ value: type.value, label: t(type.label), group: t(g.label) })),
  );
}

export function ruleExample(type: string): string | null {
  for (const g of ruleTypeGroups) for (const t of g.types) if (t.value === type) return t.example;
  return null;
}

export const builtinPolicies: ReadonlyArray<{ value: string; label: TextKey }> = [
  { value: 'DIRECT', label: 'policy_direct' },
  { value: 'REJECT', label: 'policy_reject' },
  { value: 'REJECT-DROP', label: 'policy_drop' },
];

/** The built-in policies, then the core's proxy groups by their own names. */
export function policyOptions(groupNames: string[], t: (key: TextKey) => string): SelectOption[] {
  return [
    ...builtinPolicies.map((p) => ({ value: p.value, label: t(p.label), group: t('policy_group_builtin') })),
    ...groupNames.map((name) => ({ value: name, label: name, group: t('policy_group_proxy') })),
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
export function checkRuleContent(type: string, raw: string): { content: string; error: TextKey | null } {
  if (type === 'MATCH') return { content: '', error: null };
  const content = raw.trim();
  if (/[,\r\n]/.test(content)) return { content, error: 'rule_content_invalid' };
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
