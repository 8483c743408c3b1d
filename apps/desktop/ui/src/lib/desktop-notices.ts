// What does not work in this desktop session and what to do, as the shell said when the main
// page booted (get_onboarding_status): the home page shows it. The desktop's consent to the
// paste keystroke, said in the same answer, is kept for the onboarding's permission step.

export type DesktopNoticesListener = (notices: string[]) => void;

let notices: string[] = [];
let consent: unknown = undefined;
const listeners = new Set<DesktopNoticesListener>();

/** Keeps the notices of an onboarding status answer (none when it carries none). */
export function takeDesktopNotices(status: unknown): void {
  const list = status && typeof status === 'object' ? (status as { desktopNotices?: unknown }).desktopNotices : undefined;
  notices = Array.isArray(list) ? list.filter((n): n is string => typeof n === 'string' && n !== '') : [];
  consent = status && typeof status === 'object' ? (status as { desktopConsent?: unknown }).desktopConsent : undefined;
  for (const listener of [...listeners]) listener(notices);
}

export function desktopNotices(): string[] {
  return notices;
}

/** The `desktopConsent` of the same answer, as it came (none when the answer had none). */
export function bootDesktopConsent(): unknown {
  return consent;
}

/** Calls `listener` with every new list; the returned function ends the subscription. */
export function subscribeDesktopNotices(listener: DesktopNoticesListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
