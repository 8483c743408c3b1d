// What does not work in this desktop session and what to do, as the shell said when the main
// page booted (get_onboarding_status): the home page shows it.

export type DesktopNoticesListener = (notices: string[]) => void;

let notices: string[] = [];
const listeners = new Set<DesktopNoticesListener>();

/** Keeps the notices of an onboarding status answer (none when it carries none). */
export function takeDesktopNotices(status: unknown): void {
  const list = status && typeof status === 'object' ? (status as { desktopNotices?: unknown }).desktopNotices : undefined;
  notices = Array.isArray(list) ? list.filter((n): n is string => typeof n === 'string' && n !== '') : [];
  for (const listener of [...listeners]) listener(notices);
}

export function desktopNotices(): string[] {
  return notices;
}

/** Calls `listener` with every new list; the returned function ends the subscription. */
export function subscribeDesktopNotices(listener: DesktopNoticesListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
