// Formatters of the home page.

/** Minutes as a short Portuguese duration: «0 s», «2,5 min», «1 h 5 min». */
export function formatMinutes(value: unknown): string {
  const m = typeof value === 'number' && Number.isFinite(value) ? value : 0;
  if (m < 1) {
    const s = Math.round(m * 60);
    return s <= 0 ? '0 s' : `${s} s`;
  }
  if (m < 60) {
    const w = Math.floor(m);
    if (m - w >= 0.25 && w < 10) return `${m.toFixed(1).replace('.', ',')} min`;
    return `${w} min`;
  }
  const h = Math.floor(m / 60);
  const r = Math.round(m % 60);
  return r === 0 ? `${h} h` : `${h} h ${r} min`;
}

/** A transcript's createdAt: Unix seconds shown as a pt-BR date, anything else as it is. */
export function formatCreatedAt(raw: unknown): string {
  const text = raw === null || raw === undefined ? '' : String(raw);
  if (text === '') return '—';
  const n = Number(text);
  if (Number.isFinite(n) && n > 1_000_000_000) {
    try {
      return new Intl.DateTimeFormat('pt-BR', {
        day: '2-digit',
        month: 'short',
        hour: '2-digit',
        minute: '2-digit',
      }).format(new Date(n * 1000));
    } catch {
      return text;
    }
  }
  return text;
}

/** Speed caption from the speed multiplier x. */
export function speedCaption(x: unknown): string {
  if (typeof x !== 'number' || !Number.isFinite(x) || x <= 0) return 'Dite um pouco para medir a velocidade.';
  if (x < 1.1) return 'Perto da velocidade de digitar';
  return `~${x.toFixed(1).replace('.', ',')}× mais rápido que digitar`;
}

/** Caption of the time-saved card from the minutes saved. */
export function timeSavedCaption(m: unknown): string {
  if (typeof m !== 'number' || !Number.isFinite(m) || m < 0.5) return 'Continue ditando para ver o ganho.';
  if (m < 5) return 'Já somando no dia a dia.';
  if (m < 20) return 'Bom começo — vai acumulando.';
  if (m < 45) return 'Já dá pra fazer um almoço!';
  if (m < 120) return 'Quase um filme curto de tempo.';
  return 'Horas a menos no teclado.';
}

export interface ChartPoint {
  x: number;
  y: number;
}

/** The six weekly values as shares of the largest one. */
export function chartValues(weekMinutes: unknown): number[] {
  const list = Array.isArray(weekMinutes) ? weekMinutes.map((v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)) : [];
  const last = list.slice(-6);
  while (last.length < 6) last.unshift(0);
  const max = Math.max(0, ...last);
  return last.map((v) => (max === 0 ? 0.08 : Math.max(0.06, v / max)));
}

export function chartPoints(values: number[]): ChartPoint[] {
  const n = values.length;
  return values.map((v, i) => ({ x: n === 1 ? 144 : 6 + (i / (n - 1)) * 276, y: 70 - v * 60 }));
}

/** A number in its shortest round-trip decimal form, never in exponent notation. */
export function plainNumber(v: number): string {
  if (v === 0) return '0';
  const text = String(v);
  const m = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(text);
  if (!m) return text;
  const [, sign, lead, rest = '', exp] = m;
  const digits = lead + rest;
  const point = 1 + Number(exp);
  if (point <= 0) return `${sign}0.${'0'.repeat(-point)}${digits}`;
  if (point >= digits.length) return `${sign}${digits}${'0'.repeat(point - digits.length)}`;
  return `${sign}${digits.slice(0, point)}.${digits.slice(point)}`;
}

const num = plainNumber;

/** Catmull-Rom curve through the points written as cubic Béziers. */
export function chartLinePath(points: ChartPoint[]): string {
  if (points.length < 2) return '';
  const at = (i: number) => points[Math.min(points.length - 1, Math.max(0, i))];
  const parts = ['M', num(points[0].x), num(points[0].y)];
  for (let i = 0; i < points.length - 1; i++) {
    const p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
    const c1 = { x: p1.x + (p2.x - p0.x) / 6, y: p1.y + (p2.y - p0.y) / 6 };
    const c2 = { x: p2.x - (p3.x - p1.x) / 6, y: p2.y - (p3.y - p1.y) / 6 };
    parts.push('C', num(c1.x), num(c1.y), num(c2.x), num(c2.y), num(p2.x), num(p2.y));
  }
  return parts.join(' ');
}

export function chartAreaPath(points: ChartPoint[]): string {
  const line = chartLinePath(points);
  if (!line) return '';
  const first = points[0], last = points[points.length - 1];
  return `${line} L ${num(last.x)} 80 L ${num(first.x)} 80 Z`;
}
