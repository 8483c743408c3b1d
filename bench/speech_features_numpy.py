#!/usr/bin/python3
"""The engine's feature front end against a vectorised numpy version of the same pipeline.

    bench/speech_features_numpy.py BUILD/bench/speech_features_bench [--rounds N] [--seconds 1,5,...]

Both run on one thread, in alternating rounds within this one run: the C++ benchmark's
BM_EngineFeatures (the engine's way, buffers kept from call to call) and the numpy pipeline below
(pre-emphasis, 256 zeros each side, 512-point frames every 160 samples under a 400-point
symmetric Hann window, power spectrum, Slaney mel projection, natural log with the 2^-24 guard,
per-band normalisation with the unbiased variance). Speed is seconds of audio per second of CPU
time on that one thread; the table gives the median, range and number of rounds of each, and
the ratio of the medians. Before timing, the numpy pipeline is checked against the engine's
reference features for the noise fixture.

Needs Debian's python3-numpy; run with /usr/bin/python3.
"""
import os

# One thread for numpy's linear algebra too, set before numpy is loaded.
for var in ('OMP_NUM_THREADS', 'OPENBLAS_NUM_THREADS', 'MKL_NUM_THREADS', 'BLIS_NUM_THREADS'):
    os.environ[var] = '1'

import argparse
import json
import statistics
import subprocess
import sys
import time
import wave

import numpy as np

RATE = 16000
N_FFT = 512
HOP = 160
WIN = 400
PREEMPHASIS = np.float32(0.97)
LOG_GUARD = np.float32(2.0 ** -24)
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'speech', 'tests', 'fixtures')


def hann_window():
    i = np.arange(WIN, dtype=np.float32)
    w = np.float32(0.5) - np.float32(0.5) * np.cos(i * np.float32(6.2831855) / np.float32(WIN - 1))
    frame = np.zeros(N_FFT, dtype=np.float32)
    frame[:WIN] = w
    return frame


def features(x, filterbank, window):
    """Normalised log-mel features, T rows by 128 bands, from float32 samples."""
    y = np.empty_like(x)
    if len(x):
        y[0] = x[0]
        y[1:] = x[1:] - PREEMPHASIS * x[:-1]
    pad = np.zeros(N_FFT // 2, dtype=np.float32)
    extended = np.concatenate([pad, y, pad])
    frames = len(x) // HOP + 1
    windows = np.lib.stride_tricks.as_strided(
        extended, shape=(frames, N_FFT), strides=(HOP * extended.itemsize, extended.itemsize), writeable=False)
    spectrum = np.fft.rfft(windows * window, axis=1)
    power = (spectrum.real ** 2 + spectrum.imag ** 2).astype(np.float32)  # T x 257
    logmel = np.log(power @ filterbank.T + LOG_GUARD)                     # T x 128
    if frames < 2:
        return logmel
    mean = logmel.mean(axis=0)
    std = logmel.std(axis=0, ddof=1)
    return (logmel - mean) / (std + np.float32(1e-5))


def read_fixture(name, shape):
    return np.fromfile(os.path.join(FIXTURES, name), dtype='<f4').reshape(shape)


def check(filterbank, window):
    with wave.open(os.path.join(FIXTURES, 'noise.wav'), 'rb') as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype='<i2')
    x = pcm.astype(np.float32) / np.float32(32768.0)
    got = features(x, filterbank, window)
    want = read_fixture('features.f32', got.shape)
    worst = float(np.max(np.abs(got - want)))
    if worst > 1e-3:
        sys.exit(f'the numpy pipeline differs from the reference features by {worst}')


def noise(seconds):
    return np.random.default_rng(7).normal(0.0, 0.1, seconds * RATE).astype(np.float32)


def numpy_rate(seconds, filterbank, window, min_time):
    x = noise(seconds)
    features(x, filterbank, window)  # warm-up
    calls = 0
    start = time.thread_time()
    while True:
        features(x, filterbank, window)
        calls += 1
        spent = time.thread_time() - start
        if spent >= min_time:
            return seconds * calls / spent


def engine_rates(binary, seconds, min_time):
    run = subprocess.run(
        [binary, '--benchmark_filter=^BM_EngineFeatures/(' + '|'.join(map(str, seconds)) + ')$',
         '--benchmark_format=json', f'--benchmark_min_time={min_time}'],
        check=True, capture_output=True, text=True)
    rates = {}
    for b in json.loads(run.stdout)['benchmarks']:
        if b.get('error_occurred'):
            sys.exit(f"{b['name']}: {b.get('error_message')}")
        rates[int(b['name'].split('/')[1])] = b['audio_seconds']
    return rates


def summary(values):
    return f'{statistics.median(values):8.0f}x ({min(values):.0f}-{max(values):.0f}, n={len(values)})'


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('binary', help='the speech_features_bench program')
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--seconds', default='1,5,10,30,60,120')
    parser.add_argument('--min-time', type=float, default=0.5, help='seconds of timing per length and round')
    args = parser.parse_args()
    seconds = [int(s) for s in args.seconds.split(',')]

    filterbank = read_fixture('filterbank.f32', (128, N_FFT // 2 + 1))
    window = hann_window()
    check(filterbank, window)

    engine = {s: [] for s in seconds}
    reference = {s: [] for s in seconds}
    for _ in range(args.rounds):
        for s, rate in engine_rates(args.binary, seconds, args.min_time).items():
            engine[s].append(rate)
        for s in seconds:
            reference[s].append(numpy_rate(s, filterbank, window, args.min_time))

    print('Feature front end, seconds of audio per CPU second on one thread: median (range, rounds)')
    print(f'{"audio":>6}  {"engine":>30}  {"numpy":>30}  {"engine/numpy":>12}')
    worst_rate = worst_ratio = None
    for s in seconds:
        ratio = statistics.median(engine[s]) / statistics.median(reference[s])
        worst_rate = min(worst_rate or float('inf'), statistics.median(engine[s]))
        worst_ratio = min(worst_ratio or float('inf'), ratio)
        print(f'{s:>5}s  {summary(engine[s]):>30}  {summary(reference[s]):>30}  {ratio:>11.1f}x')
    print(f'slowest engine length: {worst_rate:.0f}x real time; smallest engine/numpy ratio: {worst_ratio:.1f}x')


if __name__ == '__main__':
    main()
