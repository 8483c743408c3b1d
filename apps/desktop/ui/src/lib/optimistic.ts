// Optimistic saves: the page shows the change at once, numbers its requests, applies only
// the latest answer and puts the previous state back when the latest request fails.
export interface OptimisticSave<A> {
  /** Shows the change at once and returns whatever is needed to put it back. */
  request: () => Promise<A>;
  onAnswer: (answer: A) => void;
  onFailure: (error: unknown) => void;
}

export function createSaveSequence() {
  let counter = 0;
  return {
    /** Sends a save; its answer or failure is dropped when a newer save was sent meanwhile. */
    send<A>(save: OptimisticSave<A>): Promise<void> {
      const n = ++counter;
      return save.request().then(
        (answer) => {
          if (n === counter) save.onAnswer(answer);
        },
        (err) => {
          if (n === counter) save.onFailure(err);
        },
      );
    },
    get latest() {
      return counter;
    },
  };
}
