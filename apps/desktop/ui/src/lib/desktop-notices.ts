// What does not work in this desktop session and what to do, as the shell says it: once when the
// main page boots (get_onboarding_status) and again at every change ("desktop-state": a portal
// that answers late or leaves, the desktop's consent asked, given, refused or expired). The home
// page shows the notices, the settings' shortcut section says where the hotkey comes from, the
// onboarding's permission step follows the consent to the paste keystroke.
import { listenEvent } from './shell/core';

export type DesktopNoticesListener = (notices: string[]) => void;

export interface DesktopState {
  notices: string[];
  hint: string;
  /** The desktop's consent to the paste keystroke, as it came (none where the desktop asks for none). */
  consent: unknown;
  /** Holding the hotkey can record (not where the desktop's shortcuts run on the press only). */
  holdWorks: boolean;
  /** The last failed paste that the desktop kept from happening, and what it means (Portuguese). */
  pasteFailure: string;
  pasteFailureNotice: string;
}

let state: DesktopState = { notices: [], hint: '', consent: undefined, holdWorks: true, pasteFailure: '', pasteFailureNotice: '' };
const listeners = new Set<DesktopNoticesListener>();
const stateListeners = new Set<(s: DesktopState) => void>();
let following: Promise<void> | null = null;

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** Keeps the notices, the hotkey hint and the consent of an onboarding status answer or a "desktop-state" event. */
export function takeDesktopNotices(status: unknown): void {
  const fields = status && typeof status === 'object' ? (status as Record<string, unknown>) : {};
  const list = fields.desktopNotices;
  state = {
    notices: Array.isArray(list) ? list.filter((n): n is string => typeof n === 'string' && n !== '') : [],
    hint: text(fields.hotkeyHint),
    consent: fields.desktopConsent,
    holdWorks: fields.holdWorks !== false,
    pasteFailure: text(fields.pasteFailure),
    pasteFailureNotice: text(fields.pasteFailureNotice),
  };
  for (const listener of [...listeners]) listener(state.notices);
  for (const listener of [...stateListeners]) listener(state);
}

/** Follows the shell's "desktop-state" events from now on (once per page). */
export function followDesktopState(): Promise<void> {
  following ??= listenEvent('desktop-state', takeDesktopNotices).then(
    () => {},
    () => {},
  );
  return following;
}

export function desktopNotices(): string[] {
  return state.notices;
}

export function desktopState(): DesktopState {
  return state;
}

/** Where the hotkey comes from on this desktop (the settings' shortcut section); '' on X11. */
export function hotkeyHint(): string {
  return state.hint;
}

/** The `desktopConsent` of the latest answer or event, as it came (none when it had none). */
export function bootDesktopConsent(): unknown {
  return state.consent;
}

/** Calls `listener` with every new list; the returned function ends the subscription. */
export function subscribeDesktopNotices(listener: DesktopNoticesListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Calls `listener` with every new desktop state; the returned function ends the subscription. */
export function subscribeDesktopState(listener: (s: DesktopState) => void): () => void {
  stateListeners.add(listener);
  return () => stateListeners.delete(listener);
}

/** The failure text to show for a dictation's `failure`: the desktop's explanation of a paste it kept from happening. */
export function failureText(failure: string, s: DesktopState = state): string {
  return s.pasteFailureNotice !== '' && s.pasteFailure === failure ? s.pasteFailureNotice : failure;
}

/** Resolves once the desktop is not asking for its consent (at once when it is not). */
export function consentSettled(): Promise<void> {
  if (state.consent !== 'asking') return Promise.resolve();
  return new Promise((resolve) => {
    const stop = subscribeDesktopState((s) => {
      if (s.consent === 'asking') return;
      stop();
      resolve();
    });
  });
}
