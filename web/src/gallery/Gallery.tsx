import { useEffect, useRef } from 'react';
import { Mail, Search } from 'lucide-react';
import { useLanguage } from '../boot/i18n/LanguageProvider';
import { useThemeContext } from '../boot/themes/ThemeProvider';
import { ScreenShell } from '../shared/ScreenShell';
import { Button, type ButtonVariant } from '../shared/components/Button';
import { Input } from '../shared/components/Input';
import { FLAG_CODES, FlagIcon } from '../shared/components/FlagIcon';
import { SafeHtml } from '../shared/components/SafeHtml';
import { TitleBar } from '../shared/components/TitleBar';
import { useToast } from '../shared/toast/ToastProvider';
import { mapBackendError } from '../shared/toast/mapBackendError';

// A page of the shared controls, built only into test builds, for screenshots and for checking
// the sanitiser in a real browser.

const VARIANTS: ButtonVariant[] = ['primary', 'secondary', 'ghost', 'destructive', 'outline'];

const HOSTILE_HTML =
  '<p>Notice with <b>bold</b>, <a href="https://example.com/x">a link</a> and ' +
  '<a href="javascript:window.__pwned=3">a bad link</a>.</p>' +
  '<img src="x" onerror="window.__pwned=1">' +
  '<script>window.__pwned=2</script>' +
  '<iframe src="https://example.com"></iframe>' +
  '<form action="https://example.com"><input name="q"></form>' +
  '<style>body{display:none}</style>';

const FRIENDLY_HTML =
  '<p>Notice with <b>bold</b>, <em>emphasis</em> and <a href="https://example.com/x">a link</a>.</p>';

function Toasts() {
  const toast = useToast();
  const shown = useRef(false);
  useEffect(() => {
    // Strict mode runs effects twice; the gallery wants each toast once.
    if (shown.current) return;
    shown.current = true;
    toast.addToast({ type: 'success', title: '连接成功', description: 'Connected to Tokyo 01', duration: 0 });
    const mapped = mapBackendError('{"code":"E4004","category":"network","message":"邮箱或密码错误"}');
    toast.addToast({ type: 'error', title: mapped.title, description: mapped.description, duration: 0 });
    toast.addToast({ type: 'warning', title: 'Subscription expires soon', duration: 0 });
    toast.addToast({ type: 'info', title: 'Update available', description: 'Version 0.1.7', duration: 0 });
  }, [toast]);
  return null;
}

export default function Gallery() {
  const { t } = useLanguage();
  const { theme, themeIndex } = useThemeContext();
  // Hostile content is opt-in: parsing it makes the browser report (and block) what it tried.
  const hostile = new URLSearchParams(window.location.search).has('hostile');
  return (
    <ScreenShell>
      <TitleBar />
      <Toasts />
      <main className="flex-1 overflow-y-auto p-6 scrollbar-thin" data-testid="gallery">
        <h1 className="mb-1 text-xl font-semibold">Tavrel gallery</h1>
        <p className="mb-4 text-sm text-muted-foreground">
          Theme {themeIndex}: {theme.name} ({theme.type})
        </p>
        <section className="mb-5 space-y-3">
          {VARIANTS.map((v) => (
            <div key={v} className="flex items-center gap-3">
              <Button variant={v} size="sm">
                {t('connect')}
              </Button>
              <Button variant={v}>{t('disconnect')}</Button>
              <Button variant={v} size="lg">
                {t('buy_now')}
              </Button>
              <Button variant={v} isLoading>
                {t('processing')}
              </Button>
              <Button variant={v} disabled>
                {t('cancel')}
              </Button>
            </div>
          ))}
        </section>
        <section className="mb-5 grid max-w-xl grid-cols-2 gap-3">
          <Input placeholder={t('search_nodes')} startIcon={<Search className="h-4 w-4" />} />
          <Input placeholder={t('email')} endIcon={<Mail className="h-4 w-4" />} defaultValue="user@example.com" />
        </section>
        <section className="mb-5 flex flex-wrap gap-2" data-testid="flags">
          {[...FLAG_CODES].map((c) => (
            <FlagIcon key={c} code={c.toUpperCase()} size={28} />
          ))}
          <FlagIcon code="OTHER" size={28} />
        </section>
        <section className="glass-card max-w-xl rounded-lg p-4 text-sm" data-testid="safe-html">
          <SafeHtml html={hostile ? HOSTILE_HTML : FRIENDLY_HTML} />
        </section>
      </main>
    </ScreenShell>
  );
}
