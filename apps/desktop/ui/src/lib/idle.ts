// Runs work when the page is idle. WebKitGTK has no requestIdleCallback, so the timer
// fallback is the path the desktop pages really take.
export const IDLE_FALLBACK_MS = 800;

export function whenIdle(work: () => void, win: Partial<Pick<Window, 'requestIdleCallback' | 'setTimeout'>> = globalThis as never): void {
  const ric = win.requestIdleCallback;
  if (typeof ric === 'function') {
    ric.call(win, () => work());
  } else {
    (win.setTimeout ?? setTimeout).call(win, work, IDLE_FALLBACK_MS);
  }
}
