import { invoke } from '../../ipc';

// Measures every node's delay through the running core and keeps re-measuring in the background:
// a full pass now and every two minutes, plus a chain of retries for the nodes that failed, each
// retry waiting 3 s longer than the one before, up to two minutes. A hidden window pauses it all.

export const DELAY_TEST_URL = 'http://www.gstatic.com/generate_204';
export const DELAY_TEST_TIMEOUT_MS = 3000;
export const FULL_PASS_PERIOD_MS = 120_000;
export const RETRY_FIRST_MS = 3000;
export const RETRY_STEP_MS = 3000;
export const RETRY_CEILING_MS = 120_000;
export const CORE_READY_TRIES = 6;
export const CORE_READY_PAUSE_MS = 500;

/**
 * Proxy types that are groups or built-ins, never tested. Besides DIRECT and REJECT the core lists
 * REJECT-DROP, PASS and COMPATIBLE among its proxies: none is a server, and REJECT-DROP never
 * answers, so testing it kept the retry chain running for its whole 39 steps.
 */
const UNTESTED_TYPES = new Set([
  'selector',
  'urltest',
  'fallback',
  'loadbalance',
  'relay',
  'direct',
  'reject',
  'rejectdrop',
  'pass',
  'compatible',
]);

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The names of the core's proxies worth testing; any failure counts as none. */
export async function listTestableNodes(): Promise<string[]> {
  let answer: unknown;
  try {
    answer = await invoke('get_proxies');
  } catch {
    return [];
  }
  if (!answer || typeof answer !== 'object') return [];
  // The command answers the core's map of proxies, either bare or under "proxies".
  const obj = answer as Record<string, unknown>;
  const table =
    obj.proxies && typeof obj.proxies === 'object' && !Array.isArray(obj.proxies)
      ? (obj.proxies as Record<string, unknown>)
      : obj;
  const entries = Array.isArray(table) ? table : Object.values(table);
  const names: string[] = [];
  for (const entry of entries) {
    if (!entry || typeof entry !== 'object') continue;
    const { type, name } = entry as { type?: unknown; name?: unknown };
    if (typeof type !== 'string' || typeof name !== 'string') continue;
    if (UNTESTED_TYPES.has(type.toLowerCase())) continue;
    names.push(name);
  }
  return names;
}

/** One node's delay in ms; -1 for a failed or timed-out test. */
export async function testNode(name: string, url = DELAY_TEST_URL): Promise<number> {
  try {
    const answer = (await invoke('test_delay', { name, url, timeout: DELAY_TEST_TIMEOUT_MS })) as { delay?: unknown };
    return typeof answer?.delay === 'number' ? answer.delay : -1;
  } catch {
    return -1;
  }
}

async function coreReady(): Promise<boolean> {
  for (let i = 0; i < CORE_READY_TRIES; i++) {
    try {
      const status = (await invoke('get_core_status')) as { running?: boolean };
      if (status?.running) return true;
    } catch {
      /* counts as not running */
    }
    await sleep(CORE_READY_PAUSE_MS);
  }
  return false;
}

export interface LatencySchedulerHooks {
  onResult(name: string, delay: number): void;
  onTesting(testing: boolean): void;
  /** The latest stored result of a node (undefined when untested). */
  resultOf(name: string): number | undefined;
}

export class LatencyScheduler {
  private running = false;
  private retryDelay = RETRY_FIRST_MS;
  private interval: ReturnType<typeof setInterval> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private resumeTimer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  /** When the last full pass began (Date.now()); null before the first. */
  private lastPassAt: number | null = null;
  /** Whether the retry chain was still waiting when the scheduler was paused. */
  private retryWaiting = false;

  constructor(
    private readonly hooks: LatencySchedulerHooks,
    private readonly url: string = DELAY_TEST_URL,
  ) {}

  get currentRetryDelay(): number {
    return this.retryDelay;
  }

  get passRunning(): boolean {
    return this.running;
  }

  /** Nodes exist: test now, retry what failed, and repeat every two minutes. */
  start(): void {
    this.stop();
    this.stopped = false;
    void this.fullPass().then(() => {
      if (!this.stopped) this.scheduleRetry(RETRY_FIRST_MS);
    });
    this.interval = setInterval(() => void this.fullPass(), FULL_PASS_PERIOD_MS);
  }

  stop(): void {
    this.stopped = true;
    if (this.interval !== null) clearInterval(this.interval);
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    if (this.resumeTimer !== null) clearTimeout(this.resumeTimer);
    this.interval = null;
    this.retryTimer = null;
    this.resumeTimer = null;
  }

  /**
   * Nobody sees the results (the window is hidden): no test runs until `resume`. The schedule is
   * kept: a pass that fell due meanwhile runs on resume, else the next one comes when it was due,
   * and a waiting retry chain goes on where it was.
   */
  pause(): void {
    this.retryWaiting = this.retryTimer !== null;
    this.stop();
  }

  resume(): void {
    if (!this.stopped) return;
    if (this.lastPassAt === null) {
      this.start();
      return;
    }
    this.stopped = false;
    const due = this.lastPassAt + FULL_PASS_PERIOD_MS - Date.now();
    if (due <= 0) {
      this.start();
      return;
    }
    this.resumeTimer = setTimeout(() => {
      this.resumeTimer = null;
      if (this.stopped) return;
      void this.fullPass();
      this.interval = setInterval(() => void this.fullPass(), FULL_PASS_PERIOD_MS);
    }, due);
    if (this.retryWaiting) this.scheduleRetry(this.retryDelay);
  }

  private async testAll(names: string[]): Promise<void> {
    await Promise.all(
      names.map(async (name) => {
        const delay = await testNode(name, this.url);
        if (!this.stopped) this.hooks.onResult(name, delay);
      }),
    );
  }

  async fullPass(): Promise<void> {
    if (this.running) return;
    this.running = true;
    this.lastPassAt = Date.now();
    this.hooks.onTesting(true);
    try {
      if (!(await coreReady())) return;
      const names = await listTestableNodes();
      if (names.length > 0) await this.testAll(names);
    } finally {
      this.running = false;
      this.hooks.onTesting(false);
      this.retryDelay = RETRY_FIRST_MS;
    }
  }

  async retryPass(): Promise<void> {
    if (this.running) return;
    const names = (await listTestableNodes()).filter((n) => !((this.hooks.resultOf(n) ?? -1) > 0));
    if (names.length === 0 || this.stopped) return;
    this.running = true;
    try {
      await this.testAll(names);
    } finally {
      this.running = false;
    }
    this.retryDelay = Math.min(this.retryDelay + RETRY_STEP_MS, RETRY_CEILING_MS);
    const stillMissing = names.some((n) => !((this.hooks.resultOf(n) ?? -1) > 0));
    if (stillMissing && this.retryDelay < RETRY_CEILING_MS) this.scheduleRetry(this.retryDelay);
  }

  private scheduleRetry(ms: number): void {
    if (this.stopped) return;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      void this.retryPass();
    }, ms);
  }
}
