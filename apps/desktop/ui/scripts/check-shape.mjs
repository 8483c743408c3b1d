// Fails the build unless dist/ holds exactly the 31 built-in assets the shell embeds:
// 2 pages, 16 scripts, 4 style sheets, 4 pictures and 5 font subsets, with the fixed
// names where they are fixed and content-hashed names under /assets/ elsewhere.
import { readdirSync, statSync, readFileSync } from 'node:fs';
import { join, relative, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = resolve(dirname(fileURLToPath(import.meta.url)), '..', process.argv[2] ?? 'dist');

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : ['/' + relative(dist, full).split('\\').join('/')];
  });
}

const files = walk(dist).sort();
const problems = [];
const expect = (cond, text) => cond || problems.push(text);

const kinds = { html: [], script: [], style: [], picture: [], font: [], other: [] };
for (const f of files) {
  if (f.endsWith('.html')) kinds.html.push(f);
  else if (f.endsWith('.js')) kinds.script.push(f);
  else if (f.endsWith('.css')) kinds.style.push(f);
  else if (/\.(png|svg|jpe?g)$/.test(f)) kinds.picture.push(f);
  else if (f.endsWith('.woff2')) kinds.font.push(f);
  else kinds.other.push(f);
}

expect(files.length === 31, `expected 31 assets, found ${files.length}`);
expect(kinds.html.join() === '/index.html,/indicator.html', `pages: ${kinds.html.join(', ')}`);
expect(kinds.script.length === 16, `expected 16 scripts, found ${kinds.script.length}: ${kinds.script.join(', ')}`);
expect(kinds.style.length === 4, `expected 4 style sheets, found ${kinds.style.length}: ${kinds.style.join(', ')}`);
expect(kinds.picture.length === 4, `expected 4 pictures, found ${kinds.picture.length}: ${kinds.picture.join(', ')}`);
expect(kinds.font.length === 5, `expected 5 font subsets, found ${kinds.font.length}: ${kinds.font.join(', ')}`);
expect(kinds.other.length === 0, `unexpected files: ${kinds.other.join(', ')}`);
expect(files.includes('/dictate-hero.png'), 'missing /dictate-hero.png');
for (const f of files) {
  if (f === '/index.html' || f === '/indicator.html' || f === '/dictate-hero.png') continue;
  expect(/^\/assets\/[^/]+-[A-Za-z0-9_-]{6,}\.[a-z0-9]+$/.test(f), `not a content-hashed /assets/ name: ${f}`);
}
for (const subset of ['latin', 'latin-ext', 'cyrillic', 'cyrillic-ext', 'vietnamese']) {
  expect(
    kinds.font.some((f) => new RegExp(`/inter-${subset}-wght-normal-`).test(f)),
    `missing font subset ${subset}`,
  );
}
expect(!kinds.script.some((f) => /polyfill/i.test(f)), 'a module-preload polyfill chunk was emitted');

const hero = files.includes('/dictate-hero.png') ? readFileSync(join(dist, 'dictate-hero.png')) : Buffer.alloc(0);
expect(hero[0] === 0xff && hero[1] === 0xd8, '/dictate-hero.png must hold JPEG data');

for (const page of kinds.html) {
  const html = readFileSync(join(dist, page), 'utf8');
  expect(!/<script(?![^>]*\bsrc=)[^>]*>/i.test(html), `${page} has an inline script`);
  expect((html.match(/<style\b/gi) ?? []).length === 1, `${page} must have exactly one inline style`);
  expect(/<style nonce="__VOXTERA_STYLE_NONCE__">/.test(html), `${page}: the inline style lost its nonce placeholder`);
  expect(!/\sstyle="/i.test(html), `${page} has a static style attribute`);
}

// The indicator window loads only its own script and sheet, the component runtime and the
// command/event bindings: nothing of the main page.
if (kinds.html.includes('/indicator.html')) {
  const html = readFileSync(join(dist, 'indicator.html'), 'utf8');
  const refs = [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]);
  // sorted by name without the hash: the hashes change with every build
  const names = refs.map((r) => r.replace(/^\/assets\//, '').replace(/-[A-Za-z0-9_-]{8}\.(js|css)$/, '.$1')).sort();
  expect(
    names.join() === 'indicator.css,indicator.js,runtime.js,shell-core.js',
    `indicator.html must load only indicator.js, indicator.css, runtime.js and shell-core.js; it loads ${names.join(', ')}`,
  );
}

if (problems.length) {
  console.error('[ui] build shape check failed:\n  ' + problems.join('\n  '));
  console.error('[ui] files:\n  ' + files.join('\n  '));
  process.exit(1);
}
console.log(`[ui] build shape ok: ${files.length} assets`);
