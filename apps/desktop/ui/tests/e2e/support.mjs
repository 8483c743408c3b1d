// Test support: serves the built pages the way the shell does (same policy, fresh style
// nonce per page, script hashes, the same path fallbacks), drives Debian's Chromium with
// playwright-core, and stubs the native bridge (window.__VOXTERA__) with a recorder.
import { createServer } from 'node:http';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, readdirSync, statSync, mkdirSync } from 'node:fs';
import { join, relative, resolve, dirname, extname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const uiRoot = resolve(here, '..', '..');
export const dist = join(uiRoot, 'dist');
export const artifacts = join(uiRoot, 'test-results');
export const WORKER = 'https://worker.voxtera.app';
export const WEBSITE = 'https://voxtera.app';
const NONCE_PLACEHOLDER = '__VOXTERA_STYLE_NONCE__';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : [full];
  });
}

/** Loads dist/ into memory, keyed like the shell's asset table. */
function loadAssets() {
  const assets = new Map();
  for (const file of walk(dist)) assets.set('/' + relative(dist, file).split('\\').join('/'), readFileSync(file));
  return assets;
}

function lookup(assets, rawPath) {
  let path = decodeURIComponent(rawPath);
  if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
  if (path === '' || path === '/') path = '/index.html';
  for (const candidate of [path, `${path}.html`, `${path}/index.html`]) {
    if (assets.has(candidate)) return candidate;
  }
  return '/index.html';
}

export function policy(scriptHashes, nonce) {
  return [
    "default-src 'self'",
    `connect-src 'self' https://api.voxtera.app ${WORKER} ${WEBSITE} https://updates.voxtera.app ipc: http://ipc.localhost`,
    "img-src 'self' data: asset: http://asset.localhost",
    `style-src 'self' 'unsafe-inline' 'nonce-${nonce}'`,
    "font-src 'self' data:",
    `script-src 'self' ${scriptHashes.join(' ')}`,
  ].join('; ');
}

