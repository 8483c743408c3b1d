import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, routePairing, screenshot, startServer, violations, WEBSITE, WORKER } from './support.mjs';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const button = (page) => page.getByTestId('account-button');
const errorLine = (page) => page.getByTestId('error-line');
const startAnswer = (fields = {}) => ({
  body: { deviceCode: 'dev-42', userCode: 'QX-19', verificationUrl: `${WEBSITE}/link?code=QX-19`, interval: 1, expiresIn: 600, ...fields },
});

async function pairingPage(handlers = {}, opts = {}) {
  const t = await openPage(browser, server.origin, '/index.html', { clock: true, handlers, ...opts });
  return t;
}

async function until(fn) {
  for (let i = 0; i < 500; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('condition not met');
}

// The page schedules its next pairing timer only once it has handled the previous answer, so
// the fake clock moves in small steps (letting the page run between them) until `fn` holds.
async function stepUntil(t, fn) {
  await until(async () => {
    if (await fn()) return true;
    await t.page.clock.runFor(250);
    return fn();
  });
}

describe('account pairing end to end', () => {
  it('success: polls until ready, hands the token to the shell and shows "Minha conta"', async () => {
    let connected = false;
    const t = await pairingPage({
      get_account_status: () => ({ connected, email: null, name: null }),
      save_settings: ({ input }) => {
        connected = input.apiToken === 'tok-secret';
        return { snapshot: null, microphones: [], startWithWindows: false };
      },
    });
    const seen = await routePairing(t.page, {
      start: startAnswer(),
      poll: (n) => (n < 2 ? { body: { status: 'pending' } } : { body: { status: 'ready', token: 'tok-secret' } }),
    });
    await t.goto();
    await button(t.page).getByText('Conectar-se').waitFor();
    await button(t.page).click();
    await button(t.page).getByText('Conectando…').waitFor();
    assert.equal(await button(t.page).isDisabled(), true);
    await screenshot(t.page, 'pairing-running');
    await until(() => t.calls.some((c) => c.cmd === 'open_external_url'));
    assert.deepEqual(t.calls.find((c) => c.cmd === 'open_external_url').args, { url: `${WEBSITE}/link?code=QX-19` });
    assert.deepEqual(seen.start[0].body, { deviceName: 'Desktop' });
    assert.equal(seen.start[0].headers['content-type'], 'application/json');
    assert.equal(seen.start[0].headers.accept, 'application/json');

    await stepUntil(t, () => seen.poll.length >= 1);
    await stepUntil(t, () => seen.poll.length >= 2);
    await button(t.page).getByText('Minha conta').waitFor();
    assert.deepEqual(seen.poll.map((p) => p.body), [{ deviceCode: 'dev-42' }, { deviceCode: 'dev-42' }]);
    assert.deepEqual(t.calls.find((c) => c.cmd === 'save_settings').args, { input: { apiToken: 'tok-secret' } });
    const stored = await t.page.evaluate(() => localStorage.getItem('voxtera.account'));
    assert.equal(stored, 'connected');
    assert.equal(stored.includes('tok'), false, 'the token is never kept in local storage');
    await screenshot(t.page, 'account-connected');
    assert.deepEqual(await violations(t.page), []);
    await t.context.close();
  });

  it('expiry: the code expires locally after expiresIn seconds of polling', async () => {
    const t = await pairingPage();
    const seen = await routePairing(t.page, { start: startAnswer({ expiresIn: 3, interval: 1 }) });
    await t.goto();
    await button(t.page).getByText('Conectar-se').waitFor();
    await button(t.page).click();
    await until(() => t.calls.some((c) => c.cmd === 'open_external_url'));
    const expired = () => t.page.getByText('Código expirado. Tente conectar de novo.').count().then((n) => n > 0);
    await stepUntil(t, () => seen.poll.length === 1);
    assert.equal(await expired(), false);
    // the second tick falls on the local expiry (3 s after polling began): no poll is sent
    await stepUntil(t, expired);
    await errorLine(t.page).getByText('Código expirado. Tente conectar de novo.').waitFor();
    await button(t.page).getByText('Conectar-se').waitFor();
    await t.page.clock.runFor(6000);
    assert.equal(seen.poll.length, 1);
    await screenshot(t.page, 'pairing-expired');
    await t.context.close();
  });

  it('denial: "expired" from the service ends the pairing at once', async () => {
    const t = await pairingPage();
    await routePairing(t.page, { start: startAnswer(), poll: { status: 410, body: { status: 'expired' } } });
    await t.goto();
    await button(t.page).click();
    await until(() => t.calls.some((c) => c.cmd === 'open_external_url'));
    const denied = errorLine(t.page).getByText('Sessão expirada. Clique em Conectar-se de novo.');
    await stepUntil(t, () => denied.count().then((n) => n > 0));
    await t.context.close();
  });

  it('network error: the start request fails and a quick retry is asked to wait', async () => {
    const t = await pairingPage();
    await routePairing(t.page, { start: 'abort' });
    await t.goto();
    await button(t.page).click();
    await errorLine(t.page).getByText('Não foi possível conectar ao servidor. Verifique a rede e tente de novo.').waitFor();
    await screenshot(t.page, 'pairing-network-error');
    await t.page.clock.runFor(3800);
    await button(t.page).click();
    await errorLine(t.page).getByText('Aguarde 5s para tentar conectar de novo.').waitFor();
    await t.context.close();
  });

  it('server error texts are shown as text, never as HTML', async () => {
    const t = await pairingPage();
    await routePairing(t.page, { start: { status: 500, body: { error: '<img src=x onerror="window.__pwned=1">falhou' } } });
    await t.goto();
    await button(t.page).click();
    await errorLine(t.page).getByText('<img src=x onerror="window.__pwned=1">falhou').waitFor();
    assert.equal(await t.page.evaluate(() => window.__pwned === 1 || document.querySelectorAll('aside img[src="x"]').length > 0), false);
    await t.context.close();
  });

  it('an HTTP 503 without a body names the status', async () => {
    const t = await pairingPage();
    await routePairing(t.page, { start: { status: 503 } });
    await t.goto();
    await button(t.page).click();
    await errorLine(t.page).getByText('Falha ao iniciar conexão (503)').waitFor();
    await t.context.close();
  });
});

describe('account and update button', () => {
  it('a stored "disconnected" shows "Conectar-se" before any command answers; nothing stored shows "Conta"', async () => {
    const never = () => new Promise(() => {});
    const hang = { get_onboarding_status: never, get_engine_snapshot: never, get_account_status: never };
    const a = await openPage(browser, server.origin, '/index.html', { handlers: hang, storage: { 'voxtera.account': 'disconnected' } });
    await a.goto();
    await button(a.page).getByText('Conectar-se').waitFor();
    await a.context.close();
    const b = await openPage(browser, server.origin, '/index.html', { handlers: hang });
    await b.goto();
    await button(b.page).getByText('Conta').waitFor();
    assert.equal(await button(b.page).isDisabled(), true);
    await screenshot(b.page, 'account-loading');
    await b.context.close();
  });

  it('"Minha conta" opens the account page, and a second press within 2.5 s opens nothing', async () => {
    const t = await openPage(browser, server.origin, '/index.html', {
      clock: true,
      storage: { 'voxtera.account': 'connected' },
      handlers: { get_account_status: () => ({ connected: true, email: 'a@b.c', name: 'Ana' }) },
    });
    await t.goto();
    await button(t.page).getByText('Minha conta').waitFor();
    await button(t.page).click();
    await t.page.clock.runFor(1000);
    await button(t.page).click();
    await until(() => t.calls.filter((c) => c.cmd === 'open_external_url').length >= 1);
    await t.page.clock.runFor(1600);
    await button(t.page).click();
    await until(() => t.calls.filter((c) => c.cmd === 'open_external_url').length === 2);
    for (const c of t.calls.filter((c) => c.cmd === 'open_external_url')) assert.deepEqual(c.args, { url: `${WEBSITE}/app` });
    await t.context.close();
  });

  it('a failed link opening shows the shell text in the error line', async () => {
    const t = await openPage(browser, server.origin, '/index.html', {
      storage: { 'voxtera.account': 'connected' },
      handlers: {
        get_account_status: () => ({ connected: true, email: null, name: null }),
        open_external_url: () => {
          throw 'URL is not allowed.';
        },
      },
    });
    await t.goto();
    await button(t.page).getByText('Minha conta').click();
    await errorLine(t.page).getByText('URL is not allowed.').waitFor();
    await t.context.close();
  });

  it('update states: "Atualizar", "Baixando {version}…", install error, then restart', async () => {
    let installs = 0;
    let release;
    const t = await openPage(browser, server.origin, '/index.html', {
      handlers: {
        'framework:updater.check': () => ({ version: '0.2.33', currentVersion: '0.2.32' }),
        'framework:updater.download_and_install': () => {
          installs += 1;
          if (installs === 1) return new Promise((_ok, fail) => (release = () => fail('signature verification failed')));
          return null;
        },
      },
    });
    await t.goto();
    await button(t.page).getByText('Atualizar').waitFor();
    await screenshot(t.page, 'update-pending');
    await button(t.page).click();
    await button(t.page).getByText('Baixando 0.2.33…').waitFor();
    assert.equal(await button(t.page).isDisabled(), true);
    await screenshot(t.page, 'update-downloading');
    release();
    await errorLine(t.page).getByText('signature verification failed').waitFor();
    await button(t.page).getByText('Atualizar').waitFor();
    await screenshot(t.page, 'update-error');
    await button(t.page).click();
    await until(() => t.calls.some((c) => c.cmd === 'framework:process.restart'));
    assert.equal(installs, 2);
    assert.equal(t.calls.some((c) => c.cmd === 'open_external_url'), false);
    await t.context.close();
  });

  it('with an update pending the error line keeps a pairing error but hides a link error', async () => {
    // the update check answers only after the failure is on the line
    let found;
    const late = () => new Promise((ok) => (found = ok));
    const p = await openPage(browser, server.origin, '/index.html', { handlers: { 'framework:updater.check': late } });
    await routePairing(p.page, { start: { status: 503 } });
    await p.goto();
    await button(p.page).getByText('Conectar-se').click();
    await errorLine(p.page).getByText('Falha ao iniciar conexão (503)').waitFor();
    found({ version: '0.2.33', currentVersion: '0.2.32' });
    await button(p.page).getByText('Atualizar').waitFor();
    assert.equal(await errorLine(p.page).textContent(), 'Falha ao iniciar conexão (503)');
    await p.context.close();

    const l = await openPage(browser, server.origin, '/index.html', {
      storage: { 'voxtera.account': 'connected' },
      handlers: {
        'framework:updater.check': late,
        get_account_status: () => ({ connected: true, email: null, name: null }),
        open_external_url: () => {
          throw 'URL is not allowed.';
        },
      },
    });
    await l.goto();
    await button(l.page).getByText('Minha conta').click();
    await errorLine(l.page).getByText('URL is not allowed.').waitFor();
    found({ version: '0.2.33', currentVersion: '0.2.32' });
    await button(l.page).getByText('Atualizar').waitFor();
    assert.equal(await errorLine(l.page).count(), 0);
    await l.context.close();
  });

  it('a failed update check is logged and leaves the account button', async () => {
    const t = await openPage(browser, server.origin, '/index.html', {
      handlers: {
        'framework:updater.check': () => {
          throw 'feed unreachable';
        },
      },
    });
    await t.goto();
    await button(t.page).getByText('Conectar-se').waitFor();
    await until(() => t.consoleErrors.some((e) => e.startsWith('[voxtera] update check')));
    await t.context.close();
  });
});

export { WORKER };
