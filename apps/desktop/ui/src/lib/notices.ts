// Which card of the home page says that the last dictation failed: one notice per cause. While
// the speech model is missing, a failure is said in the model's notice (the download's own
// failure is often the very same sentence); once the model is there, a failure that happened
// for want of it is gone with its cause.
import type { ModelPhase } from './model-store';

export interface FailureNotice {
  /** Shown in a card of its own. */
  own: string | null;
  /** Shown in the model's notice. */
  inModel: string | null;
}

export function modelMissing(phase: ModelPhase): boolean {
  return phase === 'missing' || phase === 'error' || phase === 'downloading' || phase === 'retrying';
}

/**
 * `failure`: the last dictation's failure text (null while a dictation runs or after a success);
 * `failedForModel`: the failure text that was seen while the model was missing.
 */
export function failureNotice(input: { failure: string | null; modelPhase: ModelPhase; failedForModel: string | null }): FailureNotice {
  const { failure, modelPhase, failedForModel } = input;
  if (!failure) return { own: null, inModel: null };
  if (modelMissing(modelPhase)) return { own: null, inModel: failure };
  if (modelPhase === 'ready' && failure === failedForModel) return { own: null, inModel: null };
  return { own: failure, inModel: null };
}
