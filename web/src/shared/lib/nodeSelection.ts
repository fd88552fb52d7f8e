import { invoke } from '../../ipc';

// Which group of the running configuration carries the traffic, and how a chosen node (or the
// automatic choice) is put into it. Subscriptions name their groups as their panel likes: ours
// call it "🚀 节点选择", a V2Board panel's own template names it after the panel and routes the
// catch-all rule (MATCH) through it. Every connect of the page goes through `selectNodeForTraffic`,
// so this is the one place that knows the group.

/** The selection group of our own subscriptions, used whenever the configuration has it. */
export const PREFERRED_SELECT_GROUP = '🚀 节点选择';
/** Our subscriptions' automatic member. */
export const PREFERRED_AUTO_MEMBER = '♻️ 自动选择';

export interface CoreGroup {
  name: string;
  /** The core's adapter type: "Selector", "URLTest", "Fallback", ... (absent: unknown). */
  type?: string;
  now?: string;
  all?: string[];
}

export interface CoreRule {
  type?: string;
  proxy?: string;
}

/** One switch the core must make: in `group`, choose `member`. */
export interface SelectionStep {
  group: string;
  member: string;
}

/** Why the traffic cannot be routed through the choice. */
export type SelectionFailure =
  /** The configuration has no group the page can choose a node in. */
  | 'no_group'
  /** The core refused a switch, or did not keep it. */
  | 'not_switched';

export class SelectionError extends Error {
  constructor(
    readonly reason: SelectionFailure,
    detail: string,
  ) {
    super(detail);
    this.name = 'SelectionError';
  }
}

const lower = (s: string | undefined) => (s ?? '').toLowerCase();
const isSelector = (g: CoreGroup | undefined) => !!g && (g.type === undefined || lower(g.type) === 'selector');
const isUrlTest = (g: CoreGroup | undefined) => !!g && lower(g.type) === 'urltest';

/** The automatic member of a group: ours, else its url-test member, else its first member. */
function autoMember(group: CoreGroup, byName: Map<string, CoreGroup>): string | null {
  const all = group.all;
  if (!all) return PREFERRED_AUTO_MEMBER; // the core did not list the members: our own name
  if (all.includes(PREFERRED_AUTO_MEMBER)) return PREFERRED_AUTO_MEMBER;
  return all.find((m) => isUrlTest(byName.get(m))) ?? all[0] ?? null;
}

/**
 * The switches that route the catch-all traffic through `node` (null: the automatic choice), from
 * the core's groups and rules. Throws a `SelectionError` ("no_group") when none can.
 *
 * With "🚀 节点选择" present, the choice is made there. Otherwise the group named by the last MATCH
 * rule; when the node is not one of its members but a select group below it (its chosen member
 * first) lists it, that group is chosen in the upper one and the node in the lower one.
 */
export function planSelection(groups: CoreGroup[], rules: CoreRule[] | null, node: string | null): SelectionStep[] {
  const byName = new Map(groups.map((g) => [g.name, g]));
  const preferred = byName.get(PREFERRED_SELECT_GROUP);
  let top: CoreGroup | undefined = preferred;
  if (!top) {
    const match = [...(rules ?? [])].reverse().find((r) => lower(r.type) === 'match');
    top = match?.proxy ? byName.get(match.proxy) : undefined;
    if (!top) throw new SelectionError('no_group', `no group carries the catch-all rule (${match?.proxy ?? 'none'})`);
    // An automatic group on the catch-all already chooses by itself.
    if (!isSelector(top)) {
      if (node === null) return [];
      throw new SelectionError('no_group', `the catch-all group ${top.name} is not a select group`);
    }
  }

  if (node === null) {
    const member = autoMember(top, byName);
    if (!member) throw new SelectionError('no_group', `${top.name} has no members`);
    return [{ group: top.name, member }];
  }

  // Depth first, the chosen member before the others; a group met twice is not walked again.
  const seen = new Set<string>();
  const walk = (group: CoreGroup): SelectionStep[] | null => {
    if (seen.has(group.name)) return null;
    seen.add(group.name);
    if (!group.all || group.all.includes(node)) return [{ group: group.name, member: node }];
    const order = group.now ? [group.now, ...group.all.filter((m) => m !== group.now)] : group.all;
    for (const m of order) {
      const below = byName.get(m);
      if (!below || !isSelector(below) || !below.all) continue;
      const rest = walk(below);
      if (rest) return [{ group: group.name, member: m }, ...rest];
    }
    return null;
  };
  const steps = walk(top);
  if (!steps) throw new SelectionError('no_group', `no select group under ${top.name} lists ${node}`);
  return steps;
}

function groupList(answer: unknown): CoreGroup[] {
  const list = Array.isArray(answer)
    ? answer
    : answer && typeof answer === 'object' && Array.isArray((answer as { groups?: unknown }).groups)
      ? (answer as { groups: unknown[] }).groups
      : [];
  return list.filter((g): g is CoreGroup => !!g && typeof (g as CoreGroup).name === 'string');
}

async function readGroups(): Promise<CoreGroup[]> {
  return groupList(await invoke('get_proxy_groups'));
}

function detail(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string')
    return (err as { message: string }).message;
  return String(err);
}

/**
 * Routes the catch-all traffic through `node` (null: the automatic choice) and reads the groups
 * back; each switch that did not stick is asked once more. Resolves only when every group on the
 * way reports the chosen member as its `now`; otherwise throws a `SelectionError`.
 */
export async function selectNodeForTraffic(node: string | null): Promise<SelectionStep[]> {
  const groups = await readGroups();
  const needsRules = !groups.some((g) => g.name === PREFERRED_SELECT_GROUP);
  const rules = needsRules ? ((await invoke('get_rules')) as CoreRule[] | null) : null;
  const steps = planSelection(groups, Array.isArray(rules) ? rules : [], node);
  const select = async (step: SelectionStep) => {
    try {
      await invoke('select_proxy', { group: step.group, proxy: step.member });
    } catch (err) {
      throw new SelectionError('not_switched', `${step.group} → ${step.member}: ${detail(err)}`);
    }
  };
  const missed = async () => {
    const now = new Map((await readGroups()).map((g) => [g.name, g.now]));
    return steps.filter((s) => now.get(s.group) !== s.member);
  };
  for (const step of steps) await select(step);
  if (steps.length === 0) return steps;
  // The core sometimes keeps the old member after the first switch; one more try is enough.
  let left = await missed();
  if (left.length === 0) return steps;
  for (const step of left) await select(step);
  left = await missed();
  if (left.length > 0) {
    throw new SelectionError('not_switched', left.map((s) => `${s.group} did not take ${s.member}`).join('; '));
  }
  return steps;
}
