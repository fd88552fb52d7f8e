import { invoke } from '../../ipc';

// The native half answers the order list and the account record from a cache (a minute long) and
// does not drop them when an order is created, checked out or paid. The page knows when it changed
// them, and drops them then, so the next read shows the order as it now is.

export type CachedKey = 'orders' | 'user_info';

export async function dropCached(...keys: CachedKey[]): Promise<void> {
  await Promise.all(keys.map((key) => invoke('invalidate_cache', { key }).catch(() => {})));
}
