// Hotkey capture shared by the settings dialog and the onboarding: key names from physical
// key codes, the modifier weights that order a combination, composing the hotkey text and
// the press/release bookkeeping of one capture.

export const UNUSABLE_KEY = 'Essa tecla ainda não pode ser usada como atalho.';
export const TOO_MANY_KEYS = 'Use uma tecla principal com modificadores, ou só uma tecla única.';

export interface KeyNaming {
  /** macOS names: Option for Alt, Cmd for Win. */
  mac: boolean;
  /** The onboarding names the fn key "fn"; the settings dialog cannot use it. */
  fnNamed?: boolean;
}

/** The settings dialog's macOS test (case-insensitive). */
export const isMacForSettings = (text: string) => /mac|macintosh|darwin|iphone|ipad|ipod/i.test(text);
/** The onboarding's macOS test (case-insensitive). */
export const isMacForOnboarding = (text: string) => /mac|iphone|ipad|ipod/i.test(text);

export function platformText(): string {
  if (typeof navigator === 'undefined') return '';
  return `${navigator.platform ?? ''} ${navigator.userAgent ?? ''}`;
}

type Group = 'Control' | 'Alt' | 'Shift' | 'Meta';
const GROUPS: Group[] = ['Control', 'Alt', 'Shift', 'Meta'];
const GROUP_WEIGHT: Record<Group, number> = { Control: 10, Alt: 20, Shift: 30, Meta: 40 };
const GROUP_FLAG: Record<Group, 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'> = {
  Control: 'ctrlKey',
  Alt: 'altKey',
  Shift: 'shiftKey',
  Meta: 'metaKey',
};

function groupOf(code: string): Group | null {
  for (const g of GROUPS) if (code === g || code === `${g}Left` || code === `${g}Right`) return g;
  return null;
}

export const isModifierCode = (code: string) => groupOf(code) !== null;

/** Ordering weight: Control 10, Alt 20, Shift 30, Meta 40, any other key 100. */
export function keyWeight(code: string): number {
  const g = groupOf(code);
  return g ? GROUP_WEIGHT[g] : 100;
}

const SIMPLE: Record<string, string> = {
  Space: 'Space',
  Tab: 'Tab',
  Backspace: 'Backspace',
  Delete: 'Delete',
  Insert: 'Insert',
  Home: 'Home',
  End: 'End',
  Enter: 'Enter',
  NumpadEnter: 'Enter',
  Escape: 'Esc',
  PageUp: 'Page Up',
  PageDown: 'Page Down',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
};

/** The name of a physical key code, or null when the key cannot be used in a hotkey. */
export function keyName(code: string, naming: KeyNaming): string | null {
  const g = groupOf(code);
  if (g) {
    const base =
      g === 'Control' ? 'Ctrl' : g === 'Alt' ? (naming.mac ? 'Option' : 'Alt') : g === 'Shift' ? 'Shift' : naming.mac ? 'Cmd' : 'Win';
    if (code.endsWith('Left')) return `Left ${base}`;
    if (code.endsWith('Right')) return `Right ${base}`;
    return base;
  }
  if (code in SIMPLE) return SIMPLE[code];
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return `Num ${m[1]}`;
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return code;
  if (code === 'Fn' && naming.fnNamed) return 'fn';
  return null;
}

function genericName(name: string, mac: boolean): string {
  switch (name) {
    case 'Left Ctrl':
    case 'Right Ctrl':
      return 'Ctrl';
    case 'Left Alt':
    case 'Right Alt':
      return 'Alt';
    case 'Left Shift':
    case 'Right Shift':
      return 'Shift';
    case 'Left Win':
    case 'Right Win':
    case 'Left Cmd':
    case 'Right Cmd':
      return mac ? 'Cmd' : 'Win';
    case 'Left Option':
    case 'Right Option':
      return mac ? 'Option' : 'Alt';
    default:
      return name;
  }
}

export interface Composition {
  text: string | null;
  error?: string;
}

/** Composes the hotkey text from the captured codes, in the order they were first seen. */
export function composeHotkey(codes: string[], naming: KeyNaming): Composition {
  const named = codes.filter((c) => keyName(c, naming) !== null);
  if (named.length === 0) return { text: null };
  const mains = named.filter((c) => !isModifierCode(c));
  if (mains.length > 1) return { text: null, error: TOO_MANY_KEYS };
  const ordered = named.map((code, i) => ({ code, i })).sort((a, b) => keyWeight(a.code) - keyWeight(b.code) || a.i - b.i);
  let names = ordered.map(({ code }) => keyName(code, naming) as string);
  if (mains.length === 1) names = names.map((n) => genericName(n, naming.mac));
  return { text: [...new Set(names)].join(' + ') };
}

/** The hotkey text as shown on macOS (Cmd and Option for Win and Alt); elsewhere unchanged. */
export function macDisplay(text: string, mac: boolean): string {
  if (!mac) return text;
  return text
    .replaceAll('Left Win', 'Left Cmd')
    .replaceAll('Right Win', 'Right Cmd')
    .replaceAll('Win', 'Cmd')
    .replaceAll('Left Alt', 'Left Option')
    .replaceAll('Right Alt', 'Right Option')
    .replaceAll('Alt', 'Option');
}

