// The build's shape check itself: it must pass the real output and fail each way the
// output can drift. Needs a built dist/ (the test step builds first); skipped otherwise.
import { describe, expect, it } from 'vitest';
import { spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const root = resolve(__dirname, '..', '..');
const dist = join(root, 'dist');
const built = existsSync(join(dist, 'index.html'));

function check(mutate: (dir: string) => void) {
  const dir = mkdtempSync(join(tmpdir(), 'voxtera-shape-'));
  try {
    cpSync(dist, dir, { recursive: true });
    mutate(dir);
    return spawnSync(process.execPath, [join(root, 'scripts/check-shape.mjs'), dir], { encoding: 'utf8' });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
const first = (dir: string, re: RegExp) => readdirSync(join(dir, 'assets')).find((f) => re.test(f))!;

describe.skipIf(!built)('build shape check', () => {
  it('accepts the real build', () => {
    expect(check(() => {}).status).toBe(0);
  });

  it.each<[string, (dir: string) => void, RegExp]>([
    ['a missing script', (d) => rmSync(join(d, 'assets', first(d, /^label-.*\.js$/))), /expected 31 assets.*\n.*expected 16 scripts/],
    ['an extra chunk', (d) => writeFileSync(join(d, 'assets', 'extra-AbCdEf12.js'), ''), /expected 16 scripts, found 17/],
    ['a polyfill chunk', (d) => {
      rmSync(join(d, 'assets', first(d, /^label-.*\.js$/)));
      writeFileSync(join(d, 'assets', 'modulepreload-polyfill-AbCdEf12.js'), '');
    }, /polyfill/],
    ['a missing font subset', (d) => rmSync(join(d, 'assets', first(d, /^inter-vietnamese-/))), /missing font subset vietnamese/],
    ['a PNG hero', (d) => writeFileSync(join(d, 'dictate-hero.png'), Buffer.from([0x89, 0x50, 0x4e, 0x47])), /JPEG/],
    ['an inline script', (d) => {
      const p = join(d, 'index.html');
      writeFileSync(p, readFileSync(p, 'utf8').replace('</body>', '<script>1</script></body>'));
    }, /inline script/],
    ['a static style attribute', (d) => {
      const p = join(d, 'index.html');
      writeFileSync(p, readFileSync(p, 'utf8').replace('<div id="app">', '<div id="app" style="color:red">'));
    }, /static style attribute/],
    ['a lost nonce placeholder', (d) => {
      const p = join(d, 'indicator.html');
      writeFileSync(p, readFileSync(p, 'utf8').replace('__VOXTERA_STYLE_NONCE__', 'x'));
    }, /nonce placeholder/],
    ['the indicator loading the main script', (d) => {
      const p = join(d, 'indicator.html');
      const main = first(d, /^index-.*\.js$/);
      writeFileSync(p, readFileSync(p, 'utf8').replace('</head>', `<link rel="modulepreload" href="/assets/${main}"></head>`));
    }, /indicator.html must load only/],
  ])('rejects %s', (_label, mutate, message) => {
    const result = check(mutate);
    expect(result.status).toBe(1);
    expect(result.stderr).toMatch(message);
  });
});