export async function startServer() {
  const assets = loadAssets();
  const scriptHashes = [...assets]
    .filter(([p]) => p.endsWith('.js'))
    .map(([, bytes]) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`);
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const path = lookup(assets, url.pathname);
    let body = assets.get(path);
    const headers = { 'content-type': TYPES[extname(path)] ?? 'application/octet-stream', 'cache-control': 'no-store' };
    if (path.endsWith('.html')) {
      const nonce = randomBytes(16).toString('base64');
      body = Buffer.from(body.toString('utf8').split(NONCE_PLACEHOLDER).join(nonce));
      headers['content-security-policy'] = policy(scriptHashes, nonce);
    }
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, scriptHashes, close: () => new Promise((ok) => server.close(ok)) };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.VOXTERA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Playwright gives every launch a fresh --user-data-dir of its own.
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export const baseSnapshot = () => ({
  micDevice: null,
  privacyMode: 'high',
  promptMode: 'fast',
  transcriptionEndpoint: WORKER,
  dictionaryTerms: [],
  isRecording: false,
  isProcessing: false,
  hotkeyMode: 'hold',
  hotkey: 'Right Ctrl',
  hasApiToken: false,
  showDictationIndicator: true,
  status: 'Pronto',
});

/** Default answers of the stubbed shell; a test overrides any of them. */
export function defaultHandlers() {
  return {
    get_onboarding_status: () => ({ isMacos: true, completed: true, accessibilityTrusted: true, microphoneGranted: true }),
    get_engine_snapshot: () => baseSnapshot(),
    get_settings_state: () => ({ snapshot: baseSnapshot(), microphones: ['Microfone embutido'], startWithWindows: false }),
    save_settings: ({ input }) => ({ snapshot: { ...baseSnapshot(), ...input }, microphones: [], startWithWindows: false }),
    get_account_status: () => ({ connected: false, email: null, name: null }),
    get_transcript_history: () => [],
    get_history_stats: () => null,
    get_history_problem: () => null,
    local_stt_model_ready: () => true,
    'framework:updater.check': () => null,
  };
}

/**
 * Opens a page with the stubbed bridge. `handlers` map a command to a function of its
 * arguments (return a value or a promise; throw a string to fail the call).
 */
export async function openPage(browser, origin, path, { handlers = {}, label = 'settings', init, clock, storage, userAgent } = {}) {
  const context = await browser.newContext({
    viewport: label === 'indicator' ? { width: 220, height: 64 } : { width: 1180, height: 760 },
    ...(userAgent ? { userAgent } : {}),
  });
  const page = await context.newPage();
  const calls = [];
  const table = { ...defaultHandlers(), ...handlers };
  const consoleErrors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => consoleErrors.push(`pageerror: ${err.message}`));
  await page.exposeBinding('__stubInvoke', async (_source, cmd, args) => {
    calls.push({ cmd, args });
    const handler = table[cmd];
    try {
      const value = handler ? await handler(args ?? {}) : null;
      return { ok: true, value: value === undefined ? null : value };
    } catch (err) {
      return { ok: false, error: typeof err === 'string' ? err : String(err?.message ?? err) };
    }
  });
  await page.addInitScript(
    ({ label, storage }) => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__violations.push(`${e.violatedDirective} blocked=${e.blockedURI} at ${e.sourceFile}:${e.lineNumber} sample=${e.sample}`);
      });
      if (storage) for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      const listeners = new Map();
      let nextId = 1;
      window.__VOXTERA__ = {
        windowLabel: label,
        invoke: (cmd, args = {}) => window.__stubInvoke(cmd, args).then((r) => (r.ok ? r.value : Promise.reject(r.error))),
        listen: async (event, handler) => {
          const id = nextId++;
          if (!listeners.has(event)) listeners.set(event, new Map());
          listeners.get(event).set(id, handler);
          window.__stubInvoke('framework:event.listen', { event });
          return () => listeners.get(event)?.delete(id);
        },
        __dispatch(name, json) {
          for (const handler of [...(listeners.get(name)?.values() ?? [])]) handler({ event: name, payload: JSON.parse(json) });
        },
        __listenerCount: (name) => listeners.get(name)?.size ?? 0,
      };
    },
    { label, storage },
  );
  if (clock) {
    // A paused clock: no timer fires unless the test moves time on.
    const start = new Date('2026-03-02T12:00:00Z').getTime();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  // after the clock, so that an init script can also take away what the clock installs
  if (init) await page.addInitScript(init);
  return { page, context, calls, consoleErrors, goto: () => page.goto(`${origin}${path}`) };
}

export async function emit(page, name, payload) {
  await page.evaluate(([n, p]) => window.__VOXTERA__.__dispatch(n, JSON.stringify(p ?? null)), [name, payload]);
}

export async function violations(page) {
  return page.evaluate(() => window.__violations);
}

export async function screenshot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

/** Routes the pairing service: `start` and `poll` give { status, body } or 'abort'. */
export async function routePairing(page, { start, poll }) {
  const seen = { start: [], poll: [] };
  const cors = {
    'access-control-allow-origin': '*',
    'access-control-allow-headers': 'content-type, accept',
    'access-control-allow-methods': 'POST, OPTIONS',
  };
  const handle = (kind, make) => async (route) => {
    const req = route.request();
    if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
    seen[kind].push({ body: req.postDataJSON(), headers: req.headers() });
    const reply = typeof make === 'function' ? make(seen[kind].length) : make;
    if (reply === 'abort') return route.abort('failed');
    return route.fulfill({
      status: reply.status ?? 200,
      headers: { ...cors, 'content-type': 'application/json' },
      body: reply.body === undefined ? '' : JSON.stringify(reply.body),
    });
  };
  await page.route(`${WORKER}/auth/device/start`, handle('start', start));
  await page.route(`${WORKER}/auth/device/poll`, handle('poll', poll ?? { body: { status: 'pending' } }));
  return seen;
}
