import { describe, expect, it, vi } from 'vitest';
import { act, renderHook, waitFor } from '@testing-library/react';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import type { ReactNode } from 'react';
import { LANGUAGES, LANGUAGE_STORAGE_KEY, detectLanguage, initialLanguage } from '../src/boot/i18n/languages';
import { TEXTS, lookupText } from '../src/boot/i18n/texts';
import { SCREEN_ROWS } from '../src/boot/i18n/screenTexts';
import { LanguageProvider, useLanguage } from '../src/boot/i18n/LanguageProvider';

// The keys the screens are written against.
const REQUIRED_KEYS = `search_placeholder countries settings connect disconnect cancel change_server fastest_country all
auto_selected_from assigning_ip get_worldwide coverage_worldwide_hint unprotected protected encrypt_activity your_ip
vpn_ip country provider protocol language general advanced_settings kill_switch open_cache dev_mode_hint
dev_mode_unlocked welcome_back sign_in_subtitle email password enter_password next back change sign_in no_account
create_account create_account_title register_subtitle invite_code invite_code_placeholder verification_code
enter_code send_code code_sent_hint choose_password create_strong_password password_hint have_account nav_home
nav_nodes nav_shop nav_settings nodes_title search_nodes no_servers_found fastest_server auto_select_best
nodes_available servers shop_title periodic_plans onetime_plans no_periodic_plans no_onetime_plans plan_details
select_period amount_due buy_now processing select_payment no_payment_methods confirm_payment complete_payment
scan_qrcode payment_page_opened reopen_payment order_complete order_success_msg done order_no plan handling_fee
view_details payment_completed checkout_failed devices payment_qrcode create_order_failed coupon_placeholder verify
coupon_valid coupon_invalid coupon_discount verify_failed gift_card redeem_gift_card gift_card_desc
gift_card_placeholder redeem redeeming redeem_success redeem_failed balance_recharged days_extended traffic_added
add_balance extend_time add_traffic payment_success order_paid period_month period_quarter period_half_year
period_year period_two_year period_three_year period_onetime traffic_usage used total free_plan remaining_traffic
remaining_days session_usage connection_details no_server_selected connected_status disconnected_status local_ip
fetching realtime_speed download upload connection_duration location city_node server encryption_protocol hours
minutes seconds connected_to connecting_status current_selection auto_select_optimal quick_connect connecting_text
connection_secure establishing_tunnel connect_to_protect account orders invite logout features ad_blocking_setting on
notifications traffic_logs help_support open_in_browser contact_support support_external_desc open_support
support_load_error load_failed sign_out traffic_used expires reset_day loading init_failed retry login_failed
register_failed email_username pending_orders_hint subscription_not_loaded config_invalid got_it update_available
later update`.split(/\s+/);

// Rail and live-traffic labels that once were fixed Chinese texts: their Chinese rows keep those texts.
const LABEL_KEYS: Array<[string, string, string]> = [
  ['rail_rules', 'Rules', '规则'],
  ['online_support', 'Support', '在线客服'],
  ['my_invites', 'My Invites', '我的邀请'],
  ['live_traffic', 'Live Traffic', '实时流量'],
  ['traffic_mode_proxy', 'Proxy', '代理'],
  ['traffic_mode_to_proxy', 'Click to show proxy traffic only', '点击切换为仅代理流量'],
  ['traffic_mode_to_all', 'Click to show all traffic', '点击切换为全部流量'],
  ['connect_failed', 'Could not connect', '连接失败'],
  ['server_switch_failed', 'Could not switch to the server', '服务器切换失败'],
  ['no_server_group', 'The subscription has no server group to choose from', '订阅中没有可选择服务器的分组'],
  ['system_proxy_failed', 'The system proxy was not switched on', '系统代理未能开启'],
  ['core_stopped', 'The proxy core stopped', '代理核心已停止'],
  ['system_proxy_restored', 'Your own system proxy setting was put back.', '已恢复您原来的系统代理设置。'],
  ['system_proxy_not_restored', 'The system proxy could not be put back:', '无法恢复系统代理设置：'],
  ['no_servers_title', 'No servers available', '没有可用的服务器'],
  ['no_servers_desc', 'Buy or renew a plan to get servers.', '请购买或续费套餐以获取服务器。'],
  ['open_link_failed', 'Could not open the link', '无法打开链接'],
  ['tun_switch_failed', 'TUN mode could not be switched', 'TUN 模式切换失败'],
  ['support_not_configured', 'No support chat is set up for this service', '此服务未配置在线客服'],
  ['protected_tun', 'Protected (TUN)', '已保护（TUN）'],
  ['tun_protects_all', 'All traffic goes through TUN mode', '所有流量经由 TUN 模式'],
  ['settings_file_unreadable', 'Your settings file could not be read', '无法读取您的设置文件'],
  ['settings_from_backup', 'The backup copy of your settings is in use.', '正在使用设置的备份副本。'],
  [
    'settings_from_defaults',
    'The default settings are in use (ports, theme and the rest).',
    '正在使用默认设置（端口、主题等）。',
  ],
  ['settings_file_kept_as', 'Your file was kept as {path}', '原文件已保留为 {path}'],
  ['settings_file_left_at', 'Your file was left unchanged at {path}', '原文件未作改动，仍在 {path}'],
];

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) return sourceFiles(full);
    return /\.(ts|tsx)$/.test(name) ? [full] : [];
  });
}

