import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ACCOUNT_STORAGE_KEY, createAccount, expiryMs, pairingFailureText, pollPeriodMs, readStoredAccountState } from '../../src/lib/account';
import { WEBSITE_ORIGIN, WORKER_ORIGIN } from '../../src/lib/config';

type Reply = { status: number; body?: unknown } | Error;

function memoryStorage(initial: Record<string, string> = {}): Storage {
  const data = new Map(Object.entries(initial));
  return {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
    clear: () => data.clear(),
    key: () => null,
    get length() {
      return data.size;
    },
  };
}

function harness(opts: { start?: Reply | Promise<Reply>; polls?: (Reply | Promise<Reply>)[]; stored?: string; invoke?: (cmd: string, args?: unknown) => unknown } = {}) {
  const requests: { url: string; body: unknown; headers: unknown; method?: string }[] = [];
  const polls = [...(opts.polls ?? [])];
  const fetchFn = vi.fn(async (url: string, init: RequestInit) => {
    requests.push({ url, body: JSON.parse(String(init.body)), headers: init.headers, method: init.method });
    const reply = await (url.endsWith('/auth/device/start') ? opts.start : polls.shift() ?? { status: 200, body: { status: 'pending' } });
    if (!reply) throw new Error('no reply');
    if (reply instanceof Error) throw reply;
    const text = reply.body === undefined ? '' : typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body);
    return new Response(text, { status: reply.status });
  });
  const invocations: { cmd: string; args?: unknown }[] = [];
  const logs: unknown[][] = [];
  const storage = memoryStorage(opts.stored ? { [ACCOUNT_STORAGE_KEY]: opts.stored } : {});
  const account = createAccount({
    invoke: (async (cmd: string, args?: unknown) => {
      invocations.push({ cmd, args });
      if (opts.invoke) return opts.invoke(cmd, args);
      if (cmd === 'get_account_status') return { connected: true, email: null, name: null };
      return null;
    }) as never,
    fetch: fetchFn as never,
    storage: () => storage,
    now: () => Date.now(),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (id) => clearInterval(id as number),
    log: (...args) => logs.push(args),
  });
  return { account, requests, invocations, logs, storage, pollCount: () => requests.filter((r) => r.url.endsWith('/poll')).length };
}

const okStart = (fields: Record<string, unknown> = {}): Reply => ({
  status: 200,
  body: { deviceCode: 'dev-1', userCode: 'AB CD', verificationUrl: 'https://voxtera.app/link?code=ABCD', interval: 2, expiresIn: 600, ...fields },
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-01-01T00:00:00Z'));
});
afterEach(() => {
  vi.useRealTimers();
});

