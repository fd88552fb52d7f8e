import { describe, expect, it } from 'vitest';
import { planSelection, SelectionError, type CoreGroup, type CoreRule } from '../src/shared/lib/nodeSelection';

const NODES = ['Japan Osaka 02', 'Hong Kong 01'];
// V2Board 1.7's own template: groups named after the panel, the catch-all through its select group.
const V2BOARD: CoreGroup[] = [
  { name: 'Lumen Cloud', type: 'Selector', now: '自动选择', all: ['自动选择', '故障转移', ...NODES] },
  { name: '自动选择', type: 'URLTest', now: 'Hong Kong 01', all: NODES },
  { name: '故障转移', type: 'Fallback', now: 'Hong Kong 01', all: NODES },
  { name: 'GLOBAL', type: 'Selector', now: 'DIRECT', all: ['DIRECT', 'Lumen Cloud', ...NODES] },
];
const V2BOARD_RULES: CoreRule[] = [
  { type: 'DomainKeyword', proxy: 'Lumen Cloud' },
  { type: 'DomainSuffix', proxy: 'DIRECT' },
  { type: 'Match', proxy: 'Lumen Cloud' },
];
// An operator's edit: the catch-all group picks a region group that lists the nodes.
const NESTED: CoreGroup[] = [
  { name: 'Proxy', type: 'Selector', now: 'Asia', all: ['Auto', 'Asia'] },
  { name: 'Asia', type: 'Selector', now: 'Hong Kong 01', all: NODES },
  { name: 'Auto', type: 'URLTest', now: 'Hong Kong 01', all: NODES },
];
const OURS: CoreGroup[] = [
  { name: '🚀 节点选择', type: 'Selector', now: '♻️ 自动选择', all: ['♻️ 自动选择', ...NODES] },
  { name: '♻️ 自动选择', type: 'URLTest', all: NODES },
  { name: 'Lumen Cloud', type: 'Selector', all: NODES },
];

describe('the group that carries the traffic', () => {
  it.each([
    ['V2Board, a node', V2BOARD, V2BOARD_RULES, 'Japan Osaka 02', [['Lumen Cloud', 'Japan Osaka 02']]],
    ['V2Board, automatic: its url-test member', V2BOARD, V2BOARD_RULES, null, [['Lumen Cloud', '自动选择']]],
    [
      'nested select groups, a node',
      NESTED,
      [{ type: 'Match', proxy: 'Proxy' }],
      'Japan Osaka 02',
      [
        ['Proxy', 'Asia'],
        ['Asia', 'Japan Osaka 02'],
      ],
    ],
    [
      'ours wins over the catch-all',
      OURS,
      [{ type: 'Match', proxy: 'Lumen Cloud' }],
      'Hong Kong 01',
      [['🚀 节点选择', 'Hong Kong 01']],
    ],
    ['ours, automatic', OURS, [], null, [['🚀 节点选择', '♻️ 自动选择']]],
    [
      'a select group without url-test member: its first member',
      [{ name: 'P', type: 'Selector', all: ['A', 'B'] }],
      [{ type: 'MATCH', proxy: 'P' }],
      null,
      [['P', 'A']],
    ],
    [
      'the catch-all on a url-test group, automatic: nothing to switch',
      V2BOARD,
      [{ type: 'Match', proxy: '自动选择' }],
      null,
      [],
    ],
  ] as Array<[string, CoreGroup[], CoreRule[], string | null, string[][]]>)('%s', (_n, groups, rules, node, steps) => {
    expect(planSelection(groups, rules, node).map((s) => [s.group, s.member])).toEqual(steps);
  });

  it.each([
    ['no plan: the catch-all goes DIRECT', [], [{ type: 'Match', proxy: 'DIRECT' }], null],
    ['a node no select group lists', V2BOARD, V2BOARD_RULES, 'Mars 01'],
    ['a node while the catch-all is automatic', V2BOARD, [{ type: 'Match', proxy: '自动选择' }], 'Hong Kong 01'],
    ['no rules and no group of ours', V2BOARD, [], 'Hong Kong 01'],
  ] as Array<[string, CoreGroup[], CoreRule[], string | null]>)('refuses %s', (_n, groups, rules, node) => {
    expect(() => planSelection(groups, rules, node)).toThrow(SelectionError);
  });
});