/** What a capture needs of a keyboard event. */
export interface KeyLike {
  code: string;
  repeat?: boolean;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
}

/**
 * The modifiers a key release reports as still held. The released key itself is not held,
 * whatever the flags claim: WebKitGTK's keyup still reports the modifier being let go
 * (Chromium's does not). Its modifier counts only while another key of it stays held.
 */
function heldAfterRelease(e: KeyLike, stillHeld: string[]): Group[] {
  const own = groupOf(e.code);
  return GROUPS.filter((g) => e[GROUP_FLAG[g]] && (g !== own || stillHeld.some((c) => c !== g && groupOf(c) === g)));
}

/** The key bookkeeping of one capture: codes in the order first seen and keys still held. */
export class HotkeyCapture {
  captured: string[] = [];
  held: string[] = [];
  constructor(private readonly naming: KeyNaming) {}

  private addCaptured(code: string) {
    if (!this.captured.includes(code)) this.captured.push(code);
  }

  /** A key press; answers the error text when the key has no name. */
  press(e: KeyLike): { error?: string } {
    if (e.repeat) return {};
    if (keyName(e.code, this.naming) === null) return { error: UNUSABLE_KEY };
    if (!this.held.includes(e.code)) this.held.push(e.code);
    this.addCaptured(e.code);
    for (const g of GROUPS) {
      if (!e[GROUP_FLAG[g]]) continue;
      if (this.captured.includes(`${g}Left`) || this.captured.includes(`${g}Right`)) continue;
      this.addCaptured(g);
    }
    return {};
  }

  /** A key release; answers whether the capture is now complete and must be committed. */
  release(e: KeyLike): boolean {
    if (isModifierCode(e.code)) this.addCaptured(e.code);
    this.held = this.held.filter((c) => c !== e.code);
    return this.held.length === 0 && heldAfterRelease(e, this.held).length === 0 && this.captured.length > 0;
  }

  /** One keydown or keyup: whether the capture is now complete, and a refusal text. */
  feed(e: KeyLike & { type: string }): { complete: boolean; error?: string } {
    if (e.type === 'keydown') return { complete: false, ...this.press(e) };
    return { complete: this.release(e) };
  }

  compose(): Composition {
    return composeHotkey(this.captured, this.naming);
  }
}

// The onboarding's preview of held keys against the hotkey's key chips.

function aliases(name: string): string[] {
  const n = name.toLowerCase();
  if (['cmd', 'command', 'win', 'super', 'meta'].includes(n)) return ['cmd', 'win', 'super', 'meta'];
  if (['left cmd', 'left win', 'left meta'].includes(n)) return ['left cmd', 'left win', 'cmd', 'win'];
  if (['right cmd', 'right win', 'right meta'].includes(n)) return ['right cmd', 'right win', 'cmd', 'win'];
  if (['option', 'alt'].includes(n)) return ['option', 'alt'];
  if (['left option', 'left alt'].includes(n)) return ['left option', 'left alt', 'option', 'alt'];
  if (['right option', 'right alt'].includes(n)) return ['right option', 'right alt', 'option', 'alt'];
  if (['ctrl', 'control'].includes(n)) return ['ctrl', 'control', 'left ctrl', 'right ctrl'];
  if (n === 'left ctrl' || n === 'right ctrl') return ['ctrl', 'control', n];
  return [n];
}

/** Whether a hotkey chip lights for the names of the held keys (they share an alias). */
export function chipLit(chip: string, heldNames: string[]): boolean {
  const mine = aliases(chip);
  return heldNames.some((h) => aliases(h).some((a) => mine.includes(a)));
}

/** Held codes of the preview after a press (repeats and unnamed keys are ignored). */
export function previewPress(held: string[], e: KeyLike, naming: KeyNaming): string[] {
  if (e.repeat || keyName(e.code, naming) === null) return held;
  const next = held.includes(e.code) ? [...held] : [...held, e.code];
  for (const g of GROUPS) if (e[GROUP_FLAG[g]] && !next.includes(g)) next.push(g);
  return next;
}

/** Held codes of the preview after a release. */
export function previewRelease(held: string[], e: KeyLike): string[] {
  let next = held.filter((c) => c !== e.code);
  const still = heldAfterRelease(e, next);
  for (const g of ['Meta', 'Control', 'Alt', 'Shift'] as Group[]) {
    if (!still.includes(g)) next = next.filter((c) => groupOf(c) !== g);
  }
  return next;
}

/** The hotkey text split into chip names (each part trimmed, shown with the macOS names). */
export function hotkeyChips(text: string, mac: boolean): string[] {
  return text
    .split('+')
    .map((p) => p.trim())
    .filter((p) => p !== '')
    .map((p) => macDisplay(p, mac));
}