describe('polling interval and expiry rules', () => {
  it.each([
    [1, 1500],
    [5, 5000],
    [undefined, 2000],
    [0, 2000],
    ['3', 2000],
    [1.2, 1500],
  ])('interval %s polls every %s ms', (interval, ms) => expect(pollPeriodMs(interval)).toBe(ms));

  it.each([
    [undefined, 900_000],
    [0, 900_000],
    ['x', 900_000],
    [60, 60_000],
  ])('expiresIn %s expires after %s ms', (expiresIn, ms) => expect(expiryMs(expiresIn)).toBe(ms));

  it.each([
    [1, 1500],
    [5, 5000],
    [undefined, 2000],
  ])('a start answer with interval %s polls every %s ms', async (interval, period) => {
    const h = harness({ start: okStart({ interval }) });
    await h.account.startPairing();
    await vi.advanceTimersByTimeAsync(period - 1);
    expect(h.pollCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.pollCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(period);
    expect(h.pollCount()).toBe(2);
    h.account.stop();
  });
});

describe('pairing', () => {
  it('success: opens the confirmation page, polls, saves the token and checks the account', async () => {
    const h = harness({ start: okStart(), polls: [{ status: 200, body: { status: 'pending' } }, { status: 200, body: { status: 'ready', token: ' tok-123 ' } }] });
    await h.account.startPairing();
    expect(h.account.state.pairing).toBe(true);
    expect(h.requests[0]).toEqual({
      url: `${WORKER_ORIGIN}/auth/device/start`,
      method: 'POST',
      body: { deviceName: 'Desktop' },
      headers: { 'content-type': 'application/json', accept: 'application/json' },
    });
    expect(h.invocations[0]).toEqual({ cmd: 'open_external_url', args: { url: 'https://voxtera.app/link?code=ABCD' } });
    await vi.advanceTimersByTimeAsync(4000);
    expect(h.requests.filter((r) => r.url.endsWith('/poll')).map((r) => r.body)).toEqual([{ deviceCode: 'dev-1' }, { deviceCode: 'dev-1' }]);
    expect(h.invocations.slice(1)).toEqual([
      { cmd: 'save_settings', args: { input: { apiToken: ' tok-123 ' } } },
      { cmd: 'get_account_status', args: undefined },
    ]);
    expect(h.account.state).toEqual({ accountState: 'connected', pairing: false, error: '', linkError: '' });
    expect(h.storage.getItem(ACCOUNT_STORAGE_KEY)).toBe('connected');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.pollCount()).toBe(2);
  });

  it.each([
    ['no verificationUrl: the web site link with the encoded user code', { verificationUrl: undefined, userCode: 'AB CD/1' }, `${WEBSITE_ORIGIN}/link?code=AB%20CD%2F1`],
    ['no verificationUrl nor userCode', { verificationUrl: undefined, userCode: undefined }, `${WEBSITE_ORIGIN}/link?code=`],
    ['a verificationUrl that is a path goes under the web site', { verificationUrl: 'link?code=Z9' }, `${WEBSITE_ORIGIN}/link?code=Z9`],
    ['a full verificationUrl is opened as given', { verificationUrl: 'https://voxtera.app/device?c=1' }, 'https://voxtera.app/device?c=1'],
  ])('opens %s', async (_l, fields, url) => {
    const h = harness({ start: okStart(fields) });
    await h.account.startPairing();
    expect(h.invocations[0].args).toEqual({ url });
    h.account.stop();
  });

  it('a page torn down while the start request runs never begins polling', async () => {
    let answer!: (r: Reply) => void;
    const h = harness({ start: new Promise<Reply>((r) => (answer = r)) });
    const started = h.account.startPairing();
    h.account.stop();
    answer(okStart());
    await started;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(h.pollCount()).toBe(0);
  });

  it.each<[string, Reply | undefined, string]>([
    ['HTTP 500 with an error text', { status: 500, body: { error: 'x' } }, 'x'],
    ['HTTP 503 without a body', { status: 503 }, 'Falha ao iniciar conexão (503)'],
    ['HTTP 502 with a body that is not JSON', { status: 502, body: '<html>' }, 'Falha ao iniciar conexão (502)'],
    ['no device code', { status: 200, body: { userCode: 'A' } }, 'Servidor não retornou código de pareamento.'],
    ['network failure (Chromium)', new TypeError('Failed to fetch'), 'Não foi possível conectar ao servidor. Verifique a rede e tente de novo.'],
    ['network failure (WebKit)', new TypeError('Load failed'), 'Não foi possível conectar ao servidor. Verifique a rede e tente de novo.'],
    ['network failure (Gecko)', new TypeError('NetworkError when attempting to fetch resource.'), 'Não foi possível conectar ao servidor. Verifique a rede e tente de novo.'],
  ])('start failure: %s', async (_l, start, text) => {
    const h = harness({ start });
    await h.account.startPairing();
    expect(h.account.state).toMatchObject({ pairing: false, error: text });
    expect(h.invocations).toEqual([]);
  });

  it('a failure to open the browser ends the pairing with the shell text', async () => {
    const h = harness({
      start: okStart(),
      invoke: (cmd) => {
        if (cmd === 'open_external_url') throw 'URL not allowed: https://x';
        return null;
      },
    });
    await h.account.startPairing();
    expect(h.account.state).toMatchObject({ pairing: false, error: 'URL not allowed: https://x' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.pollCount()).toBe(0);
  });

  it.each([['expired'], ['consumed']])('"%s" from the service ends at once', async (status) => {
    const h = harness({ start: okStart(), polls: [{ status: 410, body: { status } }] });
    await h.account.startPairing();
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.account.state).toMatchObject({ pairing: false, error: 'Sessão expirada. Clique em Conectar-se de novo.' });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.pollCount()).toBe(1);
  });

  it('without expiresIn the code expires locally after 900 s of polling', async () => {
    const h = harness({ start: okStart({ expiresIn: undefined, interval: 60 }) });
    await h.account.startPairing();
    await vi.advanceTimersByTimeAsync(899_000);
    expect(h.account.state.pairing).toBe(true);
    expect(h.pollCount()).toBe(14);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(h.account.state).toMatchObject({ pairing: false, error: 'Código expirado. Tente conectar de novo.' });
    expect(h.pollCount()).toBe(14);
  });

  it('network failures while polling are logged and retried; unknown statuses are ignored', async () => {
    const h = harness({
      start: okStart(),
      polls: [new TypeError('Failed to fetch'), { status: 200, body: 'not json' }, { status: 200, body: { status: 'weird' } }, { status: 200, body: { status: 'ready', token: 't' } }],
    });
    await h.account.startPairing();
    await vi.advanceTimersByTimeAsync(8000);
    expect(h.logs.map((l) => l[0])).toEqual(['[voxtera] pair poll']);
    expect(h.account.state).toMatchObject({ accountState: 'connected', pairing: false, error: '' });
  });

  it('a failed token save shows its error text', async () => {
    const h = harness({
      start: okStart(),
      polls: [{ status: 200, body: { status: 'ready', token: 't' } }],
      invoke: (cmd) => {
        if (cmd === 'save_settings') throw 'Failed to write config.toml';
        return null;
      },
    });
    await h.account.startPairing();
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.account.state).toMatchObject({ pairing: false, error: 'Failed to write config.toml' });
  });

  it('skips a tick while a poll is still in flight', async () => {
    let release!: (r: Reply) => void;
    const slow = new Promise<Reply>((r) => (release = r));
    const h = harness({ start: okStart({ interval: 1 }), polls: [slow] });
    await h.account.startPairing();
    await vi.advanceTimersByTimeAsync(1500 * 4);
    expect(h.pollCount()).toBe(1);
    release({ status: 200, body: { status: 'pending' } });
    await vi.advanceTimersByTimeAsync(1500);
    expect(h.pollCount()).toBe(2);
    h.account.stop();
  });

  it('a second start while polling says it is already waiting', async () => {
    const h = harness({ start: okStart() });
    await h.account.startPairing();
    await h.account.startPairing();
    expect(h.account.state.error).toBe('Já estamos aguardando a conexão no navegador. Conclua lá ou espere alguns segundos.');
    expect(h.requests.filter((r) => r.url.endsWith('/start'))).toHaveLength(1);
    h.account.stop();
  });

  it('a new start within 8 s of a failed one asks to wait, rounding the rest up', async () => {
    const h = harness({ start: { status: 503 } });
    await h.account.startPairing();
    await vi.advanceTimersByTimeAsync(3800);
    await h.account.startPairing();
    expect(h.account.state.error).toBe('Aguarde 5s para tentar conectar de novo.');
    await vi.advanceTimersByTimeAsync(4200);
    await h.account.startPairing();
    expect(h.requests.filter((r) => r.url.endsWith('/start'))).toHaveLength(2);
  });
});

