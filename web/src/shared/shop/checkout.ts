// What a checkout answer may do in the page. Payment addresses come from the panel (and through it
// from the payment gateway): only web addresses are handed on to a browser; anything else would
// let the panel start whatever program the system binds to a scheme.

/** True for an address the page hands to a browser: "http://" or "https://", as the native half checks. */
export function isWebAddress(value: unknown): value is string {
  return typeof value === 'string' && (value.startsWith('http://') || value.startsWith('https://'));
}

const IMAGE_PATH = /\.(png|jpe?g|gif|webp|svg|bmp|avif)$/i;

export type QrDisplay = { kind: 'image'; src: string } | { kind: 'encode'; text: string } | { kind: 'none' };

/**
 * How a "qrcode" checkout answer is drawn: an image source (inline image data, or a web address
 * of an image file) as the image; any other text (a gateway's payment address such as
 * "weixin://wxpay/..." or "https://qr.alipay.com/...") is encoded as a QR code by the page.
 */
export function qrDisplay(data: unknown): QrDisplay {
  if (typeof data !== 'string' || data.trim() === '') return { kind: 'none' };
  const text = data.trim();
  if (/^data:image\//i.test(text)) return { kind: 'image', src: text };
  if (isWebAddress(text)) {
    let path = '';
    try {
      path = new URL(text).pathname;
    } catch {
      path = '';
    }
    if (IMAGE_PATH.test(path)) return { kind: 'image', src: text };
  }
  return { kind: 'encode', text };
}
