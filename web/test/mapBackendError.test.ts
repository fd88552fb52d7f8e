import { describe, expect, it } from 'vitest';
import { mapBackendError } from '../src/shared/toast/mapBackendError';

describe('mapBackendError', () => {
  const cases: Array<[string, unknown, { title: string; description?: string }]> = [
    [
      'a known code wins over the message',
      '{"code":"E4003","message":"Network request failed"}',
      { title: '网络错误', description: '无法连接到服务器' },
    ],
    [
      'a panel refusal without a message falls back',
      '{"code":"E4004","category":"network"}',
      { title: '操作失败', description: '请求失败' },
    ],
    [
      'a panel refusal with an empty message falls back',
      '{"code":"E4004","message":""}',
      { title: '操作失败', description: '请求失败' },
    ],
    [
      'a code the native half never sends goes by category',
      '{"code":"E6002","category":"mobile","message":"x"}',
      { title: '操作失败', description: 'x' },
    ],
    [
      'unknown code, browser category',
      '{"code":"E7003","category":"browser","message":"m"}',
      { title: '操作失败', description: 'm' },
    ],
    [
      'unknown code, network category',
      '{"code":"E4099","category":"network","message":"m"}',
      { title: '网络错误', description: 'm' },
    ],
    ['auth category', '{"code":"E9","category":"auth","message":"m"}', { title: '认证错误', description: 'm' }],
    ['business category', '{"category":"business","message":"m"}', { title: '业务错误', description: 'm' }],
    [
      'inherited names are not categories',
      '{"category":"toString","message":"m"}',
      { title: '操作失败', description: 'm' },
    ],
    ['inherited names are not codes', '{"code":"constructor","message":"m"}', { title: '操作失败', description: 'm' }],
    ['plain text', '创建订单失败', { title: '操作失败', description: '创建订单失败' }],
    ['JSON number', '123', { title: '操作失败' }],
    ['JSON null', 'null', { title: '操作失败' }],
    ['JSON string', '"quoted"', { title: '操作失败' }],
    [
      'object with a known code',
      { code: 'E4006', message: 'x' },
      { title: '请求超时', description: '网络连接缓慢，请稍后重试' },
    ],
    [
      'object panel refusal',
      { code: 'E4004', message: '优惠券无效' },
      { title: '操作失败', description: '优惠券无效' },
    ],
    [
      'object with an unknown code',
      { code: 'E1', category: 'network', message: 'down' },
      { title: '网络错误', description: 'down' },
    ],
    ['error object without code', new Error('boom'), { title: '操作失败', description: 'Error: boom' }],
    ['number', 42, { title: '操作失败', description: '42' }],
    ['undefined', undefined, { title: '操作失败', description: 'undefined' }],
  ];
  it.each(cases)('%s', (_name, rejection, expected) => {
    expect(mapBackendError(rejection)).toEqual(expected);
  });

  // Each code as the native half means it (src/error.hpp), in the structured form it rejects with.
  const native: Array<[string, string, { title: string; description?: string }]> = [
    ['E4001', 'a controller refusal', { title: '网络错误', description: '无法连接到服务器' }],
    ['E4002', 'a connection failure', { title: '网络错误', description: '无法连接到服务器' }],
    ['E4003', 'a transport failure, never a wrong password', { title: '网络错误', description: '无法连接到服务器' }],
    ['E4004', "a panel refusal, in the panel's words", { title: '操作失败', description: '邮箱或密码错误' }],
    ['E4005', 'an expired session', { title: '登录已过期', description: '请重新登录' }],
    ['E4006', 'a time-out', { title: '请求超时', description: '网络连接缓慢，请稍后重试' }],
    ['E4007', 'every configuration link failed', { title: '网络错误', description: '无法连接到服务器' }],
    ['E4008', 'no panel address answered', { title: '网络错误', description: '无法连接到服务器' }],
    ['E5001', 'an unreadable reply', { title: '服务器错误', description: '服务器返回的数据无法识别' }],
    ['E5002', 'refused input', { title: '参数错误', description: '请求参数无效' }],
  ];
  it.each(native)('%s (%s)', (code, _meaning, expected) => {
    const rejection = JSON.stringify({
      code,
      category: 'network',
      message: '邮箱或密码错误',
      details: 'd',
      timestamp: 1,
    });
    expect(mapBackendError(rejection)).toEqual(expected);
  });

  it('never throws, even for an object whose text form throws', () => {
    const hostile = {
      toString: () => {
        throw new Error('no');
      },
    };
    expect(mapBackendError(hostile)).toEqual({ title: '操作失败' });
  });
});
