// The onboarding's microphone meter: 16 bars fed from the polled level.
export const BAR_COUNT = 16;
export const POLL_MS = 120;
export const FALLBACK_MS = 100;
export const IDLE_BAR = 0.12;
export const IDLE_HISTORY = 0.08;

/** The level as the bars see it: min(1, (max(0, v) × 3.2)^0.7). */
export const shapeLevel = (v: number) => Math.min(1, Math.pow(Math.max(0, v) * 3.2, 0.7));

/** Drops the oldest history value and appends the newest (at least 0.08). */
export function feedHistory(history: number[], v: number): number[] {
  return [...history.slice(1), Math.max(IDLE_HISTORY, shapeLevel(v))];
}

/** Bar i (oldest left) drawn from its history value at time now (ms), between 0.08 and 1. */
export function barHeights(history: number[], now: number): number[] {
  return history.map((h, i) => Math.min(1, Math.max(0.08, h * (0.85 + 0.15 * Math.sin(now / 180 + i * 0.45)))));
}

/** The wave drawn when the native meter could not start. */
export function fallbackHeights(now: number): number[] {
  return Array.from({ length: BAR_COUNT }, (_, i) => Math.max(0.1, 0.18 + 0.08 * Math.sin(now / 220 + i * 0.55)));
}

/** A polled level: anything that is not a number counts 0. */
export const polledLevel = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
