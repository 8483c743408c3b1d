// Account state of the main page and device pairing with the cloud service.
import { externalUrl, WORKER_ORIGIN } from './config';
import { errorText } from './shell/core';

export const ACCOUNT_STORAGE_KEY = 'voxtera.account';
export const CONNECTED = 'connected';
export type AccountState = 'loading' | 'disconnected' | typeof CONNECTED;

export const PAIRING_TEXTS = {
  alreadyWaiting: 'Já estamos aguardando a conexão no navegador. Conclua lá ou espere alguns segundos.',
  wait: (n: number) => `Aguarde ${n}s para tentar conectar de novo.`,
  unreachable: 'Não foi possível conectar ao servidor.',
  startFailed: (status: number) => `Falha ao iniciar conexão (${status})`,
  noCode: 'Servidor não retornou código de pareamento.',
  localExpiry: 'Código expirado. Tente conectar de novo.',
  sessionExpired: 'Sessão expirada. Clique em Conectar-se de novo.',
  network: 'Não foi possível conectar ao servidor. Verifique a rede e tente de novo.',
} as const;

export const PAIRING_COOLDOWN_MS = 8000;
export const ACCOUNT_PAGE_COOLDOWN_MS = 2500;

export interface AccountSnapshot {
  accountState: AccountState;
  pairing: boolean;
  /** The pairing's error text. */
  error: string;
  /** The error of opening the account page (shown only while no update is pending). */
  linkError: string;
}

export interface AccountDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  fetch: typeof fetch;
  storage: () => Storage | null;
  now: () => number;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (id: unknown) => void;
  log: (...args: unknown[]) => void;
}

export function readStoredAccountState(storage: Storage | null): AccountState {
  try {
    const v = storage?.getItem(ACCOUNT_STORAGE_KEY);
    return v === 'disconnected' || v === CONNECTED ? v : 'loading';
  } catch {
    return 'loading';
  }
}

/** Seconds between polls: max(1.5 s, interval), an unusable interval counting as 2 s. */
export function pollPeriodMs(interval: unknown): number {
  const n = typeof interval === 'number' && Number.isFinite(interval) && interval !== 0 ? interval : 2;
  return Math.max(1500, n * 1000);
}

/** Local lifetime of a pairing code; an unusable expiresIn counts as 900 s. */
export function expiryMs(expiresIn: unknown): number {
  const n = typeof expiresIn === 'number' && Number.isFinite(expiresIn) && expiresIn !== 0 ? expiresIn : 900;
  return n * 1000;
}

/** The text shown for a failure while starting a pairing. */
export function pairingFailureText(err: unknown): string {
  const message = errorText(err);
  if (message === 'Load failed' || message === 'Failed to fetch' || message.includes('NetworkError')) {
    return PAIRING_TEXTS.network;
  }
  return message;
}

async function readJson(response: Response): Promise<Record<string, unknown>> {
  try {
    const body = await response.json();
    return body && typeof body === 'object' && !Array.isArray(body) ? body : {};
  } catch {
    return {};
  }
}

