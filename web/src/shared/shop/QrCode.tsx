import { useEffect, useState } from 'react';
import { qrDisplay } from './checkout';

/**
 * A payment QR code on a white square: the panel's image when it sent one, otherwise the payment
 * text encoded here (the encoder is fetched on first use), with the text beside it.
 */
export function PaymentQrCode({ data, alt, size = 192 }: { data: unknown; alt: string; size?: number }) {
  const display = qrDisplay(data);
  const text = display.kind === 'encode' ? display.text : null;
  const [encoded, setEncoded] = useState<{ text: string; url: string } | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    if (text === null) return;
    let live = true;
    setFailed(false);
    import('qrcode')
      .then((mod) => (mod.default ?? mod).toDataURL(text, { margin: 1, width: size * 2, errorCorrectionLevel: 'M' }))
      .then(
        (url) => {
          if (live) setEncoded({ text, url });
        },
        () => {
          if (live) setFailed(true);
        },
      );
    return () => {
      live = false;
    };
  }, [text, size]);

  if (display.kind === 'none') return null;
  const src = display.kind === 'image' ? display.src : encoded?.text === text ? encoded.url : null;
  return (
    <div className="flex flex-col items-center gap-2" data-testid="payment-qr">
      <div className="flex items-center justify-center rounded-xl bg-white p-2" style={{ width: size, height: size }}>
        {src ? (
          <img src={src} alt={alt} width={size - 16} height={size - 16} className="h-full w-full object-contain" />
        ) : failed ? null : (
          <div className="h-full w-full animate-pulse rounded bg-neutral-200" aria-busy="true" />
        )}
      </div>
      {text !== null && (
        <p
          className="max-w-[16rem] break-all text-center font-mono text-[11px] text-muted-foreground select-all"
          data-testid="payment-qr-text"
        >
          {text}
        </p>
      )}
    </div>
  );
}
