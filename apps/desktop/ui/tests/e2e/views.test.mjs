// The views of the main window against the stubbed shell: styles and dictionary saves that
// race and fail, the settings dialog's hotkey capture and save, the onboarding walk-through
// and the home page reloading after a dictation.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { baseSnapshot, emit, launchBrowser, openPage, routePairing, screenshot, startServer, violations } from './support.mjs';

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

function deferred() {
  let resolve, reject;
  const promise = new Promise((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/** A save_settings stub whose answers the test gives one by one. */
function heldSaves() {
  const pending = [];
  const handler = ({ input }) => {
    const d = deferred();
    pending.push({ input, ...d });
    return d.promise;
  };
  return { pending, handler };
}

const payload = (snapshot, microphones = []) => ({ snapshot, microphones, startWithWindows: false });
const named = (calls, cmd) => calls.filter((c) => c.cmd === cmd);
const until = async (page, fn, what) => {
  for (let i = 0; i < 200; i++) {
    if (await fn()) return;
    await page.waitForTimeout(25);
  }
  assert.fail(`timed out waiting for ${what}`);
};

describe('styles page', () => {
  const connected = {
    storage: { 'voxtera.account': 'connected' },
    get_account_status: () => ({ connected: true, email: 'ana@example.com', name: 'Ana' }),
  };

  it('races: an older failure is dropped, the newest failure rolls back and shows the alert', async () => {
    const saves = heldSaves();
    const snap = { ...baseSnapshot(), hasApiToken: true };
    const t = await openPage(browser, server.origin, '/index.html', {
      storage: connected.storage,
      handlers: {
        get_account_status: connected.get_account_status,
        get_engine_snapshot: () => snap,
        get_settings_state: () => payload(snap, ['Mic']),
        save_settings: saves.handler,
      },
    });
    await t.goto();
    await t.page.getByRole('button', { name: 'Minha conta' }).waitFor();
    await t.page.getByRole('button', { name: 'Estilos' }).click();
    const radio = (name) => t.page.getByRole('radio', { name: new RegExp(`^${name}`) });
    await radio('Rápido').waitFor();
    assert.equal(await radio('Rápido').getAttribute('aria-checked'), 'true');

    await radio('Formal').click();
    await radio('Casual').click();
    await until(t.page, () => saves.pending.length === 2, 'two saves');
    assert.deepEqual(
      saves.pending.map((s) => s.input),
      [{ promptMode: 'formal' }, { promptMode: 'casual' }],
    );
    saves.pending[0].reject('Conecte-se para usar estilos com IA.');
    await t.page.waitForTimeout(100);
    assert.equal(await radio('Casual').getAttribute('aria-checked'), 'true', 'the superseded failure is ignored');
    assert.equal(await t.page.getByText('Conecte-se para usar estilos com IA.').count(), 0);
    saves.pending[1].resolve(payload({ ...snap, promptMode: 'casual' }));
    await t.page.waitForTimeout(50);

    // a failing save of a translation style made from another one puts the earlier language back
    await t.page.getByRole('combobox', { name: 'Idioma de tradução' }).click();
    await t.page.getByRole('option', { name: 'espanhol' }).click();
    await until(t.page, () => saves.pending.length === 3, 'the Spanish save');
    assert.deepEqual(saves.pending[2].input, { promptMode: 'translate_es' });
    saves.pending[2].resolve(payload({ ...snap, promptMode: 'translate_es' }));
    await until(t.page, async () => (await radio('Traduzir').getAttribute('aria-checked')) === 'true', 'translation selected');
    await t.page.getByRole('combobox', { name: 'Idioma de tradução' }).click();
    await t.page.getByRole('option', { name: 'francês' }).click();
    await until(t.page, () => saves.pending.length === 4, 'the French save');
    await t.page.getByRole('combobox', { name: 'Idioma de tradução' }).getByText('francês').waitFor();
    saves.pending[3].reject('O serviço recusou o estilo.');
    await t.page.getByText('O serviço recusou o estilo.').waitFor();
    await t.page.getByRole('combobox', { name: 'Idioma de tradução' }).getByText('espanhol').waitFor();
    assert.equal(await radio('Traduzir').getAttribute('aria-checked'), 'true');
    await t.page.getByText('Erro', { exact: true }).waitFor();
    await screenshot(t.page, 'styles-save-failed');
    assert.deepEqual(await violations(t.page), []);
    assert.deepEqual(t.consoleErrors, []);
    await t.context.close();
  });

  it('picking the language the selector already shows chooses the translation style', async () => {
    const snap = { ...baseSnapshot(), hasApiToken: true };
    const t = await openPage(browser, server.origin, '/index.html', {
      storage: connected.storage,
      handlers: {
        get_account_status: connected.get_account_status,
        get_engine_snapshot: () => snap,
        get_settings_state: () => payload(snap),
        save_settings: ({ input }) => payload({ ...snap, ...input }),
      },
    });
    await t.goto();
    await t.page.getByRole('button', { name: 'Minha conta' }).waitFor();
    await t.page.getByRole('button', { name: 'Estilos' }).click();
    const selector = t.page.getByRole('combobox', { name: 'Idioma de tradução' });
    await selector.getByText('inglês').waitFor();
    await selector.click();
    await t.page.getByRole('option', { name: 'inglês' }).click();
    await until(t.page, () => named(t.calls, 'save_settings').length === 1, 'the save');
    assert.deepEqual(named(t.calls, 'save_settings')[0].args.input, { promptMode: 'translate_en' });
    const translate = t.page.getByRole('radio', { name: /^Traduzir/ });
    await until(t.page, async () => (await translate.getAttribute('aria-checked')) === 'true', 'translation selected');
    await selector.getByText('inglês').waitFor();
    await t.context.close();
  });

  it('without an account, "Formal" starts the pairing and saves nothing; "Rápido" stays selected', async () => {
    const t = await openPage(browser, server.origin, '/index.html', { storage: { 'voxtera.account': 'disconnected' } });
    const seen = await routePairing(t.page, { start: { body: { deviceCode: 'd', userCode: 'ABCD-EFGH', interval: 5, expiresIn: 600 } } });
    await t.goto();
    await t.page.getByRole('button', { name: 'Estilos' }).click();
    const formal = t.page.getByRole('radio', { name: /^Formal/ });
    await formal.waitFor();
    assert.equal(await formal.getAttribute('aria-disabled'), 'true');
    await screenshot(t.page, 'styles-locked');
    await formal.click({ force: true }); // marked disabled for assistive technology, still pressable
    await until(t.page, () => seen.start.length === 1, 'the pairing start');
    assert.equal(await t.page.getByRole('radio', { name: /^Rápido/ }).getAttribute('aria-checked'), 'true');
    assert.equal(named(t.calls, 'save_settings').length, 0);
    await t.context.close();
  });
});

describe('dictionary page', () => {
  it('normalises, refuses duplicates, keeps only the latest answer and rolls back a failure', async () => {
    const saves = heldSaves();
    const snap = { ...baseSnapshot(), dictionaryTerms: ['Voxtera'] };
    const t = await openPage(browser, server.origin, '/index.html', {
      handlers: { get_engine_snapshot: () => snap, get_settings_state: () => payload(snap), save_settings: saves.handler },
    });
    await t.goto();
    await t.page.getByRole('button', { name: 'Dicionário' }).click();
    await t.page.getByText('Voxtera', { exact: true }).waitFor();
    const terms = () => t.page.getByTestId('term').allTextContents();
    const dialog = t.page.getByRole('dialog', { name: 'Adicionar palavra' });
    const sent = (n) => until(t.page, () => saves.pending.length >= n, `save ${n}`);

    await t.page.getByRole('button', { name: 'Adicionar', exact: true }).click();
    await dialog.getByLabel('Palavra').fill(' Rio   Doce ');
    await dialog.getByRole('button', { name: 'Adicionar' }).click();
    await dialog.waitFor({ state: 'detached' });
    await sent(1);
    assert.deepEqual(saves.pending[0].input, { dictionaryTerms: ['Voxtera', 'Rio Doce'] });
    assert.deepEqual(await terms(), ['Voxtera', 'Rio Doce'], 'shown at once');
    saves.pending[0].resolve(payload({ ...snap, dictionaryTerms: ['Voxtera', 'Rio Doce'] }));

    await t.page.getByRole('button', { name: 'Adicionar', exact: true }).click();
    await dialog.getByLabel('Palavra').fill('rio doce');
    await dialog.getByRole('button', { name: 'Adicionar' }).click();
    await dialog.getByText('Esta palavra já está no dicionário.').waitFor();
    await screenshot(t.page, 'dictionary-duplicate');
    await dialog.getByRole('button', { name: 'Cancelar' }).click();
    await dialog.waitFor({ state: 'detached' });

    // editing to another case of itself is allowed
    await t.page.getByText('Rio Doce').hover();
    await t.page.getByRole('button', { name: 'Editar palavra' }).nth(1).click();
    const edit = t.page.getByRole('dialog', { name: 'Editar palavra' });
    assert.equal(await edit.getByLabel('Palavra').inputValue(), 'Rio Doce');
    await edit.getByLabel('Palavra').fill('RIO DOCE');
    await edit.getByRole('button', { name: 'Salvar' }).click();
    await edit.waitFor({ state: 'detached' });
    await sent(2);
    assert.deepEqual(saves.pending[1].input, { dictionaryTerms: ['Voxtera', 'RIO DOCE'] });
    saves.pending[1].resolve(payload({ ...snap, dictionaryTerms: ['Voxtera', 'RIO DOCE'] }));
    await t.page.getByText('RIO DOCE').waitFor();

    // an add still being saved when a removal is sent: only the removal's answer counts
    await t.page.getByRole('button', { name: 'Adicionar', exact: true }).click();
    await dialog.getByLabel('Palavra').fill('Tolvanheim');
    await dialog.getByRole('button', { name: 'Adicionar' }).click();
    await dialog.waitFor({ state: 'detached' });
    await t.page.getByText('Voxtera', { exact: true }).hover();
    await t.page.getByRole('button', { name: 'Remover palavra' }).first().click();
    await sent(4);
    assert.deepEqual(saves.pending[3].input, { dictionaryTerms: ['RIO DOCE', 'Tolvanheim'] });
    saves.pending[3].resolve(payload({ ...snap, dictionaryTerms: ['RIO DOCE', 'Tolvanheim'] }));
    await t.page.waitForTimeout(50);
    saves.pending[2].resolve(payload({ ...snap, dictionaryTerms: ['Voxtera', 'RIO DOCE', 'Tolvanheim', 'stale'] }));
    await t.page.waitForTimeout(100);
    assert.deepEqual(await terms(), ['RIO DOCE', 'Tolvanheim']);

    // a failed removal puts the list back and shows the shell's text
    await t.page.getByText('Tolvanheim').hover();
    await t.page.getByRole('button', { name: 'Remover palavra' }).nth(1).click();
    assert.deepEqual(await terms(), ['RIO DOCE']);
    await sent(5);
    saves.pending[4].reject('failed to write config: disco cheio');
    await t.page.getByText('failed to write config: disco cheio').waitFor();
    assert.deepEqual(await terms(), ['RIO DOCE', 'Tolvanheim']);
    await screenshot(t.page, 'dictionary-save-failed');

    // a store change while the dialog is open leaves the list behind it alone
    await t.page.getByRole('button', { name: 'Adicionar', exact: true }).click();
    await emit(t.page, 'app-state', { ...snap, dictionaryTerms: ['outra'] });
    await t.page.waitForTimeout(50);
    assert.deepEqual(await terms(), ['RIO DOCE', 'Tolvanheim']);
    assert.deepEqual(await violations(t.page), []);
    assert.deepEqual(t.consoleErrors, []);
    await t.context.close();
  });

  it('editing replaces every term that equals the edited one in any case', async () => {
    // the shell folds only ASCII case, so "Élan" and "élan" can both be stored
    const saves = heldSaves();
    const snap = { ...baseSnapshot(), dictionaryTerms: ['Élan', 'Voxtera', 'élan'] };
    const t = await openPage(browser, server.origin, '/index.html', {
      handlers: { get_engine_snapshot: () => snap, get_settings_state: () => payload(snap), save_settings: saves.handler },
    });
    await t.goto();
    await t.page.getByRole('button', { name: 'Dicionário' }).click();
    await t.page.getByText('Élan', { exact: true }).hover();
    await t.page.getByRole('button', { name: 'Editar palavra' }).first().click();
    const edit = t.page.getByRole('dialog', { name: 'Editar palavra' });
    await edit.getByLabel('Palavra').fill('Elan Vital');
    await edit.getByRole('button', { name: 'Salvar' }).click();
    await edit.waitFor({ state: 'detached' });
    await until(t.page, () => saves.pending.length === 1, 'the save');
    assert.deepEqual(saves.pending[0].input, { dictionaryTerms: ['Elan Vital', 'Voxtera', 'Elan Vital'] });
    saves.pending[0].resolve(payload({ ...snap, dictionaryTerms: ['Elan Vital', 'Voxtera'] }));
    await until(t.page, async () => (await t.page.getByTestId('term').allTextContents()).join('|') === 'Elan Vital|Voxtera', 'the answer');
    await t.context.close();
  });

  it('shows the empty panel without terms', async () => {
    const t = await openPage(browser, server.origin, '/index.html');
    await t.goto();
    await t.page.getByRole('button', { name: 'Dicionário' }).click();
    await t.page.getByText('Nenhuma palavra ainda').waitFor();
    await t.page.getByRole('button', { name: 'Adicionar palavra' }).waitFor();
    await screenshot(t.page, 'dictionary-empty');
    await t.context.close();
  });
});

describe('settings dialog', () => {
  async function openDialog(handlers = {}) {
    const t = await openPage(browser, server.origin, '/index.html', {
      handlers: {
        get_settings_state: () => payload({ ...baseSnapshot(), micDevice: 'USB Mic' }, ['Microfone embutido', 'USB Mic']),
        ...handlers,
      },
    });
    await t.goto();
    await t.page.getByRole('button', { name: 'Configurações' }).click();
    const dialog = t.page.getByRole('dialog', { name: 'Configurações' });
    await dialog.getByText('Iniciar com o sistema').waitFor();
    await dialog.getByRole('tab', { name: 'Atalhos' }).click();
    return { t, dialog, hotkey: dialog.getByTestId('hotkey-button') };
  }
  const paused = (calls) => named(calls, 'set_dictation_hotkeys_paused').map((c) => c.args.paused);

  it('says where the hotkey comes from on a desktop that binds it itself, and nothing more on X11', async () => {
    const hint = 'Nesta área de trabalho a tecla escolhida aqui só é vista com um app X11 em foco.';
    for (const [status, shown] of [
      [{ isMacos: false, completed: true, accessibilityTrusted: true, microphoneGranted: false, hotkeyHint: hint }, hint],
      [{ isMacos: false, completed: true, accessibilityTrusted: true, microphoneGranted: false }, null],
      [{ isMacos: false, completed: true, accessibilityTrusted: true, microphoneGranted: false, hotkeyHint: 7 }, null],
    ]) {
      const { t, dialog } = await openDialog({ get_onboarding_status: () => status });
      await dialog.getByText('No Linux, recomendamos a tecla').waitFor();
      const shownHint = dialog.getByTestId('hotkey-desktop-hint');
      if (shown === null) {
        assert.equal(await shownHint.count(), 0);
      } else {
        assert.equal((await shownHint.textContent()).trim(), shown);
        // A screen reader reads it with the shortcut's button.
        assert.equal(await dialog.getByTestId('hotkey-button').getAttribute('aria-describedby'), 'hotkey-desktop-hint');
        await screenshot(t.page, 'settings-hotkey-desktop-hint');
      }
      assert.deepEqual(await violations(t.page), []);
      await t.context.close();
    }
  });

  it('captures combinations, refuses what it cannot use, and Escape does not close the dialog', async () => {
    const { t, dialog, hotkey } = await openDialog();
    assert.equal(await hotkey.textContent(), 'Right Ctrl');

    await hotkey.click();
    await dialog.getByText('Pressione as teclas…').waitFor();
    await until(t.page, () => paused(t.calls).length === 1, 'the hotkeys paused');
    assert.deepEqual(paused(t.calls), [true]);
    await t.page.keyboard.down('ShiftLeft');
    await t.page.keyboard.down('ControlRight');
    await t.page.keyboard.down('KeyA');
    assert.equal(await hotkey.textContent(), 'Ctrl + Shift + A');
    await screenshot(t.page, 'settings-capturing');
    await t.page.keyboard.up('KeyA');
    await t.page.keyboard.up('ShiftLeft');
    await t.page.keyboard.up('ControlRight');
    await until(t.page, () => paused(t.calls).length === 2, 'the hotkeys resumed');
    assert.deepEqual(paused(t.calls), [true, false]);
    assert.equal(await hotkey.textContent(), 'Ctrl + Shift + A');

    // two main keys: the error, and the previous hotkey stays
    await hotkey.click();
    await t.page.keyboard.down('KeyA');
    await t.page.keyboard.down('KeyB');
    await t.page.keyboard.up('KeyA');
    await t.page.keyboard.up('KeyB');
    await dialog.getByText('Use uma tecla principal com modificadores, ou só uma tecla única.').waitFor();
    assert.equal(await hotkey.textContent(), 'Ctrl + Shift + A');

    // a key without a name: the error, and the capture goes on
    await hotkey.click();
    assert.equal(await dialog.getByText('Use uma tecla principal').count(), 0, 'a new capture clears the error');
    await t.page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { code: 'Fn', key: 'Fn', bubbles: true })));
    await dialog.getByText('Essa tecla ainda não pode ser usada como atalho.').waitFor();
    assert.equal(await hotkey.textContent(), 'Pressione as teclas…');
    await screenshot(t.page, 'settings-unusable-key');
    // Escape is captured, not a close request
    await t.page.keyboard.press('Escape');
    assert.equal(await hotkey.textContent(), 'Esc');
    assert.equal(await dialog.isVisible(), true);

    // Right Alt alone keeps its side
    await hotkey.click();
    await t.page.keyboard.down('AltRight');
    await t.page.keyboard.up('AltRight');
    assert.equal(await hotkey.textContent(), 'Right Alt');

    // losing the window focus cancels a capture and resumes the hotkeys
    await hotkey.click();
    await t.page.keyboard.down('KeyQ');
    await t.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.equal(await hotkey.textContent(), 'Right Alt');
    await t.page.keyboard.up('KeyQ');
    await until(t.page, () => paused(t.calls).at(-1) === false, 'the hotkeys resumed after the focus loss');

    // a snapshot during a capture does not move the edited hotkey
    await hotkey.click();
    await emit(t.page, 'app-state', { ...baseSnapshot(), hotkey: 'F9' });
    await t.page.keyboard.press('F8');
    assert.equal(await hotkey.textContent(), 'F8');

    // "Cancelar" during a capture closes without saving and resumes the hotkeys
    await hotkey.click();
    await until(t.page, () => paused(t.calls).at(-1) === true, 'the hotkeys paused');
    const before = paused(t.calls).length;
    await dialog.getByRole('button', { name: 'Cancelar' }).click();
    await dialog.waitFor({ state: 'detached' });
    await until(t.page, () => paused(t.calls).length === before + 1, 'the hotkeys resumed on close');
    assert.equal(paused(t.calls).at(-1), false);
    assert.equal(named(t.calls, 'save_settings').length, 0);
    assert.deepEqual(await violations(t.page), []);
    assert.deepEqual(t.consoleErrors, []);
    await t.context.close();
  });

  it('saves the exact payload; a refused hotkey keeps the dialog open with the error', async () => {
    let refuse = true;
    const { t, dialog, hotkey } = await openDialog({
      save_settings: ({ input }) => {
        if (refuse) throw 'Unsupported hotkey key: Num 5';
        return payload({ ...baseSnapshot(), ...input }, ['Microfone embutido', 'USB Mic']);
      },
    });
    await dialog.getByRole('combobox', { name: 'Modo do atalho' }).click();
    await t.page.getByRole('option', { name: 'Alternar' }).click();
    await hotkey.click();
    await t.page.keyboard.press('Numpad5');
    assert.equal(await hotkey.textContent(), 'Num 5');
    await dialog.getByRole('tab', { name: 'Geral' }).click();
    await dialog.getByRole('switch', { name: 'Indicador de ditação' }).click();
    await dialog.getByRole('switch', { name: 'Iniciar com o sistema' }).click();
    await dialog.getByRole('tab', { name: 'Áudio' }).click();
    assert.equal(await dialog.getByRole('combobox', { name: 'Dispositivo de entrada' }).textContent().then((s) => s.trim()), 'USB Mic');
    await dialog.getByRole('button', { name: 'Salvar alterações' }).click();
    await dialog.getByText('Unsupported hotkey key: Num 5').waitFor();
    await screenshot(t.page, 'settings-save-refused');
    const sent = named(t.calls, 'save_settings')[0].args.input;
    assert.deepEqual(sent, { micDevice: 'USB Mic', hotkeyMode: 'toggle', hotkey: 'Num 5', showDictationIndicator: false, startWithWindows: true });

    refuse = false;
    await dialog.getByRole('tab', { name: 'Atalhos' }).click();
    await hotkey.click();
    await t.page.keyboard.press('F8');
    await dialog.getByRole('tab', { name: 'Áudio' }).click();
    await dialog.getByRole('combobox', { name: 'Dispositivo de entrada' }).click();
    await t.page.getByRole('option', { name: 'Padrão do Sistema' }).click();
    await dialog.getByRole('button', { name: 'Salvar alterações' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(named(t.calls, 'save_settings')[1].args.input, {
      micDevice: null,
      hotkeyMode: 'toggle',
      hotkey: 'F8',
      showDictationIndicator: false,
      startWithWindows: true,
    });
    assert.deepEqual(t.consoleErrors, []);
    await t.context.close();
  });

  it('a stored microphone missing from the list shows the default but is sent unchanged', async () => {
    const { t, dialog } = await openDialog({
      get_settings_state: () => payload({ ...baseSnapshot(), micDevice: 'Old Mic' }, ['Microfone embutido']),
      save_settings: ({ input }) => payload({ ...baseSnapshot(), ...input }, ['Microfone embutido']),
    });
    await dialog.getByRole('tab', { name: 'Áudio' }).click();
    const select = dialog.getByRole('combobox', { name: 'Dispositivo de entrada' });
    assert.equal((await select.textContent()).trim(), 'Padrão do Sistema');
    await dialog.getByRole('tab', { name: 'Geral' }).click();
    await dialog.getByRole('button', { name: 'Salvar alterações' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(named(t.calls, 'save_settings')[0].args.input.micDevice, 'Old Mic');
    await t.context.close();
  });

  it('disconnecting the account sends the empty token and the fast style', async () => {
    const { t, dialog } = await openDialog({
      get_settings_state: () => payload({ ...baseSnapshot(), hasApiToken: true }, ['Mic']),
    });
    await dialog.getByRole('tab', { name: 'Conta' }).click();
    await dialog.getByText('Conta conectada').waitFor();
    await dialog.getByRole('button', { name: 'Desconectar conta' }).click();
    await dialog.getByText('Conta desconectada neste computador.').waitFor();
    await dialog.getByText('Nenhuma conta conectada').waitFor();
    assert.deepEqual(named(t.calls, 'save_settings')[0].args.input, { apiToken: '', promptMode: 'fast' });
    await screenshot(t.page, 'settings-disconnected');
    await t.context.close();
  });
});

describe('onboarding', () => {
  it('walks through every step: failed download and retry, questionnaire, meter, shortcut, practice, finish', async () => {
    let prepares = 0;
    const t = await openPage(browser, server.origin, '/index.html?onboarding', {
      handlers: {
        get_settings_state: () => payload(baseSnapshot(), ['Microfone embutido', 'USB Mic']),
        local_stt_model_ready: () => false,
        prepare_local_stt_model: () => {
          prepares += 1;
          if (prepares === 1) throw 'Falha ao baixar o modelo: HTTP 503';
          return null;
        },
        get_mic_meter_level: () => 0.3,
        save_settings: ({ input }) => {
          if (input.hotkey === 'fn') throw 'Unsupported hotkey key: fn';
          return payload({ ...baseSnapshot(), ...input });
        },
        get_transcript_history: () => [{ id: 9, text: '  Olá, mundo.  ', createdAt: '1700000000' }],
      },
    });
    await t.goto();
    const overlay = t.page.getByRole('dialog', { name: 'Onboarding Voxtera' });
    await overlay.getByText('Falha ao baixar o modelo: HTTP 503').waitFor();
    assert.equal(await overlay.getByRole('button', { name: 'Continuar', exact: true }).count(), 0);
    await screenshot(t.page, 'onboarding-model-failed');
    await overlay.getByRole('button', { name: 'Tentar de novo' }).click();
    await overlay.getByText('Modelo pronto').waitFor();
    await screenshot(t.page, 'onboarding-model-ready');
    await overlay.getByRole('button', { name: 'Continuar' }).click();

    // questionnaire: another area clears the role
    await overlay.getByText('Conte um pouco sobre você').waitFor();
    await overlay.getByRole('button', { name: 'Saúde' }).click();
    await overlay.getByText('Qual é o seu papel em saúde?').waitFor();
    await overlay.getByRole('button', { name: 'Terapeuta' }).click();
    await overlay.getByRole('button', { name: 'Continuar' }).waitFor();
    await overlay.getByRole('button', { name: 'Educação' }).click();
    assert.equal(await overlay.getByRole('button', { name: 'Continuar' }).count(), 0);
    await overlay.getByRole('button', { name: 'Conteúdo / instructional' }).click();
    await screenshot(t.page, 'onboarding-about');
    await overlay.getByRole('button', { name: 'Continuar' }).click();

    // Linux has no permission step: the microphone test comes next
    await overlay.getByText('Teste o microfone').waitFor();
    assert.equal(await overlay.getByText('Permissões').count(), 0);
    await until(t.page, () => named(t.calls, 'start_mic_meter').length === 1, 'the meter start');
    assert.deepEqual(named(t.calls, 'start_mic_meter')[0].args, { deviceName: null });
    await until(t.page, () => named(t.calls, 'get_mic_meter_level').length >= 2, 'two polls');
    await until(
      t.page,
      async () => Math.max(...(await t.page.$$eval('.voxtera-onboarding-bar', (bars) => bars.map((b) => b.getBoundingClientRect().height)))) > 40,
      'the bars to rise',
    );
    await until(t.page, () => named(t.calls, 'save_settings').length === 1, 'the save 350 ms after showing the step');
    await screenshot(t.page, 'onboarding-mic');

    // three quick changes: three meter restarts and one save
    const starts = named(t.calls, 'start_mic_meter').length;
    // the three changes are made from inside the page so that they surely fall within 350 ms
    await t.page.evaluate(async (names) => {
      const settle = () => new Promise((ok) => setTimeout(ok, 0));
      for (const name of names) {
        document.querySelector('.voxtera-onboarding-mic').click();
        await settle();
        [...document.querySelectorAll('.voxtera-onboarding-miclist [role="option"]')].find((b) => b.textContent.trim() === name).click();
        await settle();
      }
    }, ['USB Mic', 'Microfone embutido', 'USB Mic']);
    await until(t.page, () => named(t.calls, 'save_settings').length === 2, 'the save after the last change');
    await t.page.waitForTimeout(500);
    assert.equal(named(t.calls, 'save_settings').length, 2);
    assert.equal(named(t.calls, 'start_mic_meter').length, starts + 3);
    assert.deepEqual(named(t.calls, 'save_settings')[1].args.input, { micDevice: 'USB Mic', promptMode: 'fast', hotkey: 'Right Ctrl' });
    await overlay.getByRole('button', { name: 'Continuar' }).click();

    // shortcut: the Linux hint; hotkeys paused on entry; preview lights the held key
    await overlay.getByText('Atalho de ditado').waitFor();
    assert.equal(
      (await overlay.getByText('No Linux, recomendamos').textContent()).replace(/\s+/g, ' ').trim(),
      'No Linux, recomendamos Right Ctrl. Segure para ditar e solte para colar.',
    );
    await until(t.page, () => named(t.calls, 'stop_mic_meter').length > 0 && named(t.calls, 'set_dictation_hotkeys_paused').at(-1)?.args.paused === true, 'paused');
    const chips = overlay.getByTestId('hotkey-chips');
    await t.page.keyboard.down('ControlRight');
    assert.equal(await chips.locator('kbd.voxtera-onboarding-chip-lit').count(), 1);
    await t.page.keyboard.up('ControlRight');
    assert.equal(await chips.locator('kbd.voxtera-onboarding-chip-lit').count(), 0);

    // the fn key is named here; its save fails with the grammar's text
    await overlay.getByRole('button', { name: 'Trocar atalho' }).click();
    await overlay.getByText('Pressione a tecla ou o combo…').waitFor();
    await overlay.getByRole('button', { name: 'Aguardando teclas…' }).waitFor();
    await t.page.evaluate(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { code: 'Fn', key: 'Fn' }));
      window.dispatchEvent(new KeyboardEvent('keyup', { code: 'Fn', key: 'Fn' }));
    });
    await chips.getByText('fn', { exact: true }).waitFor();
    await until(t.page, () => named(t.calls, 'save_settings').some((c) => c.args.input.hotkey === 'fn'), 'the fn save');
    await overlay.getByRole('button', { name: 'Continuar' }).click();

    // practice: its own save fails too, and "Concluir" keeps the overlay
    await overlay.getByText('Experimente ditar').waitFor();
    await overlay.getByTestId('save-error').getByText('Unsupported hotkey key: fn').waitFor();
    assert.equal(await t.page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'practice-result');
    await overlay.getByRole('button', { name: 'Concluir' }).click();
    await overlay.getByTestId('save-error').waitFor();
    await t.page.waitForTimeout(300);
    assert.equal(await overlay.isVisible(), true);
    await screenshot(t.page, 'onboarding-practice-save-failed');

    // back to the shortcut: capture Ctrl + K
    await overlay.getByRole('button', { name: 'Voltar' }).click();
    await overlay.getByRole('button', { name: 'Trocar atalho' }).click();
    await t.page.keyboard.down('ControlLeft');
    await t.page.keyboard.down('KeyK');
    assert.deepEqual(await chips.locator('kbd').allTextContents(), ['Ctrl', 'K']);
    await screenshot(t.page, 'onboarding-shortcut-capturing');
    await t.page.keyboard.up('KeyK');
    await t.page.keyboard.up('ControlLeft');
    await overlay.getByRole('button', { name: 'Trocar atalho' }).waitFor();
    await until(t.page, () => named(t.calls, 'set_dictation_hotkeys_paused').at(-1).args.paused === false, 'a finished capture resuming the hotkeys');
    await until(t.page, () => named(t.calls, 'save_settings').at(-1).args.input.hotkey === 'Ctrl + K', 'the Ctrl + K save');
    await overlay.getByRole('button', { name: 'Continuar' }).click();

    // a first dictation
    await overlay.getByText('Experimente ditar').waitFor();
    await overlay.getByText('Segure o atalho e fale — o texto aparece aqui.').waitFor();
    await emit(t.page, 'app-state', { ...baseSnapshot(), isRecording: true });
    await overlay.getByText('Ouvindo…').waitFor();
    await emit(t.page, 'app-state', { ...baseSnapshot(), isProcessing: true });
    await overlay.getByText('Transcrevendo…').waitFor();
    await emit(t.page, 'app-state', baseSnapshot());
    await overlay.getByTestId('practice-result').getByText('Olá, mundo.', { exact: true }).waitFor();
    // the home page under the overlay reloads too (limit 5), in either order
    assert.ok(named(t.calls, 'get_transcript_history').some((c) => c.args.limit === 1 && Object.keys(c.args).length === 1));
    await screenshot(t.page, 'onboarding-practice');

    await overlay.getByRole('button', { name: 'Concluir' }).click();
    await overlay.waitFor({ state: 'detached' });
    const saves = named(t.calls, 'save_settings').map((c) => c.args.input);
    assert.ok(saves.every((s) => s.promptMode === 'fast'), 'every onboarding save sets the fast style');
    assert.deepEqual(saves.at(-1), { micDevice: 'USB Mic', promptMode: 'fast', hotkey: 'Ctrl + K', onboardingCompleted: true });
    assert.equal(named(t.calls, 'stop_mic_meter').length > 0, true);
    assert.deepEqual(await violations(t.page), []);
    assert.deepEqual(t.consoleErrors, []);
    await screenshot(t.page, 'onboarding-finished');
    await t.context.close();
  });

  it('a meter that cannot start logs and draws the fallback wave', async () => {
    const t = await openPage(browser, server.origin, '/index.html?onboarding', {
      handlers: { start_mic_meter: () => Promise.reject('Não foi possível abrir o microfone: no device') },
    });
    await t.goto();
    const overlay = t.page.getByRole('dialog', { name: 'Onboarding Voxtera' });
    await overlay.getByText('Modelo pronto').waitFor();
    await overlay.getByRole('button', { name: 'Continuar' }).click();
    await overlay.getByRole('button', { name: 'Marketing' }).click();
    await overlay.getByRole('button', { name: 'Copywriter' }).click();
    await overlay.getByRole('button', { name: 'Continuar' }).click();
    await overlay.getByText('Teste o microfone').waitFor();
    await until(t.page, () => t.consoleErrors.some((e) => e.startsWith('[onboarding] native mic meter')), 'the log line');
    const heights = () => t.page.$$eval('.voxtera-onboarding-bar', (bars) => bars.map((b) => Math.round(b.getBoundingClientRect().height)));
    const first = await heights();
    await t.page.waitForTimeout(300);
    assert.notDeepEqual(await heights(), first, 'the wave moves');
    assert.equal(named(t.calls, 'get_mic_meter_level').length, 0);
    await screenshot(t.page, 'onboarding-mic-fallback');
    // narrow windows: no floating button, "Continuar" sits in the bottom bar
    await t.page.setViewportSize({ width: 900, height: 680 });
    assert.equal(await overlay.locator('.voxtera-onboarding-float .voxtera-onboarding-cta').isVisible(), false);
    assert.equal(await overlay.locator('.voxtera-onboarding-bottombar .voxtera-onboarding-cta').isVisible(), true);
    await t.page.waitForTimeout(400);
    await screenshot(t.page, 'onboarding-mic-narrow');
    await overlay.getByRole('button', { name: 'Voltar' }).click();
    await overlay.getByText('Conte um pouco sobre você').waitFor();
    await t.page.waitForTimeout(200);
    assert.equal(await t.page.locator('.voxtera-onboarding-panel').isVisible(), false, 'the rail is hidden in narrow windows');
    await screenshot(t.page, 'onboarding-about-narrow');
    await t.context.close();
  });
});

describe('home page', () => {
  it('reloads after a finished dictation, not after a cancelled recording; copies a transcript', async () => {
    let round = 0;
    const t = await openPage(browser, server.origin, '/index.html', {
      handlers: {
        get_transcript_history: () =>
          round === 0
            ? [{ id: 1, text: 'Primeiro ditado', createdAt: '1700000000' }]
            : [
                { id: 2, text: 'Ditado novo', createdAt: 'abc' },
                { id: 1, text: 'Primeiro ditado', createdAt: '' },
              ],
        get_history_stats: () =>
          round === 0
            ? { timeSavedMinutes: 2.5, wordsPerMinute: 0, speedMultiplier: 0, recentTotalMinutes: 2.5, weekMinutes: [5] }
            : { timeSavedMinutes: 125, wordsPerMinute: 148.6, speedMultiplier: 2.04, recentTotalMinutes: 125, weekMinutes: [3, 0, 8, 12, 5, 20] },
      },
    });
    await t.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await t.goto();
    await t.page.getByText('Primeiro ditado').waitFor();
    await t.page.getByText('2,5 min', { exact: true }).waitFor();
    await t.page.getByText('2,5 min no total').waitFor();
    await t.page.getByText('Dite um pouco para medir a velocidade.').waitFor();
    await screenshot(t.page, 'home-first');
    const history = () => named(t.calls, 'get_transcript_history').length;
    assert.equal(history(), 1);
    await t.page.waitForFunction(() => window.__VOXTERA__.__listenerCount('app-state') >= 2);

    // a recording cancelled before processing reloads nothing
    await emit(t.page, 'app-state', { ...baseSnapshot(), isRecording: true });
    await emit(t.page, 'app-state', baseSnapshot());
    await t.page.waitForTimeout(150);
    assert.equal(history(), 1);

    round = 1;
    await emit(t.page, 'app-state', { ...baseSnapshot(), isProcessing: true, hotkeyMode: 'toggle', hotkey: 'Ctrl + Space' });
    await emit(t.page, 'app-state', { ...baseSnapshot(), hotkeyMode: 'toggle', hotkey: 'Ctrl + Space' });
    await t.page.getByText('Ditado novo').waitFor();
    assert.equal(history(), 2);
    assert.equal(named(t.calls, 'get_history_stats').length, 2);
    await t.page.getByText('2 h 5 min', { exact: true }).waitFor();
    await t.page.getByText('149 ppm').waitFor();
    await t.page.getByText('~2,0× mais rápido que digitar').waitFor();
    await t.page.getByText('Horas a menos no teclado.').waitFor();
    await t.page.getByText('Pressione', { exact: true }).waitFor();
    await t.page.getByText('Espaço').waitFor();
    const rows = t.page.getByRole('button', { name: 'Copiar transcrição' });
    assert.equal(await rows.count(), 2);
    // each row is named with its text
    await t.page.getByRole('button', { name: 'Copiar transcrição: Ditado novo', exact: true }).waitFor();
    assert.equal(await rows.nth(0).getByText('abc').count(), 1);
    assert.equal(await rows.nth(1).getByText('—').count(), 1);

    await rows.nth(0).click();
    await rows.nth(0).getByText('Copiado!').waitFor();
    assert.equal(await t.page.evaluate(() => navigator.clipboard.readText()), 'Ditado novo');
    await screenshot(t.page, 'home-after-dictation');
    await rows.nth(0).getByText('Copiado!').waitFor({ state: 'detached', timeout: 4000 });
    const d = await t.page.locator('svg[aria-label="Uso de ditado nas últimas semanas, em formato de gráfico de área"] path').nth(1).getAttribute('d');
    assert.match(d, /^M 6 /);
    assert.deepEqual(await violations(t.page), []);
    assert.deepEqual(t.consoleErrors, []);
    await t.context.close();
  });

  it('a failed load shows dashes and the empty history text', async () => {
    const t = await openPage(browser, server.origin, '/index.html', {
      handlers: { get_history_stats: () => Promise.reject('history unreadable') },
    });
    await t.goto();
    await t.page.getByText('Ainda não há ditados salvos neste computador. O histórico fica só localmente.').waitFor();
    // the two values and the weeks card's total
    assert.equal(await t.page.getByText('—', { exact: true }).count(), 3);
    assert.equal(await t.page.getByTestId('weeks-total').textContent(), '—');
    assert.equal(await t.page.getByText('no total').count(), 0);
    await screenshot(t.page, 'home-failed-load');
    await t.context.close();
  });

  it('says what does not work in this desktop session and what to do, only when something does not', async () => {
    const notices = [
      'Nesta área de trabalho o Voxtera só cola em apps X11 (Xwayland); em janelas Wayland nativas o texto não é colado.',
      'Nesta área de trabalho o atalho de ditado só é visto com um app X11 em foco.',
    ];
    for (const [status, shown] of [
      [{ isMacos: false, completed: true, accessibilityTrusted: true, microphoneGranted: false, desktopNotices: notices }, notices],
      [{ isMacos: false, completed: true, accessibilityTrusted: true, microphoneGranted: false }, []],
      [{ isMacos: false, completed: true, accessibilityTrusted: true, microphoneGranted: false, desktopNotices: 'not a list' }, []],
    ]) {
      const t = await openPage(browser, server.origin, '/index.html', { handlers: { get_onboarding_status: () => status } });
      await t.goto();
      await t.page.getByText('Ainda não há ditados salvos neste computador. O histórico fica só localmente.').waitFor();
      await until(t.page, async () => named(t.calls, 'get_onboarding_status').length >= 1, 'the boot asking');
      const region = t.page.getByRole('region', { name: 'Nem tudo funciona nesta área de trabalho' });
      if (shown.length === 0) {
        await t.page.waitForTimeout(100);
        assert.equal(await region.count(), 0);
      } else {
        await region.waitFor();
        assert.deepEqual(await region.getByRole('listitem').allTextContents(), shown);
        await screenshot(t.page, 'home-desktop-notices');
      }
      assert.deepEqual(await violations(t.page), []);
      assert.deepEqual(t.consoleErrors, []);
      await t.context.close();
    }
  });

  it('follows the desktop as it changes: a consent that expired is asked again, a press-only shortcut, a paste the desktop kept', async () => {
    const boot = { isMacos: false, completed: true, accessibilityTrusted: false, microphoneGranted: false, desktopConsent: 'asking' };
    const t = await openPage(browser, server.origin, '/index.html', {
      handlers: { get_onboarding_status: () => boot, request_macos_permissions: () => ({ ...boot }) },
    });
    await t.goto();
    await t.page.getByText('Ainda não há ditados salvos neste computador. O histórico fica só localmente.').waitFor();
    const region = t.page.getByRole('region', { name: 'Nem tudo funciona nesta área de trabalho' });
    assert.equal(await region.count(), 0);
    // the desktop's dialog was not answered in time: told as it happens, with the way on
    const expired = 'O pedido da área de trabalho para o Voxtera colar (enviar Ctrl+V) expirou sem resposta.';
    await emit(t.page, 'desktop-state', { desktopNotices: [expired], desktopConsent: 'expired', holdWorks: true });
    await region.waitFor();
    assert.deepEqual(await region.getByRole('listitem').allTextContents(), [expired]);
    await region.getByRole('button', { name: 'Pedir permissão de novo' }).click();
    await until(t.page, () => named(t.calls, 'request_macos_permissions').length === 1, 'a new request');
    await emit(t.page, 'desktop-state', { desktopNotices: [], desktopConsent: 'given', holdWorks: true });
    await region.waitFor({ state: 'detached' });

    // GNOME's custom shortcut runs on the press only: the hero does not say to hold it
    await t.page.getByTestId('hero-heading').getByText('Segure').waitFor();
    await emit(t.page, 'desktop-state', { desktopNotices: [], desktopConsent: 'given', holdWorks: false });
    await t.page.getByTestId('hero-heading').getByText('Pressione').waitFor();
    await t.page.getByText('O Voxtera liga na primeira pressão e encerra na próxima.').waitFor();

    // a paste the desktop kept from happening reads in Portuguese, with where the text is
    const failed = 'Paste failed: Failed to create remote-desktop portal session: the user did not allow Voxtera to send keys';
    const said = 'O texto ditado não foi colado: você não permitiu que o Voxtera cole nesta área de trabalho. Ele está na área de transferência e em “Últimas transcrições”: cole-o com Ctrl+V.';
    await emit(t.page, 'desktop-state', { desktopNotices: [], desktopConsent: 'refused', holdWorks: false, pasteFailure: failed, pasteFailureNotice: said });
    await emit(t.page, 'app-state', { ...baseSnapshot(), isProcessing: true });
    await emit(t.page, 'app-state', { ...baseSnapshot(), failure: failed });
    const alert = t.page.getByTestId('dictation-failure');
    await alert.getByText(said).waitFor();
    assert.equal(await alert.getByText('Paste failed', { exact: false }).count(), 0);
    await screenshot(t.page, 'home-desktop-follows');
    assert.deepEqual(await violations(t.page), []);
    assert.deepEqual(t.consoleErrors, []);
    await t.context.close();
  });
});

describe('macOS names and steps (platform reported as a Mac)', () => {
  const asMac = () => {
    Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' });
    Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15' });
  };

  it('the onboarding adds the permission step; a failed request denies both and logs', async () => {
    let requests = 0;
    const t = await openPage(browser, server.origin, '/index.html?onboarding', {
      init: asMac,
      handlers: {
        get_settings_state: () => payload({ ...baseSnapshot(), hotkey: '' }),
        get_onboarding_status: () => ({ isMacos: true, completed: false, accessibilityTrusted: true, microphoneGranted: false }),
        request_macos_permissions: () => {
          requests += 1;
          if (requests === 1) throw 'permission probe failed';
          return { isMacos: true, completed: false, accessibilityTrusted: true, microphoneGranted: true };
        },
      },
    });
    await t.goto();
    const overlay = t.page.getByRole('dialog', { name: 'Onboarding Voxtera' });
    await overlay.getByText('Modelo pronto').waitFor();
    assert.deepEqual(named(t.calls, 'get_onboarding_status')[0]?.args, { probe: true });
    await overlay.getByRole('button', { name: 'Continuar' }).click();
    await overlay.getByRole('button', { name: 'Founder' }).click();
    await overlay.getByRole('button', { name: 'Operações' }).click();
    await overlay.getByRole('button', { name: 'Continuar' }).click();

    await overlay.getByText('Permissões', { exact: true }).waitFor();
    await overlay.getByText('Toque em Permitir para autorizar microfone e acessibilidade.').waitFor();
    assert.equal(await overlay.getByRole('button', { name: 'Permitir' }).count(), 1, 'accessibility is granted already');
    assert.equal(await overlay.getByRole('button', { name: 'Continuar' }).count(), 0);
    await overlay.getByRole('button', { name: 'Permitir' }).click();
    await until(t.page, () => t.consoleErrors.some((e) => e.startsWith('[onboarding] permissions')), 'the log line');
    await until(t.page, async () => (await overlay.getByRole('button', { name: 'Permitir' }).count()) === 2, 'both rows denied');
    await screenshot(t.page, 'onboarding-permissions-denied');
    await overlay.getByRole('button', { name: 'Permitir' }).first().click();
    await overlay.getByRole('button', { name: 'Continuar' }).click();
    await overlay.getByText('Teste o microfone').waitFor();
    await overlay.getByRole('button', { name: 'Continuar' }).click();

    // an empty stored hotkey keeps the macOS default, shown as a key chip
    await overlay.getByText('Atalho de ditado').waitFor();
    await overlay.getByText('Segure para ditar e solte para colar.', { exact: false }).waitFor();
    assert.deepEqual(await overlay.getByTestId('hotkey-chips').locator('kbd').allTextContents(), ['fn']);
    await overlay.getByRole('button', { name: 'Trocar atalho' }).click();
    await t.page.keyboard.down('MetaLeft');
    await t.page.keyboard.down('AltRight');
    await t.page.keyboard.down('KeyK');
    assert.deepEqual(await overlay.getByTestId('hotkey-chips').locator('kbd').allTextContents(), ['Option', 'Cmd', 'K']);
    await t.page.keyboard.up('KeyK');
    await t.page.keyboard.up('AltRight');
    await t.page.keyboard.up('MetaLeft');
    await until(t.page, () => named(t.calls, 'save_settings').some((c) => c.args.input.hotkey === 'Option + Cmd + K'), 'the save');
    await screenshot(t.page, 'onboarding-shortcut-mac');
    await t.context.close();
  });

  it('the settings dialog shows the macOS hint, names and permission repair', async () => {
    const t = await openPage(browser, server.origin, '/index.html', {
      init: asMac,
      handlers: {
        get_settings_state: () => payload({ ...baseSnapshot(), hotkey: 'Left Win + Alt + K' }),
        request_macos_permissions: () => ({ isMacos: true, completed: true, accessibilityTrusted: false, microphoneGranted: true }),
      },
    });
    await t.goto();
    await t.page.getByRole('button', { name: 'Configurações' }).click();
    const dialog = t.page.getByRole('dialog', { name: 'Configurações' });
    await dialog.getByRole('button', { name: 'Reparar permissões' }).click();
    await dialog.getByText('Microfone: ok. Acessibilidade: pendente.').waitFor();
    await dialog.getByRole('tab', { name: 'Atalhos' }).click();
    await dialog.getByText('No Mac, recomendamos fn.').waitFor();
    assert.equal(await dialog.getByTestId('hotkey-button').textContent(), 'Left Cmd + Option + K');
    await dialog.getByTestId('hotkey-button').click();
    await t.page.keyboard.down('AltRight');
    await t.page.keyboard.up('AltRight');
    assert.equal(await dialog.getByTestId('hotkey-button').textContent(), 'Right Option');
    await screenshot(t.page, 'settings-mac');
    await dialog.getByRole('button', { name: 'Salvar alterações' }).click();
    await until(t.page, () => named(t.calls, 'save_settings').length === 1, 'the save');
    assert.equal(named(t.calls, 'save_settings')[0].args.input.hotkey, 'Right Option', 'sent as captured');
    await t.context.close();
  });
});
