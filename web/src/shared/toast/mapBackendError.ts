// Turns whatever a page command rejected with (the JSON text of a command error, a plain text or
// an error object) into a toast's title and description.

export interface MappedError {
  title: string;
  description?: string;
}

const CODE_TABLE: Readonly<Record<string, MappedError>> = {
  E4001: { title: '认证失败', description: '邮箱或密码错误' },
  E4002: { title: '邮箱已存在', description: '该邮箱已被注册' },
  E4003: { title: '密码错误', description: '当前密码不正确' },
  E4004: { title: '认证失败', description: '请重新登录' },
  E4005: { title: '登录已过期', description: '请重新登录' },
  E4006: { title: '请求超时', description: '网络连接缓慢，请稍后重试' },
  E5001: { title: '网络错误', description: '无法连接到服务器' },
  E5002: { title: '服务器错误', description: '服务暂时不可用，请稍后重试' },
  E6001: { title: '参数错误', description: '请求参数无效' },
  E6002: { title: '余额不足' },
  E6003: { title: '套餐已过期' },
  E6004: { title: '创建订单失败' },
  E6005: { title: '获取支付方式失败' },
  E6006: { title: '结算失败' },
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
  if (typeof rec.code === 'string' && Object.prototype.hasOwnProperty.call(CODE_TABLE, rec.code)) {
    return { ...CODE_TABLE[rec.code] };
  }
  const title =
    typeof rec.category === 'string' && Object.prototype.hasOwnProperty.call(CATEGORY_TITLES, rec.category)
      ? CATEGORY_TITLES[rec.category]
      : GENERIC_ERROR_TITLE;
  return typeof rec.message === 'string' && rec.message !== '' ? { title, description: rec.message } : { title };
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
