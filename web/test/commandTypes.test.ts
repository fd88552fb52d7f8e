import { describe, expect, it } from 'vitest';
import { EVENT_NAMES, type CommandArgs } from '../src/commands.gen';
import { invoke, setTransport, type Transport } from '../src/ipc';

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
    await invoke<string>('get_version');
    await invoke('plugin:window|minimize');
    // @ts-expect-error a misspelt command name
    await invoke('get_versoin');
    // @ts-expect-error a port given as text
    await invoke('check_proxy', { host: '127.0.0.1', port: '7890' });
    // @ts-expect-error a required argument left out
    await invoke('check_proxy', { host: '127.0.0.1' });

    expect(sent[0]).toEqual(['check_proxy', { host: '127.0.0.1', port: 7890 }]);
    expect(sent[1]).toEqual(['get_version', {}]);
    expect(sent[2]).toEqual(['plugin:window|minimize', {}]);
  });

  it('names every event the native half emits', () => {
    const args: CommandArgs['open_browser'] = { url: null };
    expect(args.url).toBeNull();
    expect(EVENT_NAMES).toContain('traffic-update');
  });
});
