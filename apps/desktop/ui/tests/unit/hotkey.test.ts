import { describe, expect, it } from 'vitest';
import {
  chipLit,
  composeHotkey,
  HotkeyCapture,
  hotkeyChips,
  isMacForOnboarding,
  isMacForSettings,
  keyName,
  keyWeight,
  macDisplay,
  previewPress,
  previewRelease,
  TOO_MANY_KEYS,
  UNUSABLE_KEY,
  type KeyLike,
} from '../../src/lib/hotkey';

const PC = { mac: false };
const MAC = { mac: true };

describe('key names', () => {
  it.each([
    ['ControlLeft', 'Left Ctrl', 'Left Ctrl'],
    ['Control', 'Ctrl', 'Ctrl'],
    ['AltRight', 'Right Alt', 'Right Option'],
    ['Alt', 'Alt', 'Option'],
    ['ShiftLeft', 'Left Shift', 'Left Shift'],
    ['MetaLeft', 'Left Win', 'Left Cmd'],
    ['Meta', 'Win', 'Cmd'],
    ['Space', 'Space', 'Space'],
    ['NumpadEnter', 'Enter', 'Enter'],
    ['Escape', 'Esc', 'Esc'],
    ['PageDown', 'Page Down', 'Page Down'],
    ['ArrowLeft', 'Left', 'Left'],
    ['KeyQ', 'Q', 'Q'],
    ['Digit7', '7', '7'],
    ['Numpad5', 'Num 5', 'Num 5'],
    ['F24', 'F24', 'F24'],
    ['F25', null, null],
    ['Fn', null, null],
    ['Minus', null, null],
    ['CapsLock', null, null],
  ])('%s → %s / %s on macOS', (code, pc, mac) => {
    expect(keyName(code, PC)).toBe(pc);
    expect(keyName(code, MAC)).toBe(mac);
  });

  it('the onboarding names the fn key', () => {
    expect(keyName('Fn', { mac: true, fnNamed: true })).toBe('fn');
    expect(keyName('Fn', { mac: false, fnNamed: true })).toBe('fn');
  });

  it.each([
    ['ControlRight', 10],
    ['Alt', 20],
    ['ShiftLeft', 30],
    ['MetaRight', 40],
    ['KeyA', 100],
    ['F5', 100],
  ])('weight of %s is %d', (code, w) => expect(keyWeight(code)).toBe(w));

  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', true, true],
    ['Darwin', true, false],
    ['iPad', true, true],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', false, false],
    ['Win32 Mozilla/5.0 (Windows NT 10.0; Win64; x64)', false, false],
  ])('macOS detection of %s: dialog %s, onboarding %s', (text, dialog, onboarding) => {
    expect(isMacForSettings(text)).toBe(dialog);
    expect(isMacForOnboarding(text)).toBe(onboarding);
  });
});

describe('composing a hotkey', () => {
  it.each<[string, string[], boolean, string | null, string | undefined]>([
    ['a sided modifier alone keeps its side', ['AltRight'], false, 'Right Alt', undefined],
    ['… and becomes Right Option on macOS', ['AltRight'], true, 'Right Option', undefined],
    ['sided modifiers become generic beside a main key', ['ControlLeft', 'KeyK'], false, 'Ctrl + K', undefined],
    ['ordered by weight whatever the pressing order', ['ShiftLeft', 'ControlRight', 'KeyA'], false, 'Ctrl + Shift + A', undefined],
    ['Meta beside a key is Win elsewhere', ['MetaLeft', 'KeyD'], false, 'Win + D', undefined],
    ['… and Cmd on macOS', ['MetaLeft', 'KeyD'], true, 'Cmd + D', undefined],
    ['Left Option beside a key is Option on macOS', ['AltLeft', 'Space'], true, 'Option + Space', undefined],
    ['repeated names are dropped', ['ControlLeft', 'Control', 'ControlRight', 'KeyK'], false, 'Ctrl + K', undefined],
    ['two modifiers alone keep their sides, by weight', ['ShiftRight', 'ControlLeft'], false, 'Left Ctrl + Right Shift', undefined],
    ['ties keep the capture order', ['ControlRight', 'ControlLeft'], false, 'Right Ctrl + Left Ctrl', undefined],
    ['two main keys are refused', ['KeyA', 'KeyB'], false, null, TOO_MANY_KEYS],
    ['nothing named gives no text', ['Fn', 'CapsLock'], false, null, undefined],
    ['unnamed codes are left out', ['Fn', 'KeyA'], false, 'A', undefined],
    ['a keypad digit is kept as it is', ['Numpad5'], false, 'Num 5', undefined],
  ])('%s', (_l, codes, mac, text, error) => {
    expect(composeHotkey(codes, { mac })).toEqual(error ? { text, error } : { text });
  });

  it.each([
    ['Left Win + Right Alt + Win + Alt + K', true, 'Left Cmd + Right Option + Cmd + Option + K'],
    ['Left Win + Right Alt + Win + Alt + K', false, 'Left Win + Right Alt + Win + Alt + K'],
  ])('shown for macOS: %s', (text, mac, shown) => expect(macDisplay(text, mac)).toBe(shown));
});

