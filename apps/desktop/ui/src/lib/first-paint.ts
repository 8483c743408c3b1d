// Waiting for the page's first content to reach the screen before the window is shown, so the
// user never sees an empty window. The window waits out of sight while the page paints, and a
// busy machine can take seconds over the first frame: the limit only stops a page that gets no
// frames at all from never showing its window.
export const FIRST_PAINT_LIMIT_MS = 8000;

type PaintWindow = Pick<Window, 'requestAnimationFrame' | 'setTimeout'> & { document?: Pick<Document, 'fonts'> };

/**
 * Resolves once what the page holds now has been painted: its fonts loaded, then two animation
 * frames (the second starts after the first one's paint). A page that gets no frames (a hidden
 * one) resolves after `limitMs` all the same.
 */
export function afterFirstPaint(win: PaintWindow = window, limitMs = FIRST_PAINT_LIMIT_MS): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      resolve();
    };
    win.setTimeout(finish, limitMs);
    const fonts = win.document?.fonts?.ready ?? Promise.resolve();
    fonts
      .catch(() => undefined)
      .then(() => win.requestAnimationFrame(() => win.requestAnimationFrame(() => finish())));
  });
}
