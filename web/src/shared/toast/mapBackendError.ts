import { textNow } from '../../boot/i18n/LanguageProvider';
import type { TextKey } from '../../boot/i18n/texts';
// Turns whatever a page command rejected with (the JSON text of a command error, a plain text or
// an error object) into a toast's title and description.

export interface MappedError {
  title: string;
  description?: string;
}

// Rows follow what each code means in the native half (src/error.hpp), not what its number once
// meant elsewhere: a transport failure must never read as a wrong password. A row whose description
// is `PANEL_MESSAGE` shows the error's own message, which for a panel refusal is the panel's text.
const PANEL_MESSAGE = Symbol('panel message');

interface CodeRow {
  title: TextKey;
  description?: TextKey | typeof PANEL_MESSAGE;
  /** Shown when a row that carries the message arrives without one. */
  fallback?: TextKey;
}

const NETWORK_ERROR: CodeRow = { title: 'err_network', description: 'err_network_desc' };

const CODE_TABLE: Readonly<Record<string, CodeRow>> = {
  // Network, connection and HTTP transport failures (5xx included) of panel and controller requests.
  E4001: NETWORK_ERROR,
  E4002: NETWORK_ERROR,
  E4003: NETWORK_ERROR,
  // The panel refused the request and said why (a wrong password, a used e-mail, a bad coupon).
  E4004: { title: 'err_failed', description: PANEL_MESSAGE, fallback: 'err_request_failed' },
  E4005: { title: 'err_session_expired', description: 'err_relogin' },
  E4006: { title: 'err_timeout', description: 'err_timeout_desc' },
  E4007: NETWORK_ERROR,
  E4008: NETWORK_ERROR,
  // A reply that could not be read.
  E5001: { title: 'err_server', description: 'err_server_desc' },
  E5002: { title: 'err_params', description: 'err_params_desc' },
};

const CATEGORY_TITLES: Readonly<Record<string, TextKey>> = {
  auth: 'err_auth',
  network: 'err_network',
  business: 'err_business',
};

/** The title of an error that says nothing more specific, in the language on screen. */
export const genericErrorTitle = (): string => textNow('err_failed');

export const ERROR_CODES = Object.keys(CODE_TABLE);

function mapParsed(value: unknown): MappedError {
  if (value === null || typeof value !== 'object') return { title: genericErrorTitle() };
  const rec = value as { code?: unknown; category?: unknown; message?: unknown };
  const message = typeof rec.message === 'string' && rec.message !== '' ? rec.message : undefined;
  if (typeof rec.code === 'string' && Object.prototype.hasOwnProperty.call(CODE_TABLE, rec.code)) {
    const row = CODE_TABLE[rec.code];
    const title = textNow(row.title);
    if (row.description === PANEL_MESSAGE) {
      const description = message ?? (row.fallback && textNow(row.fallback));
      return description === undefined ? { title } : { title, description };
    }
    return row.description === undefined ? { title } : { title, description: textNow(row.description) };
  }
  const title =
    typeof rec.category === 'string' && Object.prototype.hasOwnProperty.call(CATEGORY_TITLES, rec.category)
      ? textNow(CATEGORY_TITLES[rec.category])
      : genericErrorTitle();
  return message === undefined ? { title } : { title, description: message };
}

export function mapBackendError(rejection: unknown): MappedError {
  try {
    if (typeof rejection === 'string') {
      let parsed: unknown;
      try {
        parsed = JSON.parse(rejection);
      } catch {
        return { title: genericErrorTitle(), description: rejection };
      }
      return mapParsed(parsed);
    }
    if (rejection !== null && typeof rejection === 'object' && 'code' in rejection) {
      return mapParsed(rejection);
    }
    return { title: genericErrorTitle(), description: String(rejection) };
  } catch {
    // String() of an exotic object can throw; the mapping itself never does.
    return { title: genericErrorTitle() };
  }
}
