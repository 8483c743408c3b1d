import { describe, expect, it } from 'vitest';
import {
  chartAreaPath,
  chartLinePath,
  chartPoints,
  chartValues,
  formatCreatedAt,
  formatMinutes,
  plainNumber,
  speedCaption,
  timeSavedCaption,
} from '../../src/lib/format';
import { barScale, levelFromPayload } from '../../src/lib/indicator-bars';
import { homeKeyName } from '../../src/lib/keys';
import { hasNativeTitleBar, isMacos, isWindows } from '../../src/lib/platform';
import { whenIdle, IDLE_FALLBACK_MS } from '../../src/lib/idle';
import { vi } from 'vitest';

describe('formatMinutes', () => {
  it.each([
    [0.004, '0 s'],
    [0, '0 s'],
    [-3, '0 s'],
    ['abc', '0 s'],
    [0.5, '30 s'],
    [0.999, '60 s'],
    [1, '1 min'],
    [2.5, '2,5 min'],
    [9.25, '9,3 min'],
    [9.2, '9 min'],
    [12.5, '12 min'],
    [60, '1 h'],
    [119.7, '1 h 60 min'],
    [125, '2 h 5 min'],
  ])('%s → %s', (m, text) => expect(formatMinutes(m)).toBe(text));
});

describe('captions', () => {
  it.each([
    [undefined, 'Dite um pouco para medir a velocidade.'],
    [0, 'Dite um pouco para medir a velocidade.'],
    [-1, 'Dite um pouco para medir a velocidade.'],
    [1.05, 'Perto da velocidade de digitar'],
    [2.04, '~2,0× mais rápido que digitar'],
    [3.46, '~3,5× mais rápido que digitar'],
  ])('speed %s', (x, text) => expect(speedCaption(x)).toBe(text));

  it.each([
    [null, 'Continue ditando para ver o ganho.'],
    [0.4, 'Continue ditando para ver o ganho.'],
    [4, 'Já somando no dia a dia.'],
    [19, 'Bom começo — vai acumulando.'],
    [44, 'Já dá pra fazer um almoço!'],
    [119, 'Quase um filme curto de tempo.'],
    [120, 'Horas a menos no teclado.'],
  ])('time saved %s', (m, text) => expect(timeSavedCaption(m)).toBe(text));
});

describe('formatCreatedAt', () => {
  it.each([
    ['abc', 'abc'],
    ['', '—'],
    [null, '—'],
    ['12345', '12345'],
  ])('%s → %s', (raw, text) => expect(formatCreatedAt(raw)).toBe(text));

  it('shows Unix seconds as a pt-BR date', () => {
    const expected = new Intl.DateTimeFormat('pt-BR', { day: '2-digit', month: 'short', hour: '2-digit', minute: '2-digit' }).format(
      new Date(1700000000 * 1000),
    );
    expect(formatCreatedAt('1700000000')).toBe(expected);
    expect(expected).toMatch(/nov/);
  });
});

describe('usage chart', () => {
  it.each([
    ['one week of use', [5], [0.06, 0.06, 0.06, 0.06, 0.06, 1]],
    ['all zeros', [0, 0, 0], [0.08, 0.08, 0.08, 0.08, 0.08, 0.08]],
    ['missing list', undefined, [0.08, 0.08, 0.08, 0.08, 0.08, 0.08]],
    ['longer list keeps the last six', [100, 1, 2, 3, 4, 5, 10], [0.1, 0.2, 0.3, 0.4, 0.5, 1]],
  ])('%s', (_l, input, expected) => {
    chartValues(input).forEach((v, i) => expect(v).toBeCloseTo(expected[i], 10));
  });

  it('spans x 6 to 282 and y 10 to 70', () => {
    const pts = chartPoints([0.06, 0.06, 0.06, 0.06, 0.06, 1]);
    expect(pts[0]).toEqual({ x: 6, y: 70 - 0.06 * 60 });
    expect(pts[5]).toEqual({ x: 282, y: 10 });
    expect(chartPoints([0.5])).toEqual([{ x: 144, y: 40 }]);
  });

  it('draws a Catmull-Rom line and its area', () => {
    const pts = [
      { x: 0, y: 0 },
      { x: 6, y: 12 },
      { x: 12, y: 0 },
    ];
    expect(chartLinePath(pts)).toBe('M 0 0 C 1 2 4 12 6 12 C 8 12 11 2 12 0');
    expect(chartAreaPath(pts)).toBe('M 0 0 C 1 2 4 12 6 12 C 8 12 11 2 12 0 L 12 80 L 0 80 Z');
    expect(chartLinePath([{ x: 1, y: 1 }])).toBe('');
  });

  it('writes every number in its shortest plain decimal form, unrounded', () => {
    // one week of use: five points at 0.06 of the height, the last at the top
    expect(chartLinePath(chartPoints(chartValues([5])))).toBe(
      'M 6 66.4 C 15.200000000000001 66.4 42.8 66.4 61.2 66.4 C 79.60000000000001 66.4 98 66.4 116.4 66.4 ' +
        'C 134.8 66.4 153.2 66.4 171.6 66.4 C 190 66.4 208.4 75.80000000000001 226.8 66.4 ' +
        'C 245.20000000000002 57.00000000000001 272.8 19.4 282 10',
    );
    // all zeros: a flat line at 0.08
    const flat = chartLinePath(chartPoints(chartValues([0, 0]))).split(' ').filter((t) => t !== 'M' && t !== 'C');
    expect(flat.filter((_t, i) => i % 2 === 1).every((y) => y === '65.2')).toBe(true);
  });

  it.each([
    [0, '0'],
    [-0, '0'],
    [66.4, '66.4'],
    [1.5e-7, '0.00000015'],
    [-2.5e-10, '-0.00000000025'],
    [1e21, '1000000000000000000000'],
    [1.2345e22, '12345000000000000000000'],
  ])('plain number %s → %s', (v, text) => expect(plainNumber(v)).toBe(text));
});

