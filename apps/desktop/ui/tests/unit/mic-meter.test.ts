import { describe, expect, it } from 'vitest';
import { barHeights, fallbackHeights, feedHistory, polledLevel, shapeLevel } from '../../src/pages/mic-meter';

describe('onboarding microphone meter', () => {
  it.each([
    [0, 0],
    [-0.5, 0],
    [0.1, Math.pow(0.32, 0.7)],
    [0.3125, 1],
    [0.9, 1],
  ])('level %s shapes to %s', (v, t) => expect(shapeLevel(v)).toBeCloseTo(t, 12));

  it('feeds the newest value at the right and keeps at least 0.08', () => {
    const start = Array.from({ length: 16 }, (_, i) => i / 100);
    const next = feedHistory(start, 0);
    expect(next).toHaveLength(16);
    expect(next.slice(0, 15)).toEqual(start.slice(1));
    expect(next[15]).toBe(0.08);
    expect(feedHistory(start, 1)[15]).toBe(1);
  });

  it('draws each bar at its value times the wave, kept between 0.08 and 1', () => {
    const now = 1234;
    const history = [...Array(14).fill(0.08), 0.5, 1];
    const h = barHeights(history, now);
    expect(h[14]).toBeCloseTo(0.5 * (0.85 + 0.15 * Math.sin(now / 180 + 14 * 0.45)), 12);
    for (const v of h) {
      expect(v).toBeGreaterThanOrEqual(0.08);
      expect(v).toBeLessThanOrEqual(1);
    }
  });

  it('the fallback wave follows its own formula', () => {
    const now = 500;
    fallbackHeights(now).forEach((v, i) => expect(v).toBeCloseTo(Math.max(0.1, 0.18 + 0.08 * Math.sin(now / 220 + i * 0.55)), 12));
  });

  it.each([
    [0.4, 0.4],
    ['0.4', 0],
    [null, 0],
    [Number.NaN, 0],
  ])('a polled %s counts %s', (v, n) => expect(polledLevel(v)).toBe(n));
});
