import { emitLocal, setTransport, type InvokeArgs } from '../src/ipc';

export type CommandHandler = (args: InvokeArgs) => unknown;

export interface MockIpc {
  calls: Array<{ cmd: string; args: InvokeArgs }>;
  /** Delivers a native event to the page's handlers. */
  emit(event: string, payload: unknown): void;
  /** Replaces or adds a command. A handler that throws rejects the call with the thrown value. */
  on(cmd: string, handler: CommandHandler): void;
}

/** Puts a scripted native half behind the page's ipc module. */
export function installMockIpc(commands: Record<string, CommandHandler> = {}): MockIpc {
  const table = new Map(Object.entries(commands));
  const calls: MockIpc['calls'] = [];
  setTransport({
    kind: 'native',
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      const handler = table.get(cmd);
      if (!handler) throw `unknown command ${cmd}`;
      return handler(args);
    },
    subscribe: () => Promise.resolve(),
  });
  return {
    calls,
    emit: emitLocal,
    on: (cmd, handler) => void table.set(cmd, handler),
  };
}
