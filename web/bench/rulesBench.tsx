// The rules panel alone, fed by a scripted native half with a large rule list: the page that
// bench/web_rules.mjs measures. Built only by that benchmark.
import { createRoot } from 'react-dom/client';
import '../src/boot/index.css';
import { LanguageProvider } from '../src/boot/i18n/LanguageProvider';
import { loadTexts } from '../src/boot/i18n/catalog';
import { setTransport } from '../src/ipc';
import RulesPanel from '../src/desktop/panels/RulesPanel';

const count = Number(new URLSearchParams(location.search).get('rules')) || 10_000;
const TYPES = ['DOMAIN-SUFFIX', 'DOMAIN', 'DOMAIN-KEYWORD', 'IP-CIDR', 'GEOIP', 'PROCESS-NAME'];
const POLICIES = ['DIRECT', 'REJECT', '🚀 节点选择', 'Tokyo 01'];
const rules = Array.from({ length: count }, (_, i) => ({
  type: TYPES[i % TYPES.length],
  payload: `host-${i}.example-${i % 97}.com`,
  proxy: POLICIES[i % POLICIES.length],
  size: 0,
}));
rules.push({ type: 'MATCH', payload: '', proxy: '🚀 节点选择', size: 0 });
const custom = { prepend: ['DOMAIN-SUFFIX,host-0.example-0.com,DIRECT'], append: [], delete: [] };

setTransport({
  kind: 'native',
  async invoke(cmd) {
    switch (cmd) {
      case 'get_core_status':
        return { running: true };
      case 'get_rules':
        performance.mark('bench:rules-answered');
        return rules;
      case 'get_custom_rules':
        return custom;
      case 'get_proxy_groups':
        return [{ name: '🚀 节点选择', now: 'Tokyo 01' }];
      default:
        return null;
    }
  },
  subscribe: () => Promise.resolve(),
});

await loadTexts('en');
const seen = new MutationObserver(() => {
  if (document.querySelector('[data-testid="rule-row"]')) {
    performance.mark('bench:first-rows');
    seen.disconnect();
  }
});
seen.observe(document.getElementById('root')!, { childList: true, subtree: true });
performance.mark('bench:mount');
createRoot(document.getElementById('root')!).render(
  <LanguageProvider>
    <RulesPanel onClose={() => {}} viewToggle={() => {}} user={null} onLogout={() => {}} />
  </LanguageProvider>,
);
