import { ArrowLeft, Check, CheckCircle2, CreditCard, ExternalLink, Link2, Loader2, QrCode, Wallet } from 'lucide-react';
import { DRAG_REGION_ATTR } from '../../../boot/dragRegion';
import { invoke } from '../../../ipc';
import { Button } from '../../../shared/components/Button';
import { formatPrice } from '../../../shared/lib/format';
import { isWebAddress } from '../../../shared/shop/checkout';
import { PaymentQrCode } from '../../../shared/shop/QrCode';
import type { ShopState } from '../../../shared/shop/useShop';
import { PANEL_HEADER_CLASS } from '../account/AccountPanelFrame';
import { useLanguage } from '../../../boot/i18n/LanguageProvider';
import { fill } from '../../../boot/i18n/words';

const dragProps = { [DRAG_REGION_ATTR]: '' };

const TITLES = { payment: 'select_payment', checkout: 'complete_payment', success: 'order_complete' } as const;

/** Reopens the payment page; what the browser does with it is not followed. */
function openPaymentPage(cmd: 'open_browser' | 'open_external_url', url: unknown) {
  if (isWebAddress(url)) invoke(cmd, { url }).catch(() => {});
}

/** The payment steps over the whole shop: method, checkout, success. */
export function PaymentOverlay({ shop, onClose }: { shop: ShopState; onClose(): void }) {
  const { t } = useLanguage();
  const step = shop.paymentStep;
  if (step !== 'payment' && step !== 'checkout' && step !== 'success') return null;
  const order = shop.currentOrder;
  const checkout = shop.checkoutData;

  return (
    <div
      className="absolute inset-0 z-20 flex flex-col bg-background"
      data-testid="payment-overlay"
      data-step={step}
      data-overlay
    >
      <div className={`${PANEL_HEADER_CLASS} gap-3`} {...dragProps}>
        <button
          type="button"
          onClick={shop.resetPaymentFlow}
          className="inline-flex items-center gap-1 rounded-md px-2 py-1 text-sm text-muted-foreground hover:bg-foreground/5 hover:text-foreground"
        >
          <ArrowLeft className="h-4 w-4" />
          {t('back')}
        </button>
        <div className="flex items-center gap-2 text-foreground">
          <CreditCard className="h-4 w-4 text-primary" />
          <h2 className="text-base font-semibold">{t(TITLES[step])}</h2>
        </div>
      </div>

      <div className="min-h-0 flex-1 overflow-y-auto scrollbar-thin">
        <div className="mx-auto flex max-w-xl flex-col gap-5 p-6">
          {order && (
            <div
              className="space-y-2 rounded-xl border border-border/60 bg-card/60 p-4 text-sm"
              data-testid="order-summary"
            >
              <div className="flex justify-between gap-4">
                <span className="text-muted-foreground">{t('order_no')}</span>
                <span className="font-mono text-foreground select-all">{order.trade_no}</span>
              </div>
              <div className="flex justify-between gap-4">
                <span className="text-muted-foreground">{t('plan')}</span>
                <span className="text-right text-foreground" data-verbatim>
                  {order.plan?.name ?? '-'}
                </span>
              </div>
              {(order.balance_amount ?? 0) > 0 && (
                <div className="flex justify-between gap-4">
                  <span className="text-muted-foreground">{t('balance_deduction')}</span>
                  <span className="text-green-500">-{formatPrice(order.balance_amount ?? 0)}</span>
                </div>
              )}
              <div className="flex justify-between gap-4 border-t border-border/60 pt-2">
                <span className="text-muted-foreground">{t('amount_due')}</span>
                <span className="text-lg font-bold text-foreground">{formatPrice(order.total_amount)}</span>
              </div>
            </div>
          )}

          {step === 'payment' && (
            <section className="space-y-3">
              <h3 className="text-sm font-medium text-foreground">{t('select_payment')}</h3>
              {shop.paymentMethods.length === 0 ? (
                <p className="rounded-xl border border-dashed border-border/60 p-6 text-center text-sm text-muted-foreground">
                  {t('no_payment_methods')}
                </p>
              ) : (
                <div className="grid gap-2">
                  {shop.paymentMethods.map((m) => {
                    const chosen = shop.selectedPayment === m.id;
                    return (
                      <button
                        key={m.id}
                        type="button"
                        onClick={() => shop.setSelectedPayment(m.id)}
                        aria-pressed={chosen}
                        data-testid="payment-method"
                        className={`flex items-center gap-3 rounded-xl border p-3 text-left transition-colors ${
                          chosen
                            ? 'border-primary bg-primary/10'
                            : 'border-border/60 bg-card/60 hover:border-primary/40'
                        }`}
                      >
                        <Wallet className="h-5 w-5 text-primary" />
                        <span className="flex-1 text-sm text-foreground" data-verbatim>
                          {m.name}
                        </span>
                        {(m.handling_fee_percent ?? 0) > 0 && (
                          <span className="text-xs text-muted-foreground">
                            {fill(t('handling_fee_percent'), { value: m.handling_fee_percent })}
                          </span>
                        )}
                        {chosen && <Check className="h-4 w-4 text-primary" />}
                      </button>
                    );
                  })}
                </div>
              )}
            </section>
          )}

          {step === 'checkout' && checkout && (
            <section className="flex flex-col items-center gap-4 py-2 text-center" data-testid="checkout-step">
              {checkout.payment_type === 'qrcode' && checkout.data && (
                <>
                  <QrCode className="h-8 w-8 text-primary" />
                  <p className="text-sm text-foreground">{t('scan_qrcode')}</p>
                  <PaymentQrCode data={checkout.data} alt={t('payment_qrcode')} />
                </>
              )}
              {checkout.payment_type === 'redirect' && checkout.data && (
                <>
                  <Link2 className="h-8 w-8 text-primary" />
                  <p className="text-sm text-foreground">{t('payment_page_opened')}</p>
                  <Button variant="secondary" onClick={() => openPaymentPage('open_browser', checkout.data)}>
                    <ExternalLink className="h-4 w-4" />
                    {t('reopen_payment')}
                  </Button>
                  <button
                    type="button"
                    onClick={() => openPaymentPage('open_external_url', checkout.data)}
                    className="text-xs text-muted-foreground underline-offset-2 hover:text-foreground hover:underline"
                  >
                    {t('open_default_browser')}
                  </button>
                </>
              )}
            </section>
          )}

          {step === 'success' && (
            <section className="flex flex-col items-center gap-3 py-6 text-center" data-testid="shop-success">
              <CheckCircle2 className="h-16 w-16 text-green-500" />
              <h3 className="text-xl font-semibold text-foreground">{t('order_complete')}</h3>
              <p className="text-sm text-muted-foreground">{t('paid_by_balance')}</p>
              <Button
                className="mt-2 min-w-32"
                onClick={() => {
                  shop.resetPaymentFlow();
                  onClose();
                }}
              >
                {t('done')}
              </Button>
            </section>
          )}
        </div>
      </div>

      {step === 'payment' && shop.paymentMethods.length > 0 && order && (
        <div className="flex shrink-0 items-center justify-between gap-4 border-t border-border/60 bg-card/80 px-6 py-4">
          <div>
            <p className="text-xs text-muted-foreground">{t('amount_due')}</p>
            <p className="text-xl font-bold text-foreground">{formatPrice(order.total_amount)}</p>
          </div>
          <Button
            onClick={() => void shop.handleCheckout()}
            disabled={shop.selectedPayment === null || shop.paymentLoading}
            className="min-w-32"
          >
            {shop.paymentLoading ? (
              <>
                <Loader2 className="h-4 w-4 animate-spin" />
                {t('processing')}
              </>
            ) : (
              t('confirm_payment')
            )}
          </Button>
        </div>
      )}
      {step === 'checkout' && (
        <div className="flex shrink-0 items-center justify-end gap-3 border-t border-border/60 bg-card/80 px-6 py-4">
          <Button variant="outline" onClick={shop.resetPaymentFlow}>
            {t('cancel_order')}
          </Button>
          <Button
            onClick={() => {
              void shop.loadPlans();
              shop.resetPaymentFlow();
            }}
          >
            {t('i_have_paid')}
          </Button>
        </div>
      )}
    </div>
  );
}
