import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { emit, launchBrowser, openPage, screenshot, startServer, violations, baseSnapshot } from './support.mjs';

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

const cmds = (calls) => calls.map((c) => c.cmd);
// The page asks to be shown only once it has painted (bounded), so the call can come after
// what the test waited for: wait for it, within a limit.
async function shown(calls) {
  for (let i = 0; i < 250 && !cmds(calls).includes('framework:window.show'); i++) await new Promise((r) => setTimeout(r, 20));
  return cmds(calls).includes('framework:window.show');
}

describe('main page boot under the policy', () => {
  it('boots, shows the window and loads every asset without a policy violation', async () => {
    const requested = [];
    const t = await openPage(browser, server.origin, '/index.html', {
      handlers: {
        get_transcript_history: () => [
          { id: 1, text: 'Reunião às 15h com o time de produto', createdAt: '1700000000' },
          { id: 2, text: '<b>negrito</b><img src=x onerror="window.__pwned=1">', createdAt: 'abc' },
        ],
        get_history_stats: () => ({ timeSavedMinutes: 12.5, wordsPerMinute: 148.6, speedMultiplier: 2.04, recentTotalMinutes: 42, weekMinutes: [3, 0, 8, 12, 5, 20] }),
      },
    });
    t.page.on('request', (r) => requested.push(new URL(r.url()).pathname));
    await t.goto();
    await t.page.getByRole('button', { name: 'Conectar-se' }).waitFor();
    await t.page.getByText('Reunião às 15h com o time de produto').waitFor();
    await t.page.waitForFunction(() => document.fonts.status === 'loaded');
    await t.page.waitForFunction(() => [...document.images].every((img) => img.complete));

    assert.ok(await shown(t.calls));
    const order = cmds(t.calls);
    for (const name of ['get_onboarding_status', 'get_engine_snapshot', 'framework:window.show', 'get_account_status', 'framework:updater.check']) {
      assert.ok(order.includes(name), `${name} was called`);
    }
    assert.ok(order.indexOf('framework:window.show') > order.indexOf('get_onboarding_status'));
    assert.ok(order.indexOf('framework:window.show') > order.indexOf('get_engine_snapshot'));

    assert.equal(await t.page.title(), 'Voxtera');
    // the hero picture comes from the style sheet: its address, decoded as the page decodes it
    const hero = await t.page.evaluate(async () => {
      const shown = document.querySelector('[data-testid=hero-picture]');
      const url = shown ? /url\("?([^")]*)"?\)/.exec(getComputedStyle(shown).backgroundImage)?.[1] ?? '' : '';
      const picture = new Image();
      picture.src = url;
      await picture.decode().catch(() => {});
      return { path: url ? new URL(url).pathname : '', width: picture.naturalWidth, height: picture.naturalHeight };
    });
    assert.equal(hero.path, '/dictate-hero.png');
    const facts = await t.page.evaluate(() => ({
      styles: document.querySelectorAll('style').length,
      nonce: document.querySelector('style')?.nonce !== '',
      favicon: document.querySelector('link[rel="icon"]')?.getAttribute('href') ?? '',
      interLoaded: document.fonts.check('16px "Inter Variable"'),
      family: getComputedStyle(document.body).fontFamily,
      background: getComputedStyle(document.body).backgroundColor,
      pwned: window.__pwned === 1,
      injected: document.querySelectorAll('main img[src="x"]').length,
      html: document.documentElement.lang + ' ' + document.documentElement.className,
    }));
    assert.equal(facts.styles, 1, 'no <style> element is injected at run time');
    assert.ok(facts.nonce);
    assert.match(facts.favicon, /^\/assets\/icon-.*\.png$/);
    assert.equal(hero.width, 1920, 'the hero picture decodes although its name ends in .png');
    assert.equal(hero.height, 1072);
    assert.ok(facts.interLoaded);
    assert.match(facts.family, /Inter Variable/);
    assert.equal(facts.pwned, false);
    assert.equal(facts.injected, 0, 'a transcript is shown as text, never as HTML');
    assert.equal(facts.html, 'pt-BR dark', 'the interface language is declared');
    await t.page.getByText('<b>negrito</b><img src=x onerror="window.__pwned=1">').waitFor();

    assert.ok(requested.includes('/dictate-hero.png'));
    assert.ok(requested.some((p) => /\/assets\/inter-latin-wght-normal-/.test(p)));
    await screenshot(t.page, 'main-home');
    assert.deepEqual(await violations(t.page), []);
    assert.deepEqual(t.consoleErrors, []);
    await t.context.close();
  });

  it('reports a static style attribute as a violation (the detector works)', async () => {
    const t = await openPage(browser, server.origin, '/index.html');
    await t.goto();
    await t.page.getByRole('button', { name: 'Conectar-se' }).waitFor();
    await t.page.evaluate(() => {
      const div = document.createElement('div');
      div.innerHTML = '<span style="color: red">x</span>';
      document.body.append(div);
    });
    await t.page.waitForFunction(() => window.__violations.length > 0);
    assert.match((await violations(t.page))[0], /style-src/);
    await t.context.close();
  });

  it('preloads the styles and dictionary chunks 800 ms after boot when there is no requestIdleCallback', async () => {
    const requested = [];
    const t = await openPage(browser, server.origin, '/index.html', {
      clock: true,
      init: () => {
        delete window.requestIdleCallback;
        delete window.cancelIdleCallback;
      },
    });
    t.page.on('request', (r) => requested.push(new URL(r.url()).pathname));
    await t.goto();
    await t.page.getByRole('button', { name: 'Conectar-se' }).waitFor();
    const chunk = (name) => requested.some((p) => p.startsWith(`/assets/${name}-`));
    await t.page.waitForTimeout(300);
    await t.page.clock.runFor(700);
    assert.equal(chunk('StylesPage') || chunk('DictionaryPage'), false);
    await t.page.clock.runFor(200);
    await t.page.waitForFunction(() => true);
    for (let i = 0; i < 50 && !(chunk('StylesPage') && chunk('DictionaryPage')); i++) await new Promise((r) => setTimeout(r, 20));
    assert.ok(chunk('StylesPage') && chunk('DictionaryPage'), 'both chunks are requested after 800 ms');
    assert.equal(chunk('SettingsDialog') || chunk('Onboarding'), false);
    assert.deepEqual(await violations(t.page), []);
    await t.context.close();
  });

  it('shows the onboarding when it is not completed, and for ?onboarding without asking', async () => {
    const t = await openPage(browser, server.origin, '/index.html', {
      handlers: { get_onboarding_status: () => ({ isMacos: true, completed: false, accessibilityTrusted: false, microphoneGranted: false }) },
    });
    await t.goto();
    await t.page.getByRole('dialog', { name: 'Onboarding Voxtera' }).waitFor();
    await t.page.getByText('Modelo pronto').waitFor();
    await screenshot(t.page, 'onboarding');
    assert.deepEqual(await violations(t.page), []);
    await t.context.close();

    const q = await openPage(browser, server.origin, '/index.html?onboarding=1');
    await q.goto();
    await q.page.getByRole('dialog', { name: 'Onboarding Voxtera' }).waitFor();
    assert.equal(cmds(q.calls).includes('get_onboarding_status'), false);
    assert.ok(await shown(q.calls));
    await q.context.close();
  });

  it('a failed boot logs, keeps the overlay hidden and settles the account as disconnected', async () => {
    const t = await openPage(browser, server.origin, '/index.html', {
      handlers: {
        get_engine_snapshot: () => {
          throw 'Snapshot state was poisoned.';
        },
        get_account_status: () => new Promise(() => {}),
      },
    });
    await t.goto();
    await t.page.getByRole('button', { name: 'Conectar-se' }).waitFor();
    assert.ok(t.consoleErrors.some((e) => e.startsWith('[voxtera] boot status')));
    assert.equal(await t.page.getByRole('dialog', { name: 'Onboarding Voxtera' }).count(), 0);
    assert.ok(await shown(t.calls));
    await t.context.close();
  });

  it('navigates to the lazy pages and opens the settings dialog', async () => {
    const t = await openPage(browser, server.origin, '/index.html', {
      storage: { 'voxtera.account': 'connected' },
      handlers: {
        get_engine_snapshot: () => ({ ...baseSnapshot(), hasApiToken: true, dictionaryTerms: ['Voxtera', '<i>itálico</i>'] }),
        save_settings: ({ input }) => ({
          snapshot: { ...baseSnapshot(), hasApiToken: true, dictionaryTerms: ['Voxtera', '<i>itálico</i>'], ...input },
          microphones: [],
          startWithWindows: false,
        }),
        get_account_status: () => ({ connected: true, email: null, name: null }),
      },
    });
    await t.goto();
    await t.page.getByRole('button', { name: 'Estilos' }).click();
    await t.page.getByText('Estilos de saída', { exact: true }).first().waitFor();
    await t.page.getByText('Coloca o que você falou, sem reescrever.').waitFor();
    await screenshot(t.page, 'styles');
    // the headless select positions its list without any style element or attribute
    await t.page.getByRole('combobox', { name: 'Idioma de tradução' }).click();
    await t.page.getByRole('option', { name: 'espanhol' }).waitFor();
    await screenshot(t.page, 'styles-language-list');
    await t.page.getByRole('option', { name: 'espanhol' }).click();
    await t.page.getByRole('option', { name: 'espanhol' }).waitFor({ state: 'detached' });
    for (let i = 0; i < 50 && !t.calls.some((c) => c.cmd === 'save_settings'); i++) await t.page.waitForTimeout(20);
    assert.deepEqual(t.calls.find((c) => c.cmd === 'save_settings')?.args, { input: { promptMode: 'translate_es' } });
    await t.page.getByRole('button', { name: 'Dicionário' }).click();
    await t.page.getByText('<i>itálico</i>').waitFor();
    await screenshot(t.page, 'dictionary');
    await t.page.getByRole('button', { name: 'Configurações' }).click();
    await t.page.getByRole('dialog', { name: 'Configurações' }).waitFor();
    await t.page.getByText('Iniciar com o sistema').waitFor();
    await screenshot(t.page, 'settings-dialog');
    assert.equal(await t.page.evaluate(() => document.querySelectorAll('style').length), 1, 'no style element injected by the dialog or select');
    // on Linux the hint names Linux and its default key; no window controls of the page's own
    await t.page.getByRole('tab', { name: 'Atalhos' }).click();
    await t.page.getByText('Como e com qual tecla o ditado é ativado.').waitFor();
    assert.equal(
      (await t.page.getByText('No Linux, recomendamos a tecla').textContent()).replace(/\s+/g, ' '),
      'No Linux, recomendamos a tecla Right Ctrl (Ctrl direito).',
    );
    assert.equal(await t.page.getByText('No Windows').count(), 0);
    assert.equal(await t.page.getByRole('button', { name: 'Minimizar' }).count(), 0);
    assert.deepEqual(await violations(t.page), []);
    assert.deepEqual(t.consoleErrors, []);
    await t.context.close();
  });

  it('keeps the settings store current from app-state events', async () => {
    const t = await openPage(browser, server.origin, '/index.html');
    await t.goto();
    await t.page.getByRole('button', { name: 'Conectar-se' }).waitFor();
    await t.page.waitForFunction(() => window.__VOXTERA__.__listenerCount('app-state') > 0);
    await emit(t.page, 'app-state', { ...baseSnapshot(), hotkeyMode: 'toggle', hotkey: 'Ctrl + Space' });
    await t.page.getByText('Pressione').waitFor();
    await t.page.getByText('Espaço').waitFor();
    await t.page.getByText('O Voxtera liga na primeira pressão e encerra na próxima.', { exact: false }).waitFor();
    await t.context.close();
  });

  // The shortcut hints of the settings dialog and the onboarding, by platform (macOS: the Mac tests).
  const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0 Safari/537.36';
  const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
  const HINTS = [
    ['Windows', WINDOWS_UA, 'No Windows, recomendamos a tecla Right Ctrl (Ctrl direito).', 'No Windows, recomendamos Right Ctrl. Segure para ditar e solte para colar.'],
    ['Linux (WebKitGTK)', LINUX_UA, 'No Linux, recomendamos a tecla Right Ctrl (Ctrl direito).', 'No Linux, recomendamos Right Ctrl. Segure para ditar e solte para colar.'],
  ];
  for (const [platform, userAgent, settingsHint, onboardingHint] of HINTS) {
    it(`names ${platform} and its recommended key in the shortcut hints`, async () => {
      const t = await openPage(browser, server.origin, '/index.html', { userAgent });
      await t.goto();
      await t.page.getByRole('button', { name: 'Configurações' }).click();
      const dialog = t.page.getByRole('dialog', { name: 'Configurações' });
      await dialog.getByRole('tab', { name: 'Atalhos' }).click();
      const hint = dialog.getByText(settingsHint.slice(0, 12));
      assert.equal((await hint.textContent()).replace(/\s+/g, ' ').trim(), settingsHint);
      await dialog.getByRole('tab', { name: 'Geral' }).click();
      await dialog.getByRole('button', { name: 'Repetir onboarding' }).click();
      const overlay = t.page.getByRole('dialog', { name: 'Onboarding Voxtera' });
      await overlay.getByText('Modelo pronto').waitFor();
      await overlay.getByRole('button', { name: 'Continuar' }).click();
      await overlay.getByRole('button', { name: 'Founder' }).click();
      await overlay.getByRole('button', { name: 'Operações' }).click();
      await overlay.getByRole('button', { name: 'Continuar' }).click();
      await overlay.getByText('Teste o microfone').waitFor();
      await overlay.getByRole('button', { name: 'Continuar' }).click();
      await overlay.getByText('Atalho de ditado').waitFor();
      assert.equal((await overlay.getByText(onboardingHint.slice(0, 12)).textContent()).replace(/\s+/g, ' ').trim(), onboardingHint);
      await t.context.close();
    });
  }

  it('shows the window controls only on Windows and follows the maximized state', async () => {
    let maximized = false;
    const t = await openPage(browser, server.origin, '/index.html', {
      userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0 Safari/537.36',
      handlers: {
        'framework:window.is_maximized': () => maximized,
        'framework:window.toggle_maximize': () => {
          maximized = !maximized;
          return null;
        },
      },
    });
    await t.goto();
    await t.page.getByRole('button', { name: 'Maximizar' }).click();
    await t.page.waitForFunction(() => window.__VOXTERA__.__listenerCount('framework:window-resized') === 1);
    await emit(t.page, 'framework:window-resized', { width: 1200, height: 800 });
    await t.page.getByRole('button', { name: 'Restaurar' }).waitFor();
    await t.page.getByRole('button', { name: 'Minimizar' }).click();
    await t.page.getByRole('button', { name: 'Fechar' }).click();
    await screenshot(t.page, 'main-windows-controls');
    for (let i = 0; i < 50 && !t.calls.some((c) => c.cmd === 'framework:window.close'); i++) await t.page.waitForTimeout(20);
    const used = t.calls.map((c) => c.cmd).filter((c) => c.startsWith('framework:window.'));
    for (const op of ['framework:window.toggle_maximize', 'framework:window.minimize', 'framework:window.close']) assert.ok(used.includes(op), op);
    await t.context.close();
  });

  it('starts a window drag from the top bar but not from a button', async () => {
    // the page draws its own title-bar area where no native one stands above it (macOS)
    const t = await openPage(browser, server.origin, '/index.html', {
      userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15',
    });
    await t.goto();
    await t.page.getByRole('button', { name: 'Conectar-se' }).waitFor();
    const drags = () => t.calls.filter((c) => c.cmd === 'framework:window.start_dragging').length;
    await t.page.getByTestId('titlebar').click({ position: { x: 600, y: 20 } });
    for (let i = 0; i < 50 && drags() === 0; i++) await t.page.waitForTimeout(20);
    assert.equal(drags(), 1);
    await t.page.getByRole('button', { name: 'Estilos' }).click();
    await t.page.getByTestId('titlebar').click({ position: { x: 600, y: 20 }, button: 'right' });
    await t.page.waitForTimeout(100);
    assert.equal(drags(), 1);
    await t.context.close();
  });

  it('on Linux draws no title-bar area under the native header bar; the logo still drags', async () => {
    const t = await openPage(browser, server.origin, '/index.html');
    await t.goto();
    await t.page.getByRole('button', { name: 'Conectar-se' }).waitFor();
    assert.equal(await t.page.getByTestId('titlebar').count(), 0);
    const top = await t.page.evaluate(() => document.querySelector('main').getBoundingClientRect().top);
    assert.ok(top <= 12, `the content starts ${top} px below the top`);
    await t.page.getByRole('img', { name: 'Voxtera' }).click();
    for (let i = 0; i < 50 && !t.calls.some((c) => c.cmd === 'framework:window.start_dragging'); i++) await t.page.waitForTimeout(20);
    assert.equal(t.calls.filter((c) => c.cmd === 'framework:window.start_dragging').length, 1);
    await t.context.close();
  });
});
