import { describe, expect, it } from 'vitest';
import { afterFirstPaint } from '../../src/lib/first-paint';
import { hashForView, viewFromHash } from '../../src/lib/view-address';

// A window whose frames and timers run when the test says so.
function fakeWindow(fontsReady: Promise<unknown> = Promise.resolve()) {
  const frames: (() => void)[] = [];
  const timers: (() => void)[] = [];
  return {
    frames,
    timers,
    win: {
      requestAnimationFrame: (cb: FrameRequestCallback) => frames.push(() => cb(0)),
      setTimeout: (cb: () => void) => timers.push(cb),
      document: { fonts: { ready: fontsReady } },
    } as never,
  };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('afterFirstPaint', () => {
  it('waits for the fonts and two frames', async () => {
    let fontsLoaded!: () => void;
    const f = fakeWindow(new Promise<void>((r) => (fontsLoaded = r)));
    let painted = false;
    void afterFirstPaint(f.win).then(() => (painted = true));
    await settle();
    expect(f.frames).toHaveLength(0);
    fontsLoaded();
    await settle();
    f.frames.shift()!();
    await settle();
    expect(painted).toBe(false);
    f.frames.shift()!();
    await settle();
    expect(painted).toBe(true);
  });

  it('gives up waiting when no frame comes (a hidden page)', async () => {
    const f = fakeWindow();
    let painted = false;
    void afterFirstPaint(f.win).then(() => (painted = true));
    await settle();
    expect(painted).toBe(false);
    f.timers.shift()!();
    await settle();
    expect(painted).toBe(true);
  });
});

describe('view address', () => {
  it.each([
    ['', 'home'],
    ['#styles', 'styles'],
    ['#dictionary', 'dictionary'],
    ['#home', 'home'],
    ['#settings', 'home'],
    ['#%3Cscript%3E', 'home'],
  ])('%s opens %s', (hash, view) => {
    expect(viewFromHash(hash)).toBe(view);
  });
  it('names each view but home', () => {
    expect(['home', 'styles', 'dictionary'].map((v) => hashForView(v as never))).toEqual(['', '#styles', '#dictionary']);
  });
});
