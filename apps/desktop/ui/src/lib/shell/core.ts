// The one place where the pages reach the native shell: every page command, framework
// operation and event subscription goes through invokeCommand / listenEvent.
import { devInvoke } from './dev';

export type Unlisten = () => void;

function bridge(): VoxteraBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__VOXTERA__;
}

/** Turns whatever a failed call gave into the plain error text shown to the user. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}

/**
 * Calls a page command or a granted framework operation. Resolves with its JSON result;
 * a failure rejects with the shell's error text (a string).
 */
export async function invokeCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  try {
    return (b ? await b.invoke(cmd, args) : await devInvoke(cmd, args)) as T;
  } catch (err) {
    throw errorText(err);
  }
}

/**
 * Subscribes to a shell event; the handler receives the event's payload. Resolves with
 * the function that ends the subscription. Outside the shell it does nothing.
 */
export async function listenEvent<T = unknown>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) return () => {};
  const stop = await b.listen(name, (e) => handler(e?.payload as T));
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    try {
      stop();
    } catch {
      // the subscription is gone already
    }
  };
}
