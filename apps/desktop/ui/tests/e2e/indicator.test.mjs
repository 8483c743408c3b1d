import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { emit, launchBrowser, openPage, screenshot, startServer, violations } from './support.mjs';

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

/** Reads each bar's current scaleY from its inline transform (set through the CSSOM). */
const barScales = (page) =>
  page.$$eval('.bar', (bars) => bars.map((b) => Number(/scaleY\(([^)]+)\)/.exec(b.style.transform)?.[1] ?? NaN)));

async function sampleBars(page, count = 8) {
  const all = [];
  for (let i = 0; i < count; i++) {
    all.push(...(await barScales(page)));
    await page.waitForTimeout(40);
  }
  return all;
}

describe('indicator page', () => {
  it('animates the pill from the three events, calls no command, and keeps the policy', async () => {
    const t = await openPage(browser, server.origin, '/indicator.html', { label: 'indicator' });
    await t.goto();
    const pill = t.page.getByRole('status', { name: 'Recording' });
    await pill.waitFor();
    assert.equal(await t.page.title(), 'Voxtera Indicator');
    await t.page.waitForFunction(() => ['audio-level', 'indicator-open', 'indicator-pre-hide'].every((n) => window.__VOXTERA__.__listenerCount(n) === 1));

    // silence: a slow ripple between 0.1 and 0.25
    const quiet = await sampleBars(t.page);
    assert.equal(quiet.length, 40);
    assert.ok(quiet.every((v) => v >= 0.1 - 1e-9 && v <= 0.25 + 1e-9), `quiet bars ${quiet}`);

    await emit(t.page, 'indicator-open');
    await emit(t.page, 'audio-level', 0.5);
    await t.page.waitForTimeout(450);
    const loud = await sampleBars(t.page);
    assert.ok(loud.every((v) => v >= 0.25 - 1e-9 && v <= 1 + 1e-9), `loud bars ${loud}`);
    assert.ok(Math.max(...loud) > 0.6);
    await screenshot(t.page, 'indicator-active');

    // a level event without a payload counts as silence
    await emit(t.page, 'audio-level', null);
    await t.page.waitForTimeout(50);
    const silent = await sampleBars(t.page, 4);
    assert.ok(silent.every((v) => v <= 0.25 + 1e-9), `silent bars ${silent}`);

    await emit(t.page, 'indicator-pre-hide');
    await t.page.locator('.pill.pill--exit').waitFor();
    // the exit holds its end: the pill stays transparent in the still-visible window
    await t.page.waitForFunction(() => getComputedStyle(document.querySelector('.pill')).opacity === '0');
    await t.page.waitForTimeout(300);
    assert.equal(await t.page.locator('.pill').evaluate((el) => getComputedStyle(el).opacity), '0');
    await screenshot(t.page, 'indicator-exited');

    // a new recording rebuilds the pill and plays the entry again
    const before = await t.page.locator('.pill').getAttribute('data-generation');
    await emit(t.page, 'indicator-open');
    await t.page.locator('.pill:not(.pill--exit)').waitFor();
    const afterGen = await t.page.locator('.pill').getAttribute('data-generation');
    assert.equal(Number(afterGen), Number(before) + 1);
    await t.page.waitForFunction(() => getComputedStyle(document.querySelector('.pill')).opacity === '1');

    const commands = t.calls.map((c) => c.cmd).filter((c) => c !== 'framework:event.listen');
    assert.deepEqual(commands, []);
    const facts = await t.page.evaluate(() => ({
      styles: document.querySelectorAll('style').length,
      mask: getComputedStyle(document.querySelector('.symbol-shape')).webkitMaskImage,
      hidden: [...document.querySelectorAll('[aria-hidden="true"]')].map((e) => e.className),
      background: getComputedStyle(document.body).backgroundColor,
    }));
    assert.equal(facts.styles, 1);
    assert.match(facts.mask, /logo-symbol-.*\.svg/);
    assert.deepEqual(facts.hidden, ['symbol', 'bars']);
    assert.equal(facts.background, 'rgba(0, 0, 0, 0)');
    assert.deepEqual(await violations(t.page), []);
    assert.deepEqual(t.consoleErrors, []);
    await t.context.close();
  });

  it('"indicator-open" during the exit animation cancels it and plays the entry from the start', async () => {
    const t = await openPage(browser, server.origin, '/indicator.html', { label: 'indicator' });
    await t.goto();
    await t.page.waitForFunction(() => window.__VOXTERA__.__listenerCount('indicator-pre-hide') === 1);
    await emit(t.page, 'indicator-pre-hide');
    await t.page.waitForTimeout(120);
    await emit(t.page, 'indicator-open');
    const state = await t.page.locator('.pill').evaluate((el) => ({
      exit: el.classList.contains('pill--exit'),
      animation: getComputedStyle(el).animationName,
    }));
    assert.deepEqual(state, { exit: false, animation: 'pill-enter' });
    await t.context.close();
  });
});
