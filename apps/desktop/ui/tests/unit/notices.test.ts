import { describe, expect, it } from 'vitest';
import { failureNotice } from '../../src/lib/notices';

const OFFLINE = 'Sem conexão com a internet: o modelo de voz (~640 MB) não pôde ser baixado.';

describe('failureNotice: one notice per cause, gone with its cause', () => {
  it.each([
    ['no failure', { failure: null, modelPhase: 'error', failedForModel: null }, { own: null, inModel: null }],
    ['model not checked yet', { failure: OFFLINE, modelPhase: 'unknown', failedForModel: null }, { own: OFFLINE, inModel: null }],
    ['model missing', { failure: OFFLINE, modelPhase: 'missing', failedForModel: null }, { own: null, inModel: OFFLINE }],
    ['model download failed', { failure: OFFLINE, modelPhase: 'error', failedForModel: OFFLINE }, { own: null, inModel: OFFLINE }],
    ['model downloading', { failure: OFFLINE, modelPhase: 'downloading', failedForModel: OFFLINE }, { own: null, inModel: OFFLINE }],
    ['model arrived after the failure', { failure: OFFLINE, modelPhase: 'ready', failedForModel: OFFLINE }, { own: null, inModel: null }],
    ['another failure with the model there', { failure: 'Paste failed: x', modelPhase: 'ready', failedForModel: OFFLINE }, { own: 'Paste failed: x', inModel: null }],
  ] as const)('%s', (_, input, want) => {
    expect(failureNotice(input)).toEqual(want);
  });
});
