// What does not work in this desktop session and what to do, as the shell said when the main
// page booted (get_onboarding_status): the home page shows it, and the settings' shortcut section
// says where the hotkey comes from. The desktop's consent to the paste keystroke, said in the
// same answer, is kept for the onboarding's permission step.

export type DesktopNoticesListener = (notices: string[]) => void;

let notices: string[] = [];
let hint = '';
let consent: unknown = undefined;
const listeners = new Set<DesktopNoticesListener>();

/** Keeps the notices, the hotkey hint and the consent of an onboarding status answer (none when it carries none). */
export function takeDesktopNotices(status: unknown): void {
  const fields =
    status && typeof status === 'object'
      ? (status as { desktopNotices?: unknown; hotkeyHint?: unknown; desktopConsent?: unknown })
      : {};
  const list = fields.desktopNotices;
  notices = Array.isArray(list) ? list.filter((n): n is string => typeof n === 'string' && n !== '') : [];
  hint = typeof fields.hotkeyHint === 'string' ? fields.hotkeyHint : '';
  consent = fields.desktopConsent;
  for (const listener of [...listeners]) listener(notices);
}

export function desktopNotices(): string[] {
  return notices;
}

/** Where the hotkey comes from on this desktop (the settings' shortcut section); '' on X11. */
export function hotkeyHint(): string {
  return hint;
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
