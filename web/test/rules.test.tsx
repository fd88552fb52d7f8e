import { beforeAll, describe, expect, it } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import RulesPanel from '../src/desktop/panels/RulesPanel';
import {
  checkRuleContent,
  displayRuleType,
  mergeRules,
  type CoreRule,
  type CustomRules,
} from '../src/desktop/panels/rules/ruleModel';
import { installMockIpc } from './mockIpc';
import { InChinese } from './inChinese';

const panelProps = { onClose: () => {}, viewToggle: () => {}, user: null, onLogout: () => {} };

const SUB: CoreRule[] = [
  { type: 'DOMAIN-SUFFIX', payload: 'ads.example', proxy: 'REJECT' },
  { type: 'GEOIP', payload: 'CN', proxy: 'DIRECT' },
  { type: 'MATCH', payload: '', proxy: '🚀 节点选择' },
];

/** A native half whose running rules follow the saved custom rules the way the backend builds them. */
function backend(opts: { running?: boolean } = {}) {
  let running = opts.running ?? true;
  let custom: CustomRules = { prepend: [], append: [], delete: [] };
  const parse = (line: string): CoreRule => {
    const parts = line.split(',');
    return parts[0] === 'MATCH'
      ? { type: 'MATCH', payload: '', proxy: parts[1] }
      : { type: parts[0], payload: parts[1], proxy: parts[2] };
  };
  const running_rules = () => {
    const kept = SUB.filter((r) => !custom.delete.some((d) => `${r.type},${r.payload},${r.proxy}`.includes(d)));
    const m = kept.findIndex((r) => r.type === 'MATCH');
    const body =
      m < 0
        ? [...kept, ...custom.append.map(parse)]
        : [...kept.slice(0, m), ...custom.append.map(parse), ...kept.slice(m)];
    return [...custom.prepend.map(parse), ...body];
  };
  const ipc = installMockIpc({
    get_core_status: () => ({ running }),
    start_core: () => {
      running = true;
      return null;
    },
    reload_config: () => null,
    get_rules: () => {
      if (!running) throw 'connection refused';
      return running_rules();
    },
    get_custom_rules: () => custom,
    save_custom_rules: ({ rules }) => {
      custom = rules as CustomRules;
      return null;
    },
    reset_custom_rules: () => {
      custom = { prepend: [], append: [], delete: [] };
      return null;
    },
    get_proxy_groups: () => [{ name: '🚀 节点选择', now: 'Tokyo 01' }],
  });
  return { ipc, saved: () => custom };
}

// jsdom lays nothing out; give the list a window of 600 px so the virtual list draws rows.
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 600 });
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 800 });
});

describe('rule model', () => {
  it('marks rows by the custom list holding their line, the later index when listed twice', () => {
    const custom: CustomRules = {
      prepend: ['DOMAIN,a.test,DIRECT', 'DOMAIN,a.test,DIRECT'],
      append: ['MATCH,DIRECT'],
      delete: [],
    };
    const rows = mergeRules(
      [
        { type: 'DOMAIN', payload: 'a.test', proxy: 'DIRECT' },
        { type: 'DOMAIN', payload: 'a.test', proxy: 'DIRECT' },
        { type: 'MATCH', payload: '', proxy: 'DIRECT' },
        { type: 'GEOIP', payload: 'CN', proxy: 'DIRECT' },
      ],
      custom,
    );
    expect(rows.map((r) => [r.source, r.index])).toEqual([
      ['prepend', 1],
      ['prepend', 1],
      ['append', 0],
      ['subscription', -1],
    ]);
  });

  it("matches lines against the core's own type names", () => {
    const custom: CustomRules = {
      prepend: ['DOMAIN-SUFFIX,a.test,DIRECT', 'IP-CIDR6,2001:db8::/32,REJECT', 'PROCESS-NAME,curl,DIRECT'],
      append: ['MATCH,Proxy'],
      delete: [],
    };
    const rows = mergeRules(
      [
        { type: 'DomainSuffix', payload: 'a.test', proxy: 'DIRECT' },
        { type: 'IPCIDR', payload: '2001:db8::/32', proxy: 'REJECT' },
        { type: 'Process', payload: 'curl', proxy: 'DIRECT' },
        { type: 'DomainSuffix', payload: 'a.test', proxy: 'REJECT' },
        { type: 'Match', payload: '', proxy: 'Proxy' },
      ],
      custom,
    );
    expect(rows.map((r) => [r.source, r.index])).toEqual([
      ['prepend', 0],
      ['prepend', 1],
      ['prepend', 2],
      ['subscription', -1],
      ['append', 0],
    ]);
    expect(['DomainSuffix', 'IPCIDR', 'Match', 'GeoIP', 'RuleSet'].map(displayRuleType)).toEqual([
      'DOMAIN-SUFFIX',
      'IP-CIDR',
      'MATCH',
      'GEOIP',
      'RuleSet',
    ]);
  });

  it.each([
    ['DOMAIN', '  example.com  ', 'example.com', null],
    ['DOMAIN', 'a.com,DIRECT', 'a.com,DIRECT', 'rule_content_invalid'],
    ['DOMAIN', 'a.com\nMATCH', 'a.com\nMATCH', 'rule_content_invalid'],
    ['MATCH', 'ignored, really', '', null],
  ])('content %s %j is trimmed to %j (error %s)', (type, raw, content, error) => {
    expect(checkRuleContent(type, raw)).toEqual({ content, error });
  });
});

