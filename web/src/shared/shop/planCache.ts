import type { Plan } from '../lib/records';

// A short-lived copy of the plan list in the page's session storage, so the compact shop opens
// without a request. Storage failures are ignored: the list is then simply fetched.

export const PLAN_CACHE_KEY = 'brimvale-plans-cache';
export const PLAN_CACHE_TTL_MS = 300_000;

export function readPlanCache(now: number = Date.now()): Plan[] | null {
  try {
    const raw = window.sessionStorage.getItem(PLAN_CACHE_KEY);
    if (!raw) return null;
    const rec = JSON.parse(raw) as { data?: unknown; timestamp?: unknown };
    if (!Array.isArray(rec.data) || typeof rec.timestamp !== 'number') return null;
    return now - rec.timestamp < PLAN_CACHE_TTL_MS ? (rec.data as Plan[]) : null;
  } catch {
    return null;
  }
}

export function writePlanCache(plans: Plan[], now: number = Date.now()): void {
  try {
    window.sessionStorage.setItem(PLAN_CACHE_KEY, JSON.stringify({ data: plans, timestamp: now }));
  } catch {
    /* the next open fetches again */
  }
}

/** The panel marks a plan for sale with show 1 (or true once read by the native half). */
export function isShownPlan(plan: Plan): boolean {
  const show = (plan as { show?: unknown }).show;
  return show === true || show === 1;
}