const down = (code: string, mods: Partial<KeyLike> = {}): KeyLike => ({ code, ...mods });
const mods = { ctrlKey: false, altKey: false, shiftKey: false, metaKey: false };

describe('capture bookkeeping', () => {
  it('Left Ctrl then K, released in any order, commits «Ctrl + K» when the last key goes up', () => {
    const c = new HotkeyCapture(PC);
    c.press(down('ControlLeft', { ctrlKey: true }));
    c.press(down('KeyK', { ctrlKey: true }));
    expect(c.release(down('KeyK', { ctrlKey: true }))).toBe(false);
    expect(c.release(down('ControlLeft', mods))).toBe(true);
    expect(c.compose().text).toBe('Ctrl + K');
  });

  it('a press reported with active modifiers adds their generic codes', () => {
    const c = new HotkeyCapture(PC);
    // the Shift press itself was swallowed elsewhere; only the flag reveals it
    c.press(down('KeyA', { shiftKey: true, ctrlKey: true }));
    expect(c.captured).toEqual(['KeyA', 'Control', 'Shift']);
    expect(c.compose().text).toBe('Ctrl + Shift + A');
  });

  it('a sided code already captured keeps the generic one out', () => {
    const c = new HotkeyCapture(PC);
    c.press(down('AltRight', { altKey: true }));
    expect(c.captured).toEqual(['AltRight']);
    expect(c.release(down('AltRight', mods))).toBe(true);
    expect(c.compose().text).toBe('Right Alt');
  });

  it('a modifier released that was never seen pressed still joins the capture', () => {
    const c = new HotkeyCapture(PC);
    expect(c.release(down('ShiftLeft', mods))).toBe(true);
    expect(c.compose().text).toBe('Left Shift');
  });

  it('an unnamed key reports the error and the capture goes on; repeats are ignored', () => {
    const c = new HotkeyCapture(PC);
    expect(c.press(down('Fn'))).toEqual({ error: UNUSABLE_KEY });
    expect(c.captured).toEqual([]);
    c.press(down('F8'));
    c.press(down('F8', { repeat: true }));
    expect(c.held).toEqual(['F8']);
    expect(c.release(down('F8', mods))).toBe(true);
    expect(c.compose().text).toBe('F8');
  });

  it('no commit while a key is held or a modifier still reported', () => {
    const c = new HotkeyCapture(PC);
    c.press(down('KeyA'));
    c.press(down('KeyB'));
    expect(c.release(down('KeyA'))).toBe(false);
    expect(c.release(down('KeyB', { metaKey: true }))).toBe(false);
    expect(c.compose()).toEqual({ text: null, error: TOO_MANY_KEYS });
  });
});

describe('onboarding preview of held keys', () => {
  const naming = { mac: false, fnNamed: true };
  it('presses add codes and active generic modifiers; releases drop modifiers no longer reported', () => {
    let held = previewPress([], down('ControlRight', { ctrlKey: true }), naming);
    expect(held).toEqual(['ControlRight', 'Control']);
    held = previewPress(held, down('ControlRight', { ctrlKey: true, repeat: true }), naming);
    held = previewPress(held, down('CapsLock', { ctrlKey: true }), naming);
    expect(held).toEqual(['ControlRight', 'Control']);
    held = previewPress(held, down('KeyK', { ctrlKey: true }), naming);
    held = previewRelease(held, down('ControlRight', mods));
    expect(held).toEqual(['KeyK']);
  });

  it.each<[string, string[], boolean]>([
    ['Right Ctrl', ['Right Ctrl'], true],
    ['Right Ctrl', ['Ctrl'], true],
    ['Right Ctrl', ['Left Ctrl'], true],
    ['Right Ctrl', ['Right Alt'], false],
    ['Ctrl', ['Left Ctrl'], true],
    ['Cmd', ['Left Win'], true],
    ['Left Cmd', ['Right Win'], true],
    ['Right Option', ['Alt'], true],
    ['Option', ['Left Alt'], true],
    ['K', ['k'], true],
    ['K', ['Ctrl'], false],
    ['fn', ['fn'], true],
  ])('chip %s lit by %j: %s', (chip, names, lit) => expect(chipLit(chip, names)).toBe(lit));

  it('splits the hotkey text into chips', () => {
    expect(hotkeyChips('Ctrl + Shift + A', false)).toEqual(['Ctrl', 'Shift', 'A']);
    expect(hotkeyChips(' Win+Alt ', true)).toEqual(['Cmd', 'Option']);
    expect(hotkeyChips('', false)).toEqual([]);
  });
});

