import { describe, expect, it } from 'vitest';
import { mapBackendError } from '../src/shared/toast/mapBackendError';

describe('mapBackendError', () => {
  const cases: Array<[string, unknown, { title: string; description?: string }]> = [
    ['a known code wins over the message', '{"code":"E4001","message":"x"}', { title: '认证失败', description: '邮箱或密码错误' }],
    ['a known code without description', '{"code":"E6002","message":"x"}', { title: '余额不足' }],
    ['every table row: E4005', '{"code":"E4005"}', { title: '登录已过期', description: '请重新登录' }],
    ['every table row: E5002', '{"code":"E5002"}', { title: '服务器错误', description: '服务暂时不可用，请稍后重试' }],
    ['unknown code, browser category', '{"code":"E7003","category":"browser","message":"m"}', { title: '操作失败', description: 'm' }],
    ['unknown code, network category', '{"code":"E4007","category":"network","message":"m"}', { title: '网络错误', description: 'm' }],
    ['auth category', '{"code":"E9","category":"auth","message":"m"}', { title: '认证错误', description: 'm' }],
    ['business category', '{"category":"business","message":"m"}', { title: '业务错误', description: 'm' }],
    ['inherited names are not categories', '{"category":"toString","message":"m"}', { title: '操作失败', description: 'm' }],
    ['inherited names are not codes', '{"code":"constructor","message":"m"}', { title: '操作失败', description: 'm' }],
    ['plain text', '创建订单失败', { title: '操作失败', description: '创建订单失败' }],
    ['JSON number', '123', { title: '操作失败' }],
    ['JSON null', 'null', { title: '操作失败' }],
    ['JSON string', '"quoted"', { title: '操作失败' }],
    ['object with a known code', { code: 'E6006', message: 'x' }, { title: '结算失败' }],
    ['object with an unknown code', { code: 'E1', category: 'network', message: 'down' }, { title: '网络错误', description: 'down' }],
    ['error object without code', new Error('boom'), { title: '操作失败', description: 'Error: boom' }],
    ['number', 42, { title: '操作失败', description: '42' }],
    ['undefined', undefined, { title: '操作失败', description: 'undefined' }],
  ];
  it.each(cases)('%s', (_name, rejection, expected) => {
    expect(mapBackendError(rejection)).toEqual(expected);
  });

  it('never throws, even for an object whose text form throws', () => {
    const hostile = { toString: () => { throw new Error('no'); } };
    expect(mapBackendError(hostile)).toEqual({ title: '操作失败' });
  });
});
