import { describe, expect, it } from 'vitest';
import {
  CONSENT_TEXTS,
  consentAnswered,
  consentCanBeAsked,
  consentStatusText,
  desktopConsentOf,
  type DesktopConsent,
} from '../../src/pages/desktop-consent';
import {
  bootDesktopConsent,
  consentSettled,
  desktopNotices,
  desktopState,
  failureText,
  takeDesktopNotices,
} from '../../src/lib/desktop-notices';

describe("the onboarding's permission step on desktops that ask for their consent", () => {
  it.each([
    [{ isMacos: false, desktopConsent: 'asking' }, 'asking'],
    [{ isMacos: false, desktopConsent: 'given' }, 'given'],
    [{ isMacos: false, desktopConsent: 'refused' }, 'refused'],
    [{ isMacos: false, desktopConsent: 'expired' }, 'expired'],
    [{ isMacos: false, desktopConsent: 'unavailable' }, 'unavailable'],
    [{ isMacos: false, desktopConsent: 'failed' }, 'failed'],
    // X11, macOS, and answers that are not understood: no consent step
    [{ isMacos: false, accessibilityTrusted: true }, null],
    [{ desktopConsent: 'maybe' }, null],
    [{ desktopConsent: true }, null],
    [null, null],
    ['given', null],
  ])('reads %j as %s', (status, consent) => expect(desktopConsentOf(status)).toBe(consent));

  const rows: [DesktopConsent, boolean, boolean][] = [
    // consent, may go on, "Permitir" offered
    ['asking', false, false],
    ['given', true, false],
    ['refused', true, true],
    ['expired', true, true],
    ['unavailable', true, false],
    ['failed', true, true],
  ];
  it.each(rows)('%s: goes on %s, asks again %s', (consent, goesOn, asks) => {
    expect(consentAnswered(consent)).toBe(goesOn);
    expect(consentCanBeAsked(consent)).toBe(asks);
  });
  it('does not let a desktop without the step go on through it', () => expect(consentAnswered(null)).toBe(false));

  it('says what the user agrees to: the keyboard only, for Ctrl+V, asked once where remembered', () => {
    expect(CONSENT_TEXTS.what).toContain('só o');
    expect(CONSENT_TEXTS.what).toContain('teclado');
    expect(CONSENT_TEXTS.what).toContain('sem ver a tela e sem usar o mouse');
    expect(CONSENT_TEXTS.what).toContain('apenas para enviar Ctrl+V');
    expect(CONSENT_TEXTS.once).toContain('uma vez');
  });

  it('tells, for every answer but a given consent, where the dictated text goes', () => {
    expect(consentStatusText('given')).toBeNull();
    expect(consentStatusText('asking')).toContain('pedido da área de trabalho');
    for (const c of ['refused', 'expired', 'unavailable', 'failed'] as const) {
      expect(consentStatusText(c)).toContain('fica na área de transferência');
      expect(consentStatusText(c)).toContain('Ctrl+V');
    }
  });

  it('keeps the consent the shell gave when the page booted, beside the notices', () => {
    takeDesktopNotices({ isMacos: false, desktopNotices: ['Aviso'], desktopConsent: 'asking' });
    expect(desktopConsentOf({ desktopConsent: bootDesktopConsent() })).toBe('asking');
    expect(desktopNotices()).toEqual(['Aviso']);
    takeDesktopNotices({ isMacos: false });
    expect(desktopConsentOf({ desktopConsent: bootDesktopConsent() })).toBeNull();
    takeDesktopNotices(null);
    expect(bootDesktopConsent()).toBeUndefined();
  });

  it('follows every change the shell announces: consent, holding, and what a failed paste means', async () => {
    takeDesktopNotices({ desktopNotices: [], desktopConsent: 'asking' });
    let settled = false;
    const waiting = consentSettled().then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    takeDesktopNotices({ desktopNotices: ['Expirou'], desktopConsent: 'expired', holdWorks: false });
    await waiting;
    expect(settled).toBe(true);
    expect(desktopState().holdWorks).toBe(false);
    expect(desktopNotices()).toEqual(['Expirou']);

    const failed = 'Paste failed: Failed to create remote-desktop portal session: the user did not allow Voxtera';
    takeDesktopNotices({ pasteFailure: failed, pasteFailureNotice: 'O texto ditado não foi colado: …' });
    expect(desktopState().holdWorks).toBe(true);
    expect(failureText(failed)).toBe('O texto ditado não foi colado: …');
    // another failure keeps its own text
    expect(failureText('Nenhum áudio capturado.')).toBe('Nenhum áudio capturado.');
  });
});
