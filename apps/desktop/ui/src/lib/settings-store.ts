// The page-side settings store shared by the main page and every chunk it loads.
// Every save_settings answer passes through applySettingsPayload.
import { invokeCommand, listenEvent, type Unlisten } from './shell/core';
import type { EngineSnapshot, SettingsPayload } from './types';

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = <T>(name: string, handler: (payload: T) => void) => Promise<Unlisten>;
export type SettingsListener = (payload: SettingsPayload) => void;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function createSettingsStore(invoke: Invoke, listen: Listen) {
  let current: SettingsPayload | null = null;
  let inFlight: Promise<SettingsPayload> | null = null;
  let subscribed = false;
  const listeners = new Set<SettingsListener>();

  function notify(payload: SettingsPayload) {
    for (const listener of [...listeners]) {
      try {
        listener(payload);
      } catch {
        // one failing listener must not keep the others from hearing the change
      }
    }
  }

  function applySettingsPayload(raw: unknown): SettingsPayload {
    const obj = isObject(raw) ? raw : {};
    let next: SettingsPayload = {
      snapshot: isObject(obj.snapshot) ? (obj.snapshot as unknown as EngineSnapshot) : null,
      microphones: Array.isArray(obj.microphones) ? (obj.microphones as string[]) : [],
      startWithWindows: Boolean(obj.startWithWindows),
    };
    if (current) {
      next = {
        ...next,
        microphones: next.microphones.length === 0 ? current.microphones : next.microphones,
        snapshot: next.snapshot === null ? current.snapshot : next.snapshot,
      };
    }
    current = next;
    notify(next);
    return next;
  }

  function loadSettings(force = false): Promise<SettingsPayload> {
    if (!force && current?.snapshot) return Promise.resolve(current);
    if (inFlight) return inFlight;
    const request = (force ? invoke<unknown>('get_settings_state', { refreshMicrophones: true }) : invoke<unknown>('get_settings_state'))
      .then((answer) => applySettingsPayload(answer))
      .finally(() => {
        if (inFlight === request) inFlight = null;
      });
    inFlight = request;
    return request;
  }

  function patchSnapshot(fields: unknown): SettingsPayload | null {
    if (!isObject(fields)) return current;
    const base = current ?? { snapshot: null, microphones: [], startWithWindows: false };
    const next: SettingsPayload = {
      ...base,
      snapshot: { ...(base.snapshot ?? {}), ...fields } as EngineSnapshot,
    };
    current = next;
    notify(next);
    return next;
  }

  function subscribeSettings(listener: SettingsListener): () => void {
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  }

  async function ensureAppStateSubscription(): Promise<void> {
    if (subscribed) return;
    subscribed = true;
    try {
      await listen<unknown>('app-state', (snapshot) => {
        patchSnapshot(snapshot);
      });
    } catch {
      subscribed = false;
    }
  }

  return {
    loadSettings,
    applySettingsPayload,
    patchSnapshot,
    subscribeSettings,
    ensureAppStateSubscription,
    get current() {
      return current;
    },
  };
}

export type SettingsStore = ReturnType<typeof createSettingsStore>;

export const settingsStore: SettingsStore = createSettingsStore(invokeCommand, listenEvent);
export const { loadSettings, applySettingsPayload, patchSnapshot, subscribeSettings, ensureAppStateSubscription } = settingsStore;