describe('text table', () => {
  it('holds the 186 keys of the screens plus "days" and the translated labels', () => {
    expect(REQUIRED_KEYS).toHaveLength(186);
    expect(Object.keys(TEXTS).sort()).toEqual(
      [...REQUIRED_KEYS, 'days', ...LABEL_KEYS.map(([key]) => key), ...Object.keys(SCREEN_ROWS)].sort(),
    );
  });

  it('has a non-empty text in all ten languages for every key', () => {
    for (const [key, entry] of Object.entries(TEXTS)) {
      expect(Object.keys(entry), key).toEqual([...LANGUAGES]);
      for (const lang of LANGUAGES) expect(entry[lang].trim(), `${key}/${lang}`).not.toBe('');
    }
  });

  it('keeps the {count} placeholder in every language of pending_orders_hint and nowhere else', () => {
    for (const [key, entry] of Object.entries(TEXTS)) {
      if (Object.prototype.hasOwnProperty.call(SCREEN_ROWS, key)) continue;
      for (const lang of LANGUAGES) {
        expect(entry[lang].includes('{count}'), `${key}/${lang}`).toBe(key === 'pending_orders_hint');
      }
    }
  });

  it('gives every screen text the same places in every language, and every plural form its count', () => {
    const places = (text: string) => [...new Set(text.match(/\{\w+\}/g) ?? [])].sort();
    for (const key of Object.keys(SCREEN_ROWS)) {
      const entry = TEXTS[key];
      for (const lang of LANGUAGES) {
        expect(places(entry[lang]), `${key}/${lang}`).toEqual(places(entry.en));
        for (const form of entry[lang].split('|')) {
          if (entry.en.includes('|')) expect(form, `${key}/${lang}`).toContain('{count}');
        }
      }
    }
  });

  it('carries the fixed English and Chinese texts', () => {
    const rows: Array<[string, string, string]> = [
      ['search_placeholder', 'Browse from...', '搜索...'],
      ['kill_switch', 'Connection', '连接'],
      [
        'encrypt_activity',
        'Your connection is exposed. Connect to secure your data.',
        '当前连接不安全，建议立即连接以保护隐私。',
      ],
      ['nodes_available', 'nodes', '个节点'],
      ['hours', 'h', '小时'],
      ['total', 'Total', '共'],
      ['pending_orders_hint', 'You have {count} pending order(s)', '您有 {count} 个待支付订单'],
      ...LABEL_KEYS,
    ];
    for (const [key, en, zh] of rows) {
      expect(TEXTS[key].en).toBe(en);
      expect(TEXTS[key]['zh-CN']).toBe(zh);
    }
    expect(TEXTS.ad_blocking_setting['zh-TW']).toBe('廣告攔截');
    expect(TEXTS.ad_blocking_setting.jp).toBe('広告ブロック');
  });

  it('has every key that the source asks for', () => {
    const root = path.resolve(__dirname, '../src');
    const used = new Set<string>();
    for (const file of sourceFiles(root)) {
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(/\bt\(\s*['"]([a-z0-9_]+)['"]\s*\)/g)) used.add(m[1]);
    }
    expect(used.size).toBeGreaterThan(0);
    for (const key of used) expect(Object.prototype.hasOwnProperty.call(TEXTS, key), key).toBe(true);
  });
});

describe('lookup', () => {
  it('answers the key itself for a key outside the table, in every language', () => {
    for (const lang of LANGUAGES) expect(lookupText('no_such_key', lang)).toBe('no_such_key');
    expect(lookupText('constructor', 'en')).toBe('constructor');
  });

  it('answers the key for a missing or empty text, without falling back to English', () => {
    const table = { a: { ...TEXTS.connect, de: '' }, b: { en: 'B' } as never };
    expect(lookupText('a', 'de', table)).toBe('a');
    expect(lookupText('a', 'en', table)).toBe('Connect');
    expect(lookupText('b', 'fr', table)).toBe('b');
  });
});

describe('detectLanguage', () => {
  const cases: Array<[string | undefined, string | undefined, string]> = [
    ['zh-Hant-HK', undefined, 'zh-TW'],
    ['zh-TW', undefined, 'zh-TW'],
    ['zh-HK', undefined, 'zh-TW'],
    ['zh-MO', undefined, 'zh-TW'],
    ['zh-SG', undefined, 'zh-CN'],
    ['zh', undefined, 'zh-CN'],
    ['ja-JP', undefined, 'jp'],
    ['pt-BR', undefined, 'pt'],
    ['de-AT', undefined, 'de'],
    ['RU', undefined, 'ru'],
    ['it', undefined, 'en'],
    ['jam', undefined, 'en'],
    [undefined, 'fr-CA', 'fr'],
    [undefined, undefined, 'en'],
  ];
  it.each(cases)('language %j (user language %j) gives %s', (language, userLanguage, expected) => {
    expect(detectLanguage({ language, userLanguage })).toBe(expected);
  });

  it('prefers a stored code, but only an exact one', () => {
    expect(initialLanguage('de', { language: 'fr-FR' })).toBe('de');
    expect(initialLanguage('ja', { language: 'fr-FR' })).toBe('fr');
    expect(initialLanguage('DE', { language: 'fr-FR' })).toBe('fr');
  });
});

describe('LanguageProvider', () => {
  const wrapper = ({ children }: { children: ReactNode }) => <LanguageProvider>{children}</LanguageProvider>;

  it('stores a chosen language and translates with it', () => {
    const { result } = renderHook(() => useLanguage(), { wrapper });
    act(() => result.current.setLanguage('de'));
    expect(result.current.language).toBe('de');
    expect(result.current.t('connect')).toBe('Verbinden');
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('de');
  });

  it('keeps a chosen language when the system language changes', () => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, 'de');
    const { result } = renderHook(() => useLanguage(), { wrapper });
    act(() => void window.dispatchEvent(new Event('languagechange')));
    expect(result.current.language).toBe('de');
  });

  it('follows the system language while nothing is stored', () => {
    const { result } = renderHook(() => useLanguage(), { wrapper });
    const original = Object.getOwnPropertyDescriptor(window.navigator, 'language');
    Object.defineProperty(window.navigator, 'language', { value: 'ru-RU', configurable: true });
    try {
      act(() => void window.dispatchEvent(new Event('languagechange')));
      expect(result.current.language).toBe('ru');
    } finally {
      if (original) Object.defineProperty(window.navigator, 'language', original);
      else delete (window.navigator as { language?: string }).language;
    }
  });

  it('answers a neutral value outside a provider', () => {
    const { result } = renderHook(() => useLanguage());
    expect(result.current.language).toBe('en');
    expect(result.current.t('connect')).toBe('connect');
    expect(() => result.current.setLanguage('de')).not.toThrow();
  });
});

describe('language texts on demand', () => {
  it('makes a language current at once and shows its texts when they arrive, the old ones meanwhile', async () => {
    // A fresh catalog with nothing fetched yet, as in a page that just started in English.
    vi.resetModules();
    const catalog = await import('../src/boot/i18n/catalog');
    const provider = await import('../src/boot/i18n/LanguageProvider');
    await catalog.loadTexts('en');
    expect(catalog.loadedTexts('de')).toBeUndefined();
    const wrapper = ({ children }: { children: ReactNode }) => (
      <provider.LanguageProvider>{children}</provider.LanguageProvider>
    );
    const { result } = renderHook(() => provider.useLanguage(), { wrapper });
    expect(result.current.t('connect')).toBe('Connect');
    act(() => result.current.setLanguage('de'));
    expect(result.current.language).toBe('de');
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('de');
    expect(['Connect', 'Verbinden']).toContain(result.current.t('connect'));
    await waitFor(() => expect(result.current.t('connect')).toBe('Verbinden'));
    // An unknown key fails the type check (the directive itself fails if it ever stops failing)
    // and, forced through, answers itself.
    // @ts-expect-error no such key in the text table
    expect(result.current.t('no_such_key')).toBe('no_such_key');
  });
});
