// The onboarding's permission step on desktops where the paste keystroke needs the desktop's
// consent (GNOME and KDE Plasma on Wayland, through their remote-desktop service): what the user
// is agreeing to, where the answer stands, and when the step lets the user go on.

/** The desktop's answer, as the shell reports it in `desktopConsent`. */
export type DesktopConsent = 'asking' | 'given' | 'refused' | 'expired' | 'unavailable' | 'failed';

const STATES: readonly DesktopConsent[] = ['asking', 'given', 'refused', 'expired', 'unavailable', 'failed'];

/** The consent state of an onboarding status answer; null where the desktop asks for none. */
export function desktopConsentOf(status: unknown): DesktopConsent | null {
  if (!status || typeof status !== 'object') return null;
  const value = (status as { desktopConsent?: unknown }).desktopConsent;
  return typeof value === 'string' && (STATES as readonly string[]).includes(value) ? (value as DesktopConsent) : null;
}

/** How often the step asks again while the desktop's dialog waits for the user. */
export const CONSENT_POLL_MS = 1000;

export const CONSENT_TEXTS = {
  heading: 'Permissão para colar',
  intro: 'Nesta área de trabalho, o Voxtera precisa da sua permissão para colar o texto ditado no app ativo.',
  title: 'Enviar Ctrl+V',
  what:
    'A área de trabalho vai perguntar se o Voxtera pode controlar o computador remotamente. O Voxtera pede só o ' +
    'teclado, sem ver a tela e sem usar o mouse, e o usa apenas para enviar Ctrl+V quando cola um ditado.',
  once:
    'O pedido aparece uma vez nas áreas de trabalho que lembram a sua resposta; nas outras, a cada vez que o ' +
    'Voxtera abre.',
} as const;

/** What the step says of the current answer (none once the consent is given). */
export function consentStatusText(consent: DesktopConsent): string | null {
  switch (consent) {
    case 'given':
      return null;
    case 'asking':
      return 'Responda ao pedido da área de trabalho para continuar.';
    case 'refused':
      return 'Sem a permissão, o texto ditado não é colado: ele fica na área de transferência para você colar com Ctrl+V. Toque em Permitir para ser perguntado de novo.';
    case 'expired':
      return 'O pedido da área de trabalho expirou sem resposta. O texto ditado fica na área de transferência para você colar com Ctrl+V. Toque em Permitir para ser perguntado de novo.';
    case 'unavailable':
      return 'O serviço de controle remoto desta área de trabalho não está disponível. O texto ditado fica na área de transferência para você colar com Ctrl+V.';
    case 'failed':
      return 'A área de trabalho não respondeu ao pedido. O texto ditado fica na área de transferência para você colar com Ctrl+V. Toque em Permitir para tentar de novo.';
  }
}

/** The step lets the user go on once the desktop has answered, whatever the answer. */
export const consentAnswered = (consent: DesktopConsent | null) => consent !== null && consent !== 'asking';

/** The "Permitir" button is offered while the consent can be asked for again. */
export const consentCanBeAsked = (consent: DesktopConsent | null) =>
  consent === 'refused' || consent === 'expired' || consent === 'failed';

/** The home page's way on once the consent is missing: a new request. */
export const ASK_AGAIN = 'Pedir permissão de novo';