// Key events as each engine reports them, written "d" (keydown) or "u" (keyup), the key code,
// then the modifier flags the event carries (c Ctrl, s Shift, a Alt, m Meta). The WebKitGTK
// rows were recorded from XTEST key presses in WebKitGTK 4.1 under Xvfb: a keyup still
// reports the modifier being released.
type Step = [type: 'd' | 'u', code: string, flags: string];
const event = ([type, code, flags]: Step) => ({
  type: type === 'd' ? 'keydown' : 'keyup',
  code,
  ctrlKey: flags.includes('c'),
  shiftKey: flags.includes('s'),
  altKey: flags.includes('a'),
  metaKey: flags.includes('m'),
});

describe('capture and preview fed the key events of each engine', () => {
  it.each<[string, Step[], string]>([
    ['WebKitGTK: Right Ctrl alone', [['d', 'ControlRight', 'c'], ['u', 'ControlRight', 'c']], 'Right Ctrl'],
    [
      'WebKitGTK: Ctrl+Shift+K, released K, Shift, Ctrl',
      [['d', 'ControlLeft', 'c'], ['d', 'ShiftLeft', 'cs'], ['d', 'KeyK', 'cs'], ['u', 'KeyK', 'cs'], ['u', 'ShiftLeft', 'cs'], ['u', 'ControlLeft', 'c']],
      'Ctrl + Shift + K',
    ],
    [
      'WebKitGTK: Ctrl+Shift+K, released K, Ctrl, Shift',
      [['d', 'ControlLeft', 'c'], ['d', 'ShiftLeft', 'cs'], ['d', 'KeyK', 'cs'], ['u', 'KeyK', 'cs'], ['u', 'ControlLeft', 'cs'], ['u', 'ShiftLeft', 's']],
      'Ctrl + Shift + K',
    ],
    ['WebKitGTK: Ctrl+K, released Ctrl first', [['d', 'ControlLeft', 'c'], ['d', 'KeyK', 'c'], ['u', 'ControlLeft', 'c'], ['u', 'KeyK', '']], 'Ctrl + K'],
    [
      'WebKitGTK: both Ctrl keys, the right one released first',
      [['d', 'ControlLeft', 'c'], ['d', 'ControlRight', 'c'], ['u', 'ControlRight', 'c'], ['u', 'ControlLeft', 'c']],
      'Left Ctrl + Right Ctrl',
    ],
    ['WebKitGTK: Shift held before the capture, then K', [['d', 'KeyK', 's'], ['u', 'KeyK', 's'], ['u', 'ShiftLeft', 's']], 'Shift + K'],
    ['Chromium: Right Ctrl alone', [['d', 'ControlRight', 'c'], ['u', 'ControlRight', '']], 'Right Ctrl'],
    [
      'Chromium: Ctrl+Shift+K, released K, Shift, Ctrl',
      [['d', 'ControlLeft', 'c'], ['d', 'ShiftLeft', 'cs'], ['d', 'KeyK', 'cs'], ['u', 'KeyK', 'cs'], ['u', 'ShiftLeft', 'c'], ['u', 'ControlLeft', '']],
      'Ctrl + Shift + K',
    ],
  ])('%s', (_label, steps, text) => {
    const capture = new HotkeyCapture(PC);
    const completes = steps.map((s) => capture.feed(event(s)).complete);
    expect(completes).toEqual(steps.map((_, i) => i === steps.length - 1));
    expect(capture.compose().text).toBe(text);

    // the onboarding's preview lights every chip while the keys are down, nothing after
    const naming = { mac: false, fnNamed: true };
    let held: string[] = [];
    steps.forEach((s, i) => {
      const e = event(s);
      held = e.type === 'keydown' ? previewPress(held, e, naming) : previewRelease(held, e);
      if (s[0] === 'd' && steps[i + 1]?.[0] === 'u') {
        const names = held.map((c) => keyName(c, naming) as string);
        expect(text.split(' + ').every((chip) => chipLit(chip, names))).toBe(true);
      }
    });
    expect(held).toEqual([]);
  });
});
