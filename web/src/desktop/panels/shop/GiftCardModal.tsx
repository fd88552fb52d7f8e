import { Clock, Gift, Loader2, Wallet, X, Zap } from 'lucide-react';
import { Button } from '../../../shared/components/Button';
import { useLanguage } from '../../../boot/i18n/LanguageProvider';
import type { TextKey } from '../../../boot/i18n/texts';
import { useEscape } from '../../../shared/hooks/useEscape';

export interface GiftCardModalProps {
  open: boolean;
  onClose(): void;
  code: string;
  setCode(code: string): void;
  busy: boolean;
  onRedeem(): void;
}

// What a card can carry: told, not offered (the code decides which it is).
const TILES: ReadonlyArray<{ label: TextKey; Icon: typeof Wallet }> = [
  { label: 'gift_tile_balance', Icon: Wallet },
  { label: 'gift_tile_time', Icon: Clock },
  { label: 'gift_tile_traffic', Icon: Zap },
];

/** The gift-card dialog of the desktop shop. */
export function GiftCardModal({ open, onClose, code, setCode, busy, onRedeem }: GiftCardModalProps) {
  const { t } = useLanguage();
  // Escape is the dialog's while it is open, even during a redemption (which it then waits for).
  useEscape(() => {
    if (!busy) onClose();
  }, open);
  if (!open) return null;
  const blank = code.trim() === '';
  return (
    <div className="absolute inset-0 z-30 flex items-center justify-center p-6" data-overlay>
      <div
        className="absolute inset-0 bg-black/50 backdrop-blur-sm"
        onClick={onClose}
        data-testid="gift-card-backdrop"
      />
      <div
        role="dialog"
        aria-modal="true"
        aria-label={t('redeem_gift_card')}
        data-testid="gift-card-modal"
        className="relative w-full max-w-md rounded-2xl border border-border/60 bg-card p-6 shadow-2xl"
      >
        <div className="mb-4 flex items-start justify-between gap-3">
          <div className="flex items-center gap-3">
            <span className="flex h-10 w-10 items-center justify-center rounded-xl bg-primary/15 text-primary">
              <Gift className="h-5 w-5" />
            </span>
            <div>
              <h3 className="text-base font-semibold text-card-foreground">{t('redeem_gift_card')}</h3>
              <p className="text-xs text-muted-foreground">{t('gift_card_hint')}</p>
            </div>
          </div>
          <button
            type="button"
            aria-label={t('close')}
            onClick={onClose}
            className="rounded-md p-1 text-muted-foreground hover:bg-foreground/5 hover:text-foreground"
          >
            <X className="h-4 w-4" />
          </button>
        </div>
        <ul className="mb-4 flex flex-wrap items-center justify-center gap-x-4 gap-y-1" data-testid="gift-card-kinds">
          {TILES.map(({ label, Icon }) => (
            <li key={label} className="flex items-center gap-1.5 text-xs text-muted-foreground">
              <Icon className="h-3.5 w-3.5 text-primary" aria-hidden />
              {t(label)}
            </li>
          ))}
        </ul>
        <div className="relative mb-5">
          <Gift className="pointer-events-none absolute top-1/2 left-3 h-4 w-4 -translate-y-1/2 text-muted-foreground" />
          <input
            autoFocus
            value={code}
            onChange={(e) => setCode(e.target.value.toUpperCase())}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !blank && !busy) onRedeem();
            }}
            placeholder={t('gift_card_input')}
            aria-label={t('gift_card_code')}
            className="h-10 w-full rounded-lg border border-input bg-secondary/50 pr-3 pl-9 font-mono text-sm tracking-wider text-foreground placeholder:font-sans placeholder:tracking-normal placeholder:text-muted-foreground focus:outline-none focus:ring-2 focus:ring-ring/30"
          />
        </div>
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={onClose} disabled={busy}>
            {t('cancel')}
          </Button>
          <Button onClick={onRedeem} disabled={busy || blank}>
            {busy ? (
              <>
                <Loader2 className="h-4 w-4 animate-spin" />
                {t('redeeming')}
              </>
            ) : (
              t('redeem_now')
            )}
          </Button>
        </div>
      </div>
    </div>
  );
}