function post(deps: AccountDeps, path: string, body: unknown): Promise<Response> {
  return deps.fetch(`${WORKER_ORIGIN}${path}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json' },
    body: JSON.stringify(body),
  });
}

export function createAccount(deps: AccountDeps) {
  let accountState: AccountState = readStoredAccountState(deps.storage());
  let pairing = false;
  let error = '';
  let linkError = '';
  let stopped = false;
  let timer: unknown = null;
  let pollInFlight = false;
  let nextActionAt = 0;
  const listeners = new Set<(s: AccountSnapshot) => void>();

  const snapshot = (): AccountSnapshot => ({ accountState, pairing, error, linkError });
  const emit = () => {
    const s = snapshot();
    for (const l of [...listeners]) l(s);
  };

  function setAccountState(next: AccountState) {
    accountState = next;
    try {
      deps.storage()?.setItem(ACCOUNT_STORAGE_KEY, next);
    } catch {
      // storage that cannot be written is ignored
    }
    emit();
  }

  function setError(text: string) {
    error = text;
    emit();
  }

  /** Clears the sidebar's error line (pairing and link errors alike). */
  function clearErrorLine() {
    error = '';
    linkError = '';
    emit();
  }

  function stopPolling() {
    if (timer !== null) deps.clearInterval(timer);
    timer = null;
  }

  function finish(text: string) {
    stopPolling();
    pairing = false;
    error = text;
    emit();
  }

  async function checkAccountStatus(): Promise<void> {
    try {
      const status = await deps.invoke<{ connected?: unknown } | null>('get_account_status');
      setAccountState(status && status.connected === true ? CONNECTED : 'disconnected');
    } catch (err) {
      deps.log('[voxtera] account status', err);
      if (accountState === 'loading') setAccountState('disconnected');
    }
  }

  async function pollOnce(deviceCode: string, expiresAt: number): Promise<void> {
    if (pollInFlight) return;
    if (deps.now() >= expiresAt) {
      finish(PAIRING_TEXTS.localExpiry);
      return;
    }
    pollInFlight = true;
    try {
      const response = await post(deps, '/auth/device/poll', { deviceCode });
      const body = await readJson(response);
      if (timer === null) return; // stopped meanwhile
      const status = body.status;
      if (status === 'expired' || status === 'consumed') {
        finish(PAIRING_TEXTS.sessionExpired);
      } else if (status === 'ready' && typeof body.token === 'string' && body.token) {
        stopPolling();
        try {
          await deps.invoke('save_settings', { input: { apiToken: body.token } });
          await checkAccountStatus();
        } catch (err) {
          error = errorText(err);
        }
        pairing = false;
        emit();
      }
    } catch (err) {
      deps.log('[voxtera] pair poll', err);
    } finally {
      pollInFlight = false;
    }
  }

  async function startPairing(): Promise<void> {
    if (pairing && timer !== null) {
      setError(PAIRING_TEXTS.alreadyWaiting);
      return;
    }
    const now = deps.now();
    if (now < nextActionAt) {
      setError(PAIRING_TEXTS.wait(Math.ceil((nextActionAt - now) / 1000)));
      return;
    }
    pairing = true;
    error = '';
    stopPolling();
    nextActionAt = now + PAIRING_COOLDOWN_MS;
    emit();
    try {
      const response = await post(deps, '/auth/device/start', { deviceName: 'Desktop' });
      const body = await readJson(response);
      if (!response.ok) {
        if (typeof body.error === 'string' && body.error) throw new Error(body.error);
        throw new Error(response.status === 0 ? PAIRING_TEXTS.unreachable : PAIRING_TEXTS.startFailed(response.status));
      }
      const deviceCode = typeof body.deviceCode === 'string' ? body.deviceCode : '';
      if (!deviceCode) throw new Error(PAIRING_TEXTS.noCode);
      const userCode = typeof body.userCode === 'string' ? body.userCode : '';
      const url =
        typeof body.verificationUrl === 'string' && body.verificationUrl
          ? body.verificationUrl
          : `/link?code=${encodeURIComponent(userCode)}`;
      await deps.invoke('open_external_url', { url: externalUrl(url) });
      if (stopped) return;
      const period = pollPeriodMs(body.interval);
      const expiresAt = deps.now() + expiryMs(body.expiresIn);
      timer = deps.setInterval(() => void pollOnce(deviceCode, expiresAt), period);
    } catch (err) {
      finish(pairingFailureText(err));
    }
  }

  /** The account button while connected: opens the account page at most every 2.5 s. */
  async function openAccountPage(): Promise<void> {
    if (pairing) return;
    const now = deps.now();
    if (now < nextActionAt) return;
    nextActionAt = now + ACCOUNT_PAGE_COOLDOWN_MS;
    clearErrorLine();
    try {
      await deps.invoke('open_external_url', { url: externalUrl('/app') });
    } catch (err) {
      linkError = errorText(err);
      emit();
    }
  }

  return {
    get state() {
      return snapshot();
    },
    subscribe(listener: (s: AccountSnapshot) => void) {
      listeners.add(listener);
      listener(snapshot());
      return () => listeners.delete(listener);
    },
    setAccountState,
    setError,
    clearErrorLine,
    checkAccountStatus,
    startPairing,
    openAccountPage,
    /** Settles a still-unknown state from the engine snapshot seen at boot. */
    settleFromSnapshot(hasApiToken: boolean | undefined) {
      if (accountState === 'loading') setAccountState(hasApiToken === true ? CONNECTED : 'disconnected');
    },
    settleAfterBootFailure() {
      if (accountState === 'loading') setAccountState('disconnected');
    },
    /** The page is torn down: polling stops, also a poll a running start would begin. */
    stop() {
      stopped = true;
      stopPolling();
    },
  };
}

export type Account = ReturnType<typeof createAccount>;
