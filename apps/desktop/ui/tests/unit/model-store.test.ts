import { describe, expect, it } from 'vitest';
import { createModelStore, MIN_ATTEMPT_MS, type ModelState } from '../../src/lib/model-store';

const OFFLINE = 'Sem conexão com a internet: o modelo de voz (~640 MB) não pôde ser baixado.';

// A shell whose answers are scripted per command; every call is recorded.
function setup(answers: { ready?: boolean[]; prepare?: (string | null)[] }) {
  const calls: string[] = [];
  const ready = [...(answers.ready ?? [])];
  const prepare = [...(answers.prepare ?? [])];
  const invoke = (async (cmd: string) => {
    calls.push(cmd);
    if (cmd === 'local_stt_model_ready') return ready.shift() ?? false;
    if (cmd === 'prepare_local_stt_model') {
      const failure = prepare.shift() ?? null;
      if (failure !== null) throw failure;
      return null;
    }
    throw new Error(`unexpected ${cmd}`);
  }) as never;
  const waits: number[] = [];
  const store = createModelStore(invoke, async (ms) => {
    waits.push(ms);
  });
  const seen: ModelState[] = [];
  store.subscribeModel((s) => seen.push(s));
  return { store, calls, waits, seen };
}

describe('model store', () => {
  it.each([
    ['present', [true], 'ready'],
    ['absent', [false], 'missing'],
  ])('checking a model that is %s never downloads', async (_name, ready, phase) => {
    const { store, calls } = setup({ ready });
    expect((await store.checkModel()).phase).toBe(phase);
    expect(calls).toEqual(['local_stt_model_ready']);
  });

  it('shows every retry as its own attempt, also when it fails at once', async () => {
    const { store, waits, seen } = setup({ ready: [false, false, false], prepare: [OFFLINE, OFFLINE, null] });
    const first = await store.downloadModel();
    expect(first).toEqual({ phase: 'error', error: OFFLINE, attempt: 1 });
    const second = await store.downloadModel();
    expect(second).toEqual({ phase: 'error', error: OFFLINE, attempt: 2 });
    expect(waits.length).toBe(2);
    for (const w of waits) expect(w).toBeGreaterThan(0);
    for (const w of waits) expect(w).toBeLessThanOrEqual(MIN_ATTEMPT_MS);
    expect((await store.downloadModel()).phase).toBe('ready');
    expect(seen.map((s) => s.phase)).toEqual(['downloading', 'error', 'retrying', 'error', 'retrying', 'ready']);
  });

  it('lets every page join the one download under way', async () => {
    const { store, calls } = setup({ ready: [false], prepare: [null] });
    const [a, b] = await Promise.all([store.downloadModel(), store.downloadModel()]);
    expect(a.phase).toBe('ready');
    expect(b.phase).toBe('ready');
    expect(calls.filter((c) => c === 'prepare_local_stt_model').length).toBe(1);
  });

  it('keeps the failure when a later check finds the model still missing', async () => {
    const { store } = setup({ ready: [false, false], prepare: [OFFLINE] });
    await store.downloadModel();
    expect((await store.checkModel()).phase).toBe('error');
    expect(store.modelState().error).toBe(OFFLINE);
  });
});
