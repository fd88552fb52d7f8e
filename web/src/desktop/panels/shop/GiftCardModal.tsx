import { Clock, Gift, Loader2, Wallet, X, Zap } from 'lucide-react';
import { Button } from '../../../shared/components/Button';

export interface GiftCardModalProps {
  open: boolean;
  onClose(): void;
  code: string;
  setCode(code: string): void;
  busy: boolean;
  onRedeem(): void;
}

const TILES = [
  { label: '充值余额', Icon: Wallet },
  { label: '延长时间', Icon: Clock },
  { label: '增加流量', Icon: Zap },
];

/** The gift-card dialog of the desktop shop. */
export function GiftCardModal({ open, onClose, code, setCode, busy, onRedeem }: GiftCardModalProps) {
  if (!open) return null;
  const blank = code.trim() === '';
  return (
    <div className="absolute inset-0 z-30 flex items-center justify-center p-6">
      <div
        className="absolute inset-0 bg-black/50 backdrop-blur-sm"
        onClick={onClose}
        data-testid="gift-card-backdrop"
      />
      <div
        role="dialog"
        aria-modal="true"
        aria-label="兑换礼品卡"
        className="relative w-full max-w-md rounded-2xl border border-border/60 bg-card p-6 shadow-2xl"
      >
        <div className="mb-4 flex items-start justify-between gap-3">
          <div className="flex items-center gap-3">
            <span className="flex h-10 w-10 items-center justify-center rounded-xl bg-primary/15 text-primary">
              <Gift className="h-5 w-5" />
            </span>
            <div>
              <h3 className="text-base font-semibold text-card-foreground">兑换礼品卡</h3>
              <p className="text-xs text-muted-foreground">输入礼品卡代码兑换余额、时长或流量</p>
            </div>
          </div>
          <button
            type="button"
            aria-label="Close"
            onClick={onClose}
            className="rounded-md p-1 text-muted-foreground hover:bg-foreground/5 hover:text-foreground"
          >
            <X className="h-4 w-4" />
          </button>
        </div>
        <div className="mb-4 grid grid-cols-3 gap-2">
          {TILES.map(({ label, Icon }) => (
            <div
              key={label}
              className="flex flex-col items-center gap-1 rounded-lg bg-secondary/60 p-3 text-xs text-secondary-foreground"
            >
              <Icon className="h-4 w-4 text-primary" />
              {label}
            </div>
          ))}
        </div>
        <div className="relative mb-5">
          <Gift className="pointer-events-none absolute top-1/2 left-3 h-4 w-4 -translate-y-1/2 text-muted-foreground" />
          <input
            autoFocus
            value={code}
            onChange={(e) => setCode(e.target.value.toUpperCase())}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !blank && !busy) onRedeem();
            }}
            placeholder="请输入礼品卡代码"
            aria-label="礼品卡代码"
            className="h-10 w-full rounded-lg border border-input bg-secondary/50 pr-3 pl-9 font-mono text-sm tracking-wider text-foreground placeholder:font-sans placeholder:tracking-normal placeholder:text-muted-foreground focus:outline-none focus:ring-2 focus:ring-ring/30"
          />
        </div>
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={onClose} disabled={busy}>
            取消
          </Button>
          <Button onClick={onRedeem} disabled={busy || blank}>
            {busy ? (
              <>
                <Loader2 className="h-4 w-4 animate-spin" />
                兑换中...
              </>
            ) : (
              '立即兑换'
            )}
          </Button>
        </div>
      </div>
    </div>
  );
}
