import { describe, expect, it, vi } from 'vitest';
import { createSettingsStore } from '../../src/lib/settings-store';
import { createSaveSequence } from '../../src/lib/optimistic';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const snap = (fields: Record<string, unknown> = {}) => ({ promptMode: 'fast', hotkey: 'Right Ctrl', hasApiToken: false, ...fields });

function setup() {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const answers: ReturnType<typeof deferred<unknown>>[] = [];
  const invoke = vi.fn((cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    const d = deferred<unknown>();
    answers.push(d);
    return d.promise;
  }) as never;
  let handler: ((p: unknown) => void) | null = null;
  const listen = vi.fn(async (_name: string, h: (p: unknown) => void) => {
    handler = h;
    return () => {};
  }) as never;
  const store = createSettingsStore(invoke, listen);
  return { store, calls, answers, listen, emit: (p: unknown) => handler?.(p) };
}

describe('applySettingsPayload normalisation', () => {
  it.each([
    ['not an object', 42, { snapshot: null, microphones: [], startWithWindows: false }],
    ['array', [1, 2], { snapshot: null, microphones: [], startWithWindows: false }],
    ['missing snapshot', { microphones: ['A'] }, { snapshot: null, microphones: ['A'], startWithWindows: false }],
    ['microphones not a list', { snapshot: snap(), microphones: 'A' }, { snapshot: snap(), microphones: [], startWithWindows: false }],
    ['truthy startWithWindows', { snapshot: snap(), microphones: [], startWithWindows: 1 }, { snapshot: snap(), microphones: [], startWithWindows: true }],
  ])('%s', (_label, raw, expected) => {
    const { store } = setup();
    expect(store.applySettingsPayload(raw)).toEqual(expected);
  });

  it.each([
    ['empty microphone list keeps the stored list', { snapshot: snap({ hotkey: 'F9' }), microphones: [] }, { micros: ['Mic A'], hotkey: 'F9' }],
    ['null snapshot keeps the stored snapshot', { snapshot: null, microphones: ['Mic B'] }, { micros: ['Mic B'], hotkey: 'Right Ctrl' }],
    ['non-object answer keeps both', 'oops', { micros: ['Mic A'], hotkey: 'Right Ctrl' }],
  ])('%s', (_label, raw, expected) => {
    const { store } = setup();
    store.applySettingsPayload({ snapshot: snap(), microphones: ['Mic A'], startWithWindows: true });
    const next = store.applySettingsPayload(raw);
    expect(next.microphones).toEqual(expected.micros);
    expect(next.snapshot?.hotkey).toBe(expected.hotkey);
  });
});

describe('listeners', () => {
  it('run after the change, in order, and a throwing one does not stop the others', () => {
    const { store } = setup();
    const seen: string[] = [];
    store.subscribeSettings(() => {
      seen.push(`first:${store.current?.snapshot?.hotkey}`);
      throw new Error('boom');
    });
    const stop = store.subscribeSettings((p) => seen.push(`second:${p.snapshot?.hotkey}`));
    store.applySettingsPayload({ snapshot: snap({ hotkey: 'F8' }) });
    store.patchSnapshot({ hotkey: 'F7' });
    stop();
    store.patchSnapshot({ hotkey: 'F6' });
    expect(seen).toEqual(['first:F8', 'second:F8', 'first:F7', 'second:F7', 'first:F6']);
  });

  it.each([
    ['null', null],
    ['a number', 3],
    ['a text', 'x'],
    ['a list', [1]],
  ])('patchSnapshot with %s changes nothing', (_l, value) => {
    const { store } = setup();
    const listener = vi.fn();
    store.subscribeSettings(listener);
    expect(store.patchSnapshot(value)).toBeNull();
    expect(listener).not.toHaveBeenCalled();
  });

  it('patchSnapshot on an empty store creates a payload without microphones', () => {
    const { store } = setup();
    expect(store.patchSnapshot({ isRecording: true })).toEqual({
      snapshot: { isRecording: true },
      microphones: [],
      startWithWindows: false,
    });
  });
});