describe('indicator bars', () => {
  const times = [0, 17, 333.3, 1000, 4567.8, 99999];
  it.each([
    ['silence', 0, 0.1, 0.25],
    ['a level of 0.2', 0.2, 0.25, 1],
    ['a level of 0.5', 0.5, 0.25, 1],
  ])('%s stays within [%s, %s]', (_l, level, lo, hi) => {
    for (const t of times) {
      for (let i = 0; i < 5; i++) {
        const v = barScale(t, level, i);
        expect(v).toBeGreaterThanOrEqual(lo - 1e-12);
        expect(v).toBeLessThanOrEqual(hi + 1e-12);
      }
    }
  });

  it('follows the formula and treats 0.2 and 0.5 alike', () => {
    const t = 1234, i = 3;
    const b = 0.15 + 0.1 * Math.sin(t / 200 + 1.4 * i);
    const a = 0.6 + 0.4 * Math.sin(t / 80 + 2.1 * i);
    expect(barScale(t, 0.2, i)).toBeCloseTo(Math.min(1, Math.max(0.1, b + a)), 12);
    expect(barScale(t, 0.5, i)).toBe(barScale(t, 0.2, i));
    expect(barScale(t, 0.1, i)).toBeCloseTo(Math.min(1, Math.max(0.1, b + 0.5 * a)), 12);
  });

  it.each([
    [undefined, 0],
    [null, 0],
    ['0.4', 0],
    [Number.NaN, 0],
    [0.4, 0.4],
  ])('payload %s is the level %s', (payload, level) => expect(levelFromPayload(payload)).toBe(level));
});

describe('platform and key names', () => {
  const linux = 'Linux x86_64 Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
  it.each([
    [linux, false, false, true],
    ['Linux x86_64 Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/156.0', false, false, true],
    ['Win32 Mozilla/5.0 (Windows NT 10.0; Win64; x64)', true, false, false],
    ['MacIntel Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', false, true, false],
  ])('%s', (ua, win, mac, nativeTitleBar) => {
    expect(isWindows(ua)).toBe(win);
    expect(isMacos(ua)).toBe(mac);
    expect(hasNativeTitleBar(ua)).toBe(nativeTitleBar);
  });

  it.each([
    ['Space', false, 'Espaço'],
    ['Right Win', false, 'Right Win'],
    ['Right Win', true, 'Right Cmd'],
    ['Alt', true, 'Option'],
    ['Left Alt', true, 'Left Option'],
    ['Right Ctrl', true, 'Right Ctrl'],
  ])('home key %s (mac %s) → %s', (name, mac, shown) => expect(homeKeyName(name, mac)).toBe(shown));
});

describe('whenIdle', () => {
  it('uses the timer fallback when the webview has no requestIdleCallback', () => {
    const setTimeout = vi.fn();
    const work = vi.fn();
    whenIdle(work, { setTimeout } as never);
    expect(setTimeout).toHaveBeenCalledWith(work, IDLE_FALLBACK_MS);
    expect(IDLE_FALLBACK_MS).toBe(800);
  });

  it('uses requestIdleCallback where it exists', () => {
    const ric = vi.fn((cb: () => void) => cb());
    const work = vi.fn();
    whenIdle(work, { requestIdleCallback: ric, setTimeout: vi.fn() } as never);
    expect(ric).toHaveBeenCalledTimes(1);
    expect(work).toHaveBeenCalledTimes(1);
  });
});
