import { ArrowLeft, Check, ExternalLink, Link2, Loader2, QrCode, Wallet } from 'lucide-react';
import { invoke } from '../../../ipc';
import { Button } from '../../../shared/components/Button';
import { formatPrice } from '../../../shared/lib/format';
import type { CheckoutResult, OrderDetail, PaymentMethod } from '../../../shared/lib/records';
import { isWebAddress } from '../../../shared/shop/checkout';
import { PaymentQrCode } from '../../../shared/shop/QrCode';
import { PANEL_HEADER_CLASS } from '../account/AccountPanelFrame';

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
  return (
    <div className="absolute inset-0 z-20 flex flex-col bg-background" data-testid="order-pay-overlay">
      <div className={`${PANEL_HEADER_CLASS} gap-3`}>
        <button
          type="button"
          onClick={onClose}
          className="inline-flex items-center gap-1 rounded-md px-2 py-1 text-sm text-muted-foreground hover:bg-foreground/5 hover:text-foreground"
        >
          <ArrowLeft className="h-4 w-4" />
          返回
        </button>
        <h2 className="text-base font-semibold text-foreground">{checkout ? '完成支付' : '选择支付方式'}</h2>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto p-5 scrollbar-thin">
        <div className="mb-5 space-y-2 rounded-xl border border-border/60 bg-card/60 p-4 text-sm">
          <div className="flex justify-between gap-4">
            <span className="text-muted-foreground">订单号</span>
            <span className="font-mono text-foreground select-all">{tradeNo}</span>
          </div>
          <div className="flex justify-between gap-4">
            <span className="text-muted-foreground">套餐</span>
            <span className="text-right text-foreground">{order?.plan?.name ?? '未知套餐'}</span>
          </div>
          <div className="flex justify-between gap-4 border-t border-border/60 pt-2">
            <span className="text-muted-foreground">应付金额</span>
            <span className="text-lg font-bold text-foreground">{formatPrice(order?.total_amount ?? 0)}</span>
          </div>
        </div>

        {!checkout ? (
          <section className="space-y-3">
            <h3 className="text-sm font-medium text-foreground">选择支付方式</h3>
            {methods.length === 0 ? (
              <p className="rounded-xl border border-dashed border-border/60 p-6 text-center text-sm text-muted-foreground">
                暂无可用支付方式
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
                      <span className="block truncate text-sm text-foreground">{m.name}</span>
                      {(m.handling_fee_percent ?? 0) > 0 && (
                        <span className="text-xs text-muted-foreground">手续费 {m.handling_fee_percent}%</span>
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
                  处理中...
                </>
              ) : (
                '确认支付'
              )}
            </Button>
          </section>
        ) : (
          <section className="flex flex-col items-center gap-4 text-center" data-testid="checkout-step">
            {checkout.payment_type === 'qrcode' ? (
              checkout.data ? (
                <>
                  <QrCode className="h-8 w-8 text-primary" />
                  <p className="text-sm text-foreground">请扫描二维码完成支付</p>
                  <PaymentQrCode data={checkout.data} alt="支付二维码" />
                </>
              ) : null
            ) : checkout.payment_type === 'redirect' ? (
              checkout.data ? (
                <>
                  <Link2 className="h-8 w-8 text-primary" />
                  <p className="text-sm text-foreground">已打开支付页面，请在浏览器中完成支付</p>
                  <Button variant="secondary" onClick={() => reopen('open_browser', checkout.data)}>
                    <ExternalLink className="h-4 w-4" />
                    重新打开支付页面
                  </Button>
                  <button
                    type="button"
                    onClick={() => reopen('open_external_url', checkout.data)}
                    className="text-xs text-muted-foreground underline-offset-2 hover:text-foreground hover:underline"
                  >
                    使用系统默认浏览器打开
                  </button>
                </>
              ) : null
            ) : (
              <p className="text-sm text-muted-foreground">订单已提交，请等待处理</p>
            )}
            <Button className="mt-2 min-w-32" onClick={onClose}>
              已完成支付
            </Button>
          </section>
        )}
      </div>
    </div>
  );
}