describe('RulesPanel', () => {
  it('adds a prepend rule, blocks a subscription rule once, and resets', async () => {
    const { ipc, saved } = backend();
    render(<RulesPanel {...panelProps} />, { wrapper: InChinese });
    await screen.findByText('ads.example');
    expect(screen.getByTestId('rule-stats').textContent).not.toContain('前置');
    expect(screen.queryByText('重置')).toBeNull();

    fireEvent.click(screen.getByText('添加规则'));
    const input = await screen.findByPlaceholderText('example.com');
    fireEvent.change(input, { target: { value: ' my.test ' } });
    fireEvent.click(screen.getByTestId('rule-form-submit'));
    await waitFor(() => expect(saved().prepend).toEqual(['DOMAIN-SUFFIX,my.test,DIRECT']));
    const row = (await screen.findByText('my.test')).closest('[data-testid="rule-row"]') as HTMLElement;
    expect(within(row).getByText('前置')).toBeTruthy();
    expect(screen.queryByTestId('rule-form')).toBeNull();

    fireEvent.click(screen.getAllByTitle('屏蔽此规则')[0]);
    fireEvent.click(screen.getAllByTitle('屏蔽此规则')[0]);
    await waitFor(() => expect(saved().delete).toEqual(['ads.example']));
    await waitFor(() => expect(screen.queryByText('ads.example')).toBeNull());
    expect(screen.getByTestId('rule-stats').textContent).toContain('屏蔽 1');

    fireEvent.click(screen.getByText('重置'));
    fireEvent.click(screen.getByText('确定'));
    await screen.findByText('ads.example');
    expect(saved()).toEqual({ prepend: [], append: [], delete: [] });
    expect(ipc.calls.some((c) => c.cmd === 'reset_custom_rules')).toBe(true);
  });

  it('refuses content with a comma inline and never saves it', async () => {
    const { ipc } = backend();
    render(<RulesPanel {...panelProps} />, { wrapper: InChinese });
    await screen.findByText('ads.example');
    fireEvent.click(screen.getByText('添加规则'));
    const input = await screen.findByPlaceholderText('example.com');
    fireEvent.change(input, { target: { value: 'a.com,REJECT' } });
    expect(screen.getByRole('alert').textContent).toBe('匹配内容不能包含逗号或换行');
    expect((screen.getByTestId('rule-form-submit') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(ipc.calls.some((c) => c.cmd === 'save_custom_rules')).toBe(false);
  });

  it('with the core stopped offers to start it, then lists the rules', async () => {
    const { ipc } = backend({ running: false });
    render(<RulesPanel {...panelProps} />, { wrapper: InChinese });
    await screen.findByText('内核未运行，请先启动内核');
    fireEvent.click(screen.getByText('启动内核'));
    await screen.findByText('ads.example', {}, { timeout: 3000 });
    expect(ipc.calls.map((c) => c.cmd)).toEqual(expect.arrayContaining(['start_core', 'reload_config']));
  });

  it.each([
    ['connection refused', '无法连接到内核，请确保内核已启动', true],
    ['bad reply', '加载规则失败: bad reply', false],
  ])('a failed rules read %j shows %j', async (rejection, shown, offersStart) => {
    const { ipc } = backend();
    ipc.on('get_rules', () => {
      throw rejection;
    });
    render(<RulesPanel {...panelProps} />, { wrapper: InChinese });
    await screen.findByText(shown);
    expect(!!screen.queryByText('启动内核')).toBe(offersStart);
  });
});

describe('rule form selects', () => {
  it('MATCH needs no content and saves "MATCH," + the chosen group, appended; the select closes on Escape and outside presses', async () => {
    const { saved } = backend();
    render(<RulesPanel {...panelProps} />, { wrapper: InChinese });
    await screen.findByText('ads.example');
    fireEvent.click(screen.getByText('添加规则'));
    fireEvent.click(await screen.findByLabelText('规则类型'));
    const list = screen.getByRole('listbox');
    expect(
      within(list)
        .getAllByRole('group')
        .map((g) => g.getAttribute('aria-label')),
    ).toEqual(['域名规则', 'IP 规则', '端口规则', '进程规则', '其他']);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.click(screen.getByLabelText('规则类型'));
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.click(screen.getByLabelText('规则类型'));
    fireEvent.click(screen.getByRole('option', { name: '全局匹配' }));
    expect((screen.getByPlaceholderText('全局匹配，无需填写') as HTMLInputElement).disabled).toBe(true);
    fireEvent.click(screen.getByLabelText('代理策略'));
    await waitFor(() => expect(screen.getByRole('option', { name: '🚀 节点选择' })).toBeTruthy());
    fireEvent.click(screen.getByRole('option', { name: '🚀 节点选择' }));
    fireEvent.click(screen.getByText('后置'));
    fireEvent.click(screen.getByTestId('rule-form-submit'));
    await waitFor(() => expect(saved().append).toEqual(['MATCH,🚀 节点选择']));
  });
});
