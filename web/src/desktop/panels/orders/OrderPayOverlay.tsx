import { ArrowLeft, Check, ExternalLink, Link2, Loader2, QrCode, Wallet } from 'lucide-react';
import { invoke } from '../../../ipc';
import { Button } from '../../../shared/components/Button';
import { formatPrice } from '../../../shared/lib/format';
import type { CheckoutResult, OrderDetail, PaymentMethod } from '../../../shared/lib/records';
import { isWebAddress } from '../../../shared/shop/checkout';
import { PaymentQrCode } from '../../../shared/shop/QrCode';
import { PANEL_HEADER_CLASS } from '../account/AccountPanelFrame';
import { useLanguage } from '../../../boot/i18n/LanguageProvider';
import { fill } from '../../../boot/i18n/words';

export interface OrderPayOverlayProps {
  order: OrderDetail | null;
  tradeNo: string;
  methods: PaymentMethod[];
  chosen: number | null;
  onChoose(id: number): void;
  checkout: CheckoutResult | null;
  busy: boolean;
  onConfirm(): void;
  onClose(): void;
}

function reopen(cmd: 'open_browser' | 'open_external_url', url: unknown) {
  if (isWebAddress(url)) invoke(cmd, { url }).catch(() => {});
}

/** Paying one unpaid order from the orders panel. */
export function OrderPayOverlay({
  order,
  tradeNo,
  methods,
  chosen,
  onChoose,
  checkout,
  busy,
  onConfirm,
  onClose,
}: OrderPayOverlayProps) {
  const { t } = useLanguage();
  return (
    <div className="absolute inset-0 z-20 flex flex-col bg-background" data-testid="order-pay-overlay" data-overlay>
      <div className={`${PANEL_HEADER_CLASS} gap-3`}>
        <button
          type="button"
          onClick={onClose}
          className="inline-flex items-center gap-1 rounded-md px-2 py-1 text-sm text-muted-foreground hover:bg-foreground/5 hover:text-foreground"
        >
          <ArrowLeft className="h-4 w-4" />
          {t('back')}
        </button>
        <h2 className="text-base font-semibold text-foreground">
          {checkout ? t('complete_payment') : t('select_payment')}
        </h2>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto p-5 scrollbar-thin">
        <div className="mb-5 space-y-2 rounded-xl border border-border/60 bg-card/60 p-4 text-sm">
          <div className="flex justify-between gap-4">
            <span className="text-muted-foreground">{t('order_no')}</span>
            <span className="font-mono text-foreground select-all">{tradeNo}</span>
          </div>
          <div className="flex justify-between gap-4">
            <span className="text-muted-foreground">{t('plan')}</span>
            <span className="text-right text-foreground" data-verbatim>
              {order?.plan?.name ?? t('unknown_plan')}
            </span>
          </div>
          <div className="flex justify-between gap-4 border-t border-border/60 pt-2">
            <span className="text-muted-foreground">{t('amount_due')}</span>
            <span className="text-lg font-bold text-foreground">{formatPrice(order?.total_amount ?? 0)}</span>
          </div>
        </div>

        {!checkout ? (
          <section className="space-y-3">
            <h3 className="text-sm font-medium text-foreground">{t('select_payment')}</h3>
            {methods.length === 0 ? (
              <p className="rounded-xl border border-dashed border-border/60 p-6 text-center text-sm text-muted-foreground">
                {t('no_payment_methods')}
              </p>
            ) : (
              <div className="grid grid-cols-1 gap-2 sm:grid-cols-2">
                {methods.map((m) => (
                  <button
                    key={m.id}
                    type="button"
                    onClick={() => onChoose(m.id)}
                    aria-pressed={chosen === m.id}
                    data-testid="payment-method"
                    className={`flex items-center gap-2 rounded-xl border p-3 text-left transition-colors ${
                      chosen === m.id
                        ? 'border-primary bg-primary/10'
                        : 'border-border/60 bg-card/60 hover:border-primary/40'
                    }`}
                  >
                    <Wallet className="h-4 w-4 shrink-0 text-primary" />
                    <span className="min-w-0 flex-1">
                      <span className="block truncate text-sm text-foreground" data-verbatim>
                        {m.name}
                      </span>
                      {(m.handling_fee_percent ?? 0) > 0 && (
                        <span className="text-xs text-muted-foreground">
                          {fill(t('handling_fee_percent'), { value: m.handling_fee_percent })}
                        </span>
                      )}
                    </span>
                    {chosen === m.id && <Check className="h-4 w-4 text-primary" />}
                  </button>
                ))}
              </div>
            )}
            <Button className="mt-2 w-full" onClick={onConfirm} disabled={chosen === null || busy}>
              {busy ? (
                <>
                  <Loader2 className="h-4 w-4 animate-spin" />
                  {t('processing')}
                </>
              ) : (
                t('confirm_payment')
              )}
            </Button>
          </section>
        ) : (
          <section className="flex flex-col items-center gap-4 text-center" data-testid="checkout-step">
            {checkout.payment_type === 'qrcode' ? (
              checkout.data ? (
                <>
                  <QrCode className="h-8 w-8 text-primary" />
                  <p className="text-sm text-foreground">{t('scan_qrcode')}</p>
                  <PaymentQrCode data={checkout.data} alt={t('payment_qrcode')} />
                </>
              ) : null
            ) : checkout.payment_type === 'redirect' ? (
              checkout.data ? (
                <>
                  <Link2 className="h-8 w-8 text-primary" />
                  <p className="text-sm text-foreground">{t('payment_page_opened')}</p>
                  <Button variant="secondary" onClick={() => reopen('open_browser', checkout.data)}>
                    <ExternalLink className="h-4 w-4" />
                    {t('reopen_payment')}
                  </Button>
                  <button
                    type="button"
                    onClick={() => reopen('open_external_url', checkout.data)}
                    className="text-xs text-muted-foreground underline-offset-2 hover:text-foreground hover:underline"
                  >
                    {t('open_default_browser')}
                  </button>
                </>
              ) : null
            ) : (
              <p className="text-sm text-muted-foreground">{t('order_submitted')}</p>
            )}
            <Button className="mt-2 min-w-32" onClick={onClose}>
              {t('i_have_paid')}
            </Button>
          </section>
        )}
      </div>
    </div>
  );
}
