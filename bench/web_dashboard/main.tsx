// The desktop dashboard on a scripted native half, for the page benchmark (bench/web_dashboard.mjs).
// Query: nodes=N (node count). The page reports its figures on window.__bench__.
import { createRoot } from 'react-dom/client';
import './bench.css';
import { emitLocal, setTransport } from '../../web/src/ipc';
import { ThemeProvider } from '../../web/src/boot/themes/ThemeProvider';
import { LanguageProvider } from '../../web/src/boot/i18n/LanguageProvider';
import { loadTexts } from '../../web/src/boot/i18n/catalog';
import { SubscriptionProvider, type GroupedNodes, type NodeRecord } from '../../web/src/shared/SubscriptionProvider';
import Dashboard from '../../web/src/desktop/dashboard/Dashboard';
import { OssConfigProvider } from '../../web/src/shared/remoteConfig/OssConfigProvider';

declare global {
  interface Window {
    __bench__: { renderMs?: number; emit(event: string, payload: unknown): void; ready: boolean };
  }
}

const query = new URLSearchParams(location.search);
const count = Number(query.get('nodes') ?? 1000);
const codes = ['HK', 'JP', 'SG', 'US', 'TW', 'KR', 'DE', 'GB', 'FR', 'NL', 'CA', 'AU'];
const nodesByCountry: Record<string, NodeRecord[]> = {};
const protocols = ['vmess', 'trojan', 'ss', 'vless'];
for (let i = 0; i < count; i++) {
  const code = codes[i % codes.length];
  (nodesByCountry[code] ??= []).push({ name: `${code} ${i} | IPLC`, server: `${code.toLowerCase()}${i}.example`, protocol: protocols[i % 4] });
}
const grouped: GroupedNodes = {
  countries: codes.map((code) => ({ code, name: `Country ${code}` })),
  nodesByCountry,
  totalCount: count,
  protocolStats: protocols.map((protocol) => ({ protocol, count: count / 4 })),
};
const proxies: Record<string, unknown> = {};
for (const list of Object.values(nodesByCountry)) for (const n of list) proxies[n.name] = { name: n.name, type: 'Vmess' };

const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
  get_nodes_grouped_by_country: () => grouped,
  get_real_ip: () => ({ ip: '203.0.113.7', country: 'Taiwan', countryCode: 'TW', city: 'Taipei', isp: 'ISP' }),
  get_proxy_ip: () => ({ ip: '198.51.100.20', country: 'Japan', countryCode: 'JP', city: 'Tokyo', isp: 'X' }),
  get_core_status: () => ({ running: true }),
  get_proxies: () => proxies,
  test_delay: (a) => ({ delay: 40 + (String(a.name).length * 37) % 400 }),
  select_proxy: () => null,
  get_proxy_groups: () => [],
  enable_system_proxy: () => null,
  disable_system_proxy: () => null,
  start_traffic_events: () => null,
  stop_traffic_events: () => null,
  get_tun_status: () => false,
  get_proxy_mode: () => 'rule',
};
setTransport({
  kind: 'native',
  invoke: async (cmd, args) => {
    const handler = commands[cmd];
    if (!handler) throw `unknown command ${cmd}`;
    return handler(args);
  },
  subscribe: () => Promise.resolve(),
});

window.__bench__ = { emit: emitLocal, ready: false };

void loadTexts('en').then(() => {
  const started = performance.now();
  createRoot(document.getElementById('root')!).render(
    <ThemeProvider>
      <LanguageProvider>
        <OssConfigProvider>
          <SubscriptionProvider>
            <Dashboard user={null} onLogout={() => {}} />
          </SubscriptionProvider>
        </OssConfigProvider>
      </LanguageProvider>
    </ThemeProvider>,
  );
  // Rendered: the country rows of the node list are on the page and painted.
  const poll = () => {
    if (document.querySelector(`[data-testid="country-${codes[codes.length - 1]}"]`) || document.querySelectorAll('[data-testid^="country-"]').length >= 8) {
      requestAnimationFrame(() => {
        window.__bench__.renderMs = performance.now() - started;
        window.__bench__.ready = true;
      });
    } else requestAnimationFrame(poll);
  };
  requestAnimationFrame(poll);
});
