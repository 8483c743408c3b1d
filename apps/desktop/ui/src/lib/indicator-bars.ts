export const BAR_COUNT = 5;
export const BAR_REST = 0.15;

/** Vertical scale of level bar i at time nowMs (milliseconds) for input level v (0 to 1). */
export function barScale(nowMs: number, level: number, i: number): number {
  const v = Number.isFinite(level) ? level : 0;
  const base = 0.15 + 0.1 * Math.sin(nowMs / 200 + 1.4 * i);
  const activity = Math.min(5 * v, 1) * (0.6 + 0.4 * Math.sin(nowMs / 80 + 2.1 * i));
  return Math.min(1, Math.max(0.1, base + activity));
}

/** The level carried by an "audio-level" event; a missing or unusable payload counts 0. */
export function levelFromPayload(payload: unknown): number {
  return typeof payload === 'number' && Number.isFinite(payload) ? payload : 0;
}
