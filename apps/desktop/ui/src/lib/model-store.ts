// The speech model as every page sees it: whether it is on this computer, and the one download
// that the onboarding, the home page and the settings share. A failed attempt keeps the shell's
// text (what happened and what to do); each new attempt is shown as "trying again" for at least
// a moment, so a retry that fails at once still visibly happens.
import { errorText, invokeCommand } from './shell/core';

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export type ModelPhase = 'unknown' | 'missing' | 'downloading' | 'retrying' | 'ready' | 'error';

export interface ModelState {
  phase: ModelPhase;
  /** The last failure's text (phase "error"). */
  error: string;
  /** Download attempts made by this page so far. */
  attempt: number;
}

export type ModelListener = (state: ModelState) => void;

/** How long an attempt is shown at least. */
export const MIN_ATTEMPT_MS = 700;

export function createModelStore(invoke: Invoke, wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms))) {
  let state: ModelState = { phase: 'unknown', error: '', attempt: 0 };
  let running: Promise<ModelState> | null = null;
  const listeners = new Set<ModelListener>();

  function set(next: Partial<ModelState>) {
    state = { ...state, ...next };
    for (const listener of [...listeners]) {
      try {
        listener(state);
      } catch {
        // one failing listener must not keep the others from hearing the change
      }
    }
  }

  /** Asks the shell whether the model is there (never downloads). */
  async function checkModel(): Promise<ModelState> {
    if (running) return state;
    try {
      const ready = (await invoke<boolean>('local_stt_model_ready')) === true;
      if (!running) set({ phase: ready ? 'ready' : state.phase === 'error' ? 'error' : 'missing' });
    } catch {
      // the state stays as it was
    }
    return state;
  }

  /** Starts the download (or joins the one under way). */
  function downloadModel(): Promise<ModelState> {
    if (running) return running;
    if (state.phase === 'ready') return Promise.resolve(state);
    const attempt = state.attempt + 1;
    set({ phase: attempt > 1 ? 'retrying' : 'downloading', error: '', attempt });
    const started = Date.now();
    running = (async () => {
      let failure: string | null = null;
      try {
        if ((await invoke<boolean>('local_stt_model_ready')) !== true) await invoke('prepare_local_stt_model');
      } catch (err) {
        failure = errorText(err) || 'Falha ao baixar o modelo.';
      }
      const shown = Date.now() - started;
      if (failure !== null && shown < MIN_ATTEMPT_MS) await wait(MIN_ATTEMPT_MS - shown);
      running = null;
      set(failure === null ? { phase: 'ready', error: '' } : { phase: 'error', error: failure });
      return state;
    })();
    return running;
  }

  function subscribeModel(listener: ModelListener): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  return { checkModel, downloadModel, subscribeModel, modelState: () => state };
}

const store = createModelStore(invokeCommand);
export const checkModel = store.checkModel;
export const downloadModel = store.downloadModel;
export const subscribeModel = store.subscribeModel;
export const modelState = store.modelState;
