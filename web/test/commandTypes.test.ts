import { describe, expect, it } from 'vitest';
import { EVENT_NAMES, type CommandArgs } from '../src/commands.gen';
import { invoke, setTransport, type Transport } from '../src/ipc';
import type { Plan, User } from '../src/shared/lib/records';

// The page's calls are typed by the native table (commands.gen.ts): `tsc` refuses each call marked
// below as an expected error, and fails on the marker itself once such a call is accepted.
describe('typed commands', () => {
  it('checks names and argument objects at compile time, and passes them through unchanged', async () => {
    const sent: Array<[string, unknown]> = [];
    const recording: Transport = {
      kind: 'http',
      invoke: async (cmd, args) => {
        sent.push([cmd, args]);
        return null;
      },
      subscribe: async () => {},
    };
    setTransport(recording);

    await invoke('check_proxy', { host: '127.0.0.1', port: 7890 });
    const version = (await invoke('get_version')) as string | null;
    await invoke('plugin:window|minimize');
    // @ts-expect-error a misspelt command name
    await invoke('get_versoin');
    // @ts-expect-error a port given as text
    await invoke('check_proxy', { host: '127.0.0.1', port: '7890' });
    // @ts-expect-error a required argument left out
    await invoke('check_proxy', { host: '127.0.0.1' });
    // An answer type asserted by the caller leaves the argument check on.
    // @ts-expect-error a level given as a number
    (await invoke('emit_log', { level: 1, message: 'x' })) as string;
    // @ts-expect-error the caller cannot name the answer's type in place of the command
    await invoke<string>('emit_log', { level: 'info', message: 'x' });

    expect(version).toBeNull();
    expect(sent[0]).toEqual(['check_proxy', { host: '127.0.0.1', port: 7890 }]);
    expect(sent[1]).toEqual(['get_version', {}]);
    expect(sent[2]).toEqual(['plugin:window|minimize', {}]);
  });

  it('types record arguments and declared answers by the native records', async () => {
    setTransport({ kind: 'http', invoke: async () => null, subscribe: async () => {} });

    await invoke('patch_settings', { patch: { general: { theme_mode: 'dark' }, ui: null } });
    // @ts-expect-error a member the settings record does not have
    await invoke('patch_settings', { patch: { general: { theme: 'dark' } } });
    const textWidth = { width: '800', height: 600, x: null, y: null, maximized: false, fullscreen: false };
    // @ts-expect-error a member of the wrong type
    await invoke('save_window_state', { state: textWidth });

    // Declared answers come typed; undeclared ones are unknown until asserted.
    const user: User | null = await invoke('login', { email: 'a@b.c', password: 'p' });
    const plans: Plan[] | null = await invoke('fetch_plans');
    // @ts-expect-error the account is not a list
    const wrong: User[] = await invoke('get_user_info');
    // @ts-expect-error an undeclared answer must be asserted before use
    const rules: string[] = await invoke('get_rules');
    expect([user, plans, wrong, rules]).toEqual([null, null, null, null]);
  });

  it('names every event the native half emits', () => {
    const args: CommandArgs['open_browser'] = { url: null };
    expect(args.url).toBeNull();
    expect(EVENT_NAMES).toContain('traffic-update');
  });
});