describe('account state', () => {
  it.each([
    ['disconnected', 'disconnected'],
    ['connected', 'connected'],
    ['loading', 'loading'],
    ['garbage', 'loading'],
    [undefined, 'loading'],
  ])('stored %s starts as %s', (stored, state) => {
    expect(harness({ stored }).account.state.accountState).toBe(state);
  });

  it('unreadable storage starts as loading', () => {
    const broken = { getItem: () => { throw new Error('denied'); } } as unknown as Storage;
    expect(readStoredAccountState(broken)).toBe('loading');
  });

  it.each([
    ['connected answer', { connected: true }, 'loading', 'connected'],
    ['not connected', { connected: false }, 'connected', 'disconnected'],
    ['connected not strictly true', { connected: 'yes' }, 'loading', 'disconnected'],
  ])('status check: %s', async (_l, answer, stored, expected) => {
    const h = harness({ stored, invoke: () => answer });
    await h.account.checkAccountStatus();
    expect(h.account.state.accountState).toBe(expected);
    expect(h.storage.getItem(ACCOUNT_STORAGE_KEY)).toBe(expected);
  });

  it.each([
    ['loading', 'disconnected'],
    ['connected', 'connected'],
  ])('a failed status check moves %s to %s and logs', async (stored, expected) => {
    const h = harness({ stored, invoke: () => { throw 'offline'; } });
    await h.account.checkAccountStatus();
    expect(h.account.state.accountState).toBe(expected);
    expect(h.logs).toEqual([['[voxtera] account status', 'offline']]);
  });

  it('the account page opens at most once every 2.5 s', async () => {
    const h = harness({ stored: 'connected' });
    await h.account.openAccountPage();
    await vi.advanceTimersByTimeAsync(2400);
    await h.account.openAccountPage();
    await vi.advanceTimersByTimeAsync(100);
    await h.account.openAccountPage();
    expect(h.invocations).toEqual([
      { cmd: 'open_external_url', args: { url: `${WEBSITE_ORIGIN}/app` } },
      { cmd: 'open_external_url', args: { url: `${WEBSITE_ORIGIN}/app` } },
    ]);
  });

  it('a failed account page opening is a link error, cleared with the error line', async () => {
    const h = harness({
      stored: 'connected',
      invoke: (cmd) => {
        if (cmd === 'open_external_url') throw 'URL is not allowed.';
        return null;
      },
    });
    await h.account.openAccountPage();
    expect(h.account.state).toMatchObject({ error: '', linkError: 'URL is not allowed.' });
    h.account.setError('x');
    h.account.clearErrorLine();
    expect(h.account.state).toMatchObject({ error: '', linkError: '' });
  });

  it.each([
    ['Load failed', 'Não foi possível conectar ao servidor. Verifique a rede e tente de novo.'],
    ['x', 'x'],
    [new Error('Falha ao iniciar conexão (500)'), 'Falha ao iniciar conexão (500)'],
  ])('failure text of %s', (err, text) => expect(pairingFailureText(err)).toBe(text));
});