describe('loadSettings', () => {
  it('two callers at once share one request; a forced load during it returns the same one', async () => {
    const { store, calls, answers } = setup();
    const a = store.loadSettings();
    const b = store.loadSettings();
    const c = store.loadSettings(true);
    expect(a).toBe(b);
    expect(c).toBe(a);
    expect(calls).toEqual([{ cmd: 'get_settings_state', args: undefined }]);
    answers[0].resolve({ snapshot: snap(), microphones: ['M'], startWithWindows: false });
    await a;
    // with a snapshot stored, an unforced load asks nothing
    await store.loadSettings();
    expect(calls).toHaveLength(1);
    // a forced load refreshes the microphones
    const d = store.loadSettings(true);
    expect(calls[1]).toEqual({ cmd: 'get_settings_state', args: { refreshMicrophones: true } });
    answers[1].resolve({ snapshot: snap(), microphones: [], startWithWindows: false });
    expect((await d).microphones).toEqual(['M']);
  });

  it('a failed load clears the in-flight request so the next call asks again', async () => {
    const { store, calls, answers } = setup();
    const a = store.loadSettings();
    answers[0].reject('Snapshot state was poisoned.');
    await expect(a).rejects.toBe('Snapshot state was poisoned.');
    void store.loadSettings();
    expect(calls).toHaveLength(2);
  });
});

describe('ensureAppStateSubscription', () => {
  it('subscribes once and patches the snapshot from app-state', async () => {
    const { store, listen, emit } = setup();
    await store.ensureAppStateSubscription();
    await store.ensureAppStateSubscription();
    expect(listen).toHaveBeenCalledTimes(1);
    emit(snap({ isRecording: true }));
    expect(store.current?.snapshot?.isRecording).toBe(true);
  });

  it('tries again after a failed subscription', async () => {
    let fail = true;
    const listen = vi.fn(async () => {
      if (fail) throw 'no bridge';
      return () => {};
    }) as never;
    const store = createSettingsStore(vi.fn() as never, listen);
    await store.ensureAppStateSubscription();
    fail = false;
    await store.ensureAppStateSubscription();
    await store.ensureAppStateSubscription();
    expect(listen).toHaveBeenCalledTimes(2);
  });
});

describe('optimistic saves: latest answer wins, failures roll back', () => {
  // Each step sends a save of a value; `settle` then resolves or rejects those saves in
  // the given order. The page state starts at "fast".
  type Settle = [index: number, outcome: 'ok' | 'fail'];
  it.each<[string, string[], Settle[], string, string]>([
    ['single success keeps the value', ['formal'], [[0, 'ok']], 'formal', ''],
    ['single failure rolls back', ['formal'], [[0, 'fail']], 'fast', 'Erro 0'],
    ['older failure after a newer send is ignored', ['formal', 'casual'], [[0, 'fail'], [1, 'ok']], 'casual', ''],
    ['older success arriving last is ignored', ['formal', 'casual'], [[1, 'ok'], [0, 'ok']], 'casual', ''],
    ['newest failure rolls back to the state before it', ['formal', 'casual'], [[0, 'ok'], [1, 'fail']], 'formal', 'Erro 1'],
  ])('%s', async (_label, values, settle, expected, expectedError) => {
    const seq = createSaveSequence();
    let shown = 'fast';
    let error = '';
    const pending = values.map(() => deferred<string>());
    const done = values.map((v, i) => {
      const previous = shown;
      shown = v;
      return seq.send({
        request: () => pending[i].promise,
        onAnswer: (answer) => (shown = answer),
        onFailure: () => {
          shown = previous;
          error = `Erro ${i}`;
        },
      });
    });
    for (const [i, outcome] of settle) {
      if (outcome === 'ok') pending[i].resolve(values[i]);
      else pending[i].reject(new Error('x'));
      await done[i];
    }
    expect(shown).toBe(expected);
    expect(error).toBe(expectedError);
  });
});
