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
  title: string;
  description?: string | typeof PANEL_MESSAGE;
  /** Shown when a row that carries the message arrives without one. */
  fallback?: string;
}

const NETWORK_ERROR: CodeRow = { title: '网络错误', description: '无法连接到服务器' };

const CODE_TABLE: Readonly<Record<string, CodeRow>> = {
  // Network, connection and HTTP transport failures (5xx included) of panel and controller requests.
  E4001: NETWORK_ERROR,
  E4002: NETWORK_ERROR,
  E4003: NETWORK_ERROR,
  // The panel refused the request and said why (a wrong password, a used e-mail, a bad coupon).
  E4004: { title: '操作失败', description: PANEL_MESSAGE, fallback: '请求失败' },
  E4005: { title: '登录已过期', description: '请重新登录' },
  E4006: { title: '请求超时', description: '网络连接缓慢，请稍后重试' },
  E4007: NETWORK_ERROR,
  E4008: NETWORK_ERROR,
  // A reply that could not be read.
  E5001: { title: '服务器错误', description: '服务器返回的数据无法识别' },
  E5002: { title: '参数错误', description: '请求参数无效' },
};

const CATEGORY_TITLES: Readonly<Record<string, string>> = {
  auth: '认证错误',
  network: '网络错误',
  business: '业务错误',
};

export const GENERIC_ERROR_TITLE = '操作失败';

export const ERROR_CODES = Object.keys(CODE_TABLE);

function mapParsed(value: unknown): MappedError {
  if (value === null || typeof value !== 'object') return { title: GENERIC_ERROR_TITLE };
  const rec = value as { code?: unknown; category?: unknown; message?: unknown };
  const message = typeof rec.message === 'string' && rec.message !== '' ? rec.message : undefined;
  if (typeof rec.code === 'string' && Object.prototype.hasOwnProperty.call(CODE_TABLE, rec.code)) {
    const row = CODE_TABLE[rec.code];
    if (row.description === PANEL_MESSAGE) {
      const description = message ?? row.fallback;
      return description === undefined ? { title: row.title } : { title: row.title, description };
    }
    return row.description === undefined ? { title: row.title } : { title: row.title, description: row.description };
  }
  const title =
    typeof rec.category === 'string' && Object.prototype.hasOwnProperty.call(CATEGORY_TITLES, rec.category)
      ? CATEGORY_TITLES[rec.category]
      : GENERIC_ERROR_TITLE;
  return message === undefined ? { title } : { title, description: message };
}

export function mapBackendError(rejection: unknown): MappedError {
  try {
    if (typeof rejection === 'string') {
      let parsed: unknown;
      try {
        parsed = JSON.parse(rejection);
      } catch {
        return { title: GENERIC_ERROR_TITLE, description: rejection };
      }
      return mapParsed(parsed);
    }
    if (rejection !== null && typeof rejection === 'object' && 'code' in rejection) {
      return mapParsed(rejection);
    }
    return { title: GENERIC_ERROR_TITLE, description: String(rejection) };
  } catch {
    // String() of an exotic object can throw; the mapping itself never does.
    return { title: GENERIC_ERROR_TITLE };
  }
}
