#!/usr/bin/env python3
"""Voice-like test signals with a known pitch, and an independent pitch measure, in numpy.

  pitch_signals.py signals OUT     writes <name>.f32 (mono float32, 48 kHz), <name>.hz.f32 (the
                                   true pitch of every sample, 0 where none) and signals.json
  pitch_signals.py pulse OUT HZ SECONDS
                                   writes pulse.f32, a unit pulse train
  pitch_signals.py measure FILE ANSWER
                                   writes {"hz": f0 of the middle half} (autocorrelation)
  pitch_signals.py track FILE ANSWER
                                   writes {"hz": [...]}: f0 every 10 ms over 40 ms windows
  pitch_signals.py yin FILE ANSWER RATE ROUNDS
                                   the YIN reference (cumulative-mean-normalised difference of the
                                   pYIN family, vectorised over frames and lags) on FILE at RATE,
                                   timed: writes {"seconds": [...], "frames": n, "hz": [...]}
"""
import json
import os
import sys
import time

import numpy as np

RATE = 48000


def voice(hz, rng, noise=0.0):
    """A harmonic voice following the per-sample pitch `hz` (0: silent)."""
    phase = 2 * np.pi * np.cumsum(hz) / RATE
    out = np.zeros(len(hz))
    phases = rng.uniform(0, 2 * np.pi, 8)
    for k in range(1, 9):
        partial = np.sin(k * phase + phases[k - 1]) / k
        # No partial above 20 kHz.
        partial[k * hz > 20000] = 0
        out += partial
    out *= 0.3 * (hz > 0)
    if noise:
        out += noise * rng.standard_normal(len(hz))
    return out


def ramp_edges(signal, hz, ms=8):
    """Short fades at the starts and ends of the voiced stretches, as a singer's onsets."""
    n = int(RATE * ms / 1000)
    voiced = (hz > 0).astype(float)
    kernel = np.ones(n) / n
    envelope = np.convolve(voiced, kernel, mode="same")
    return signal * np.minimum(envelope, voiced)


def write(folder, name, signal, hz):
    signal.astype("<f4").tofile(os.path.join(folder, name + ".f32"))
    hz.astype("<f4").tofile(os.path.join(folder, name + ".hz.f32"))


def signals(folder):
    rng = np.random.default_rng(7)
    described = []
    for f in (80.0, 110.0, 220.0, 440.0, 660.0, 1000.0):
        hz = np.full(RATE, f)
        name = "steady-%d" % int(f)
        write(folder, name, voice(hz, rng), hz)
        described.append({"name": name, "notes": [[0.0, 1.0]]})

    t = np.arange(2 * RATE) / RATE
    hz = 220.0 * 1.5 ** (t / 2.0)  # a fifth up over two seconds, exponentially
    write(folder, "glide", voice(hz, rng), hz)
    described.append({"name": "glide", "notes": []})

    t = np.arange(int(1.5 * RATE)) / RATE
    hz = 300.0 * 2 ** (0.5 / 12 * np.sin(2 * np.pi * 5.5 * t))  # ±50 cents at 5.5 Hz
    write(folder, "vibrato", voice(hz, rng), hz)
    described.append({"name": "vibrato", "notes": [[0.0, 1.5]]})

    # Three sung notes over breath noise: 0.5 s of tone, 0.25 s gaps.
    spans = [(0.25, 0.75, 196.0), (1.0, 1.5, 247.0), (1.75, 2.25, 294.0)]
    hz = np.zeros(int(2.5 * RATE))
    for start, end, f in spans:
        hz[int(start * RATE):int(end * RATE)] = f
    signal = ramp_edges(voice(hz, rng), hz) + 0.01 * rng.standard_normal(len(hz))
    write(folder, "breath", signal, hz)
    described.append({"name": "breath", "notes": [[s, e] for s, e, _ in spans]})

    # A melody in C major, the 2nd and 4th notes sung 40 cents flat: 0.4 s notes, 0.15 s rests.
    midis = [60.0, 62.0 - 0.4, 64.0, 65.0 - 0.4, 67.0]
    hz = np.zeros(int(0.15 * RATE))
    spans = []
    for m in midis:
        start = len(hz) / RATE
        hz = np.concatenate([hz, np.full(int(0.4 * RATE), 440.0 * 2 ** ((m - 69) / 12)), np.zeros(int(0.15 * RATE))])
        spans.append([start, start + 0.4])
    write(folder, "sung-flat", ramp_edges(voice(hz, rng), hz), hz)
    described.append({"name": "sung-flat", "notes": spans, "midis": midis})

    with open(os.path.join(folder, "signals.json"), "w") as f:
        json.dump({"rate": RATE, "signals": described}, f)


def pulse(folder, hz, seconds):
    n = int(float(seconds) * RATE)
    period = RATE / float(hz)
    signal = np.zeros(n)
    signal[np.round(np.arange(0, n, period)).astype(int).clip(0, n - 1)] = 1.0
    signal.astype("<f4").tofile(os.path.join(folder, "pulse.f32"))


def f0(x):
    """Autocorrelation pitch: the first lag whose peak reaches 80 % of the best in 50...1000 Hz."""
    x = x - np.mean(x)
    n = len(x)
    spectrum = np.fft.rfft(x, 2 * n)
    r = np.fft.irfft(np.abs(spectrum) ** 2)[:n]
    if r[0] <= 0:
        return 0.0
    r = r / r[0]
    lo, hi = RATE // 1000, min(RATE // 50, n - 2)
    best = np.max(r[lo:hi])
    for lag in range(lo, hi):
        if r[lag] >= 0.8 * best and r[lag] >= r[lag - 1] and r[lag] >= r[lag + 1]:
            a, b, c = r[lag - 1], r[lag], r[lag + 1]
            den = a - 2 * b + c
            shift = 0.5 * (a - c) / den if den != 0 else 0.0
            return RATE / (lag + shift)
    return 0.0


def yin(x, rate, frame=2048, hop=512, fmin=70.0, fmax=500.0, threshold=0.15):
    """f0 per frame (0 where none), vectorised over lags within each frame: the difference
    function by FFT cross-correlation and prefix energies, normalised by its cumulative mean, the
    first lag under the threshold descended to its local minimum (else the global minimum),
    refined by a parabola."""
    win = frame // 2
    tau_min = max(1, int(rate / fmax))
    tau_max = min(frame - win - 1, int(rate / fmin))
    count = (len(x) - frame) // hop + 1
    if count <= 0:
        return np.zeros(0)
    size = 2 * frame
    prefix = np.concatenate([[0.0], np.cumsum(np.asarray(x, dtype=np.float64) ** 2)])
    taus = np.arange(1, tau_max + 1)
    hz = np.zeros(count)
    for i in range(count):
        s = i * hop
        y = x[s:s + frame]
        # Cross-correlation of the frame's first half with the whole frame, lags 1...tau_max.
        acf = np.fft.irfft(np.conj(np.fft.rfft(y[:win], size)) * np.fft.rfft(y, size), size)[1:tau_max + 1]
        e0 = prefix[s + win] - prefix[s]
        e = prefix[s + win + taus] - prefix[s + taus]
        d = e0 + e - 2 * acf
        cmnd = taus * d / np.maximum(np.cumsum(d), 1e-12)
        eligible = cmnd[tau_min - 1:]
        below = np.flatnonzero(eligible < threshold)
        if below.size:
            rising = np.flatnonzero(eligible[below[0] + 1:] >= eligible[below[0]:-1])
            k = below[0] + (rising[0] if rising.size else eligible.size - 1 - below[0])
        else:
            k = int(np.argmin(eligible))
        tau = k + tau_min
        c = cmnd[tau - 1]
        left = cmnd[tau - 2] if tau > 1 else c
        right = cmnd[tau] if tau < tau_max else c
        den = left - 2 * c + right
        shift = (left - right) * 0.5 / den if abs(den) > 1e-12 else 0.0
        refined = tau + shift if abs(shift) < 1 else tau
        hz[i] = rate / refined if 1 - c >= 0.6 else 0.0
    return hz


def read(path):
    return np.fromfile(path, dtype="<f4").astype(np.float64)


def main():
    command = sys.argv[1]
    if command == "signals":
        signals(sys.argv[2])
    elif command == "pulse":
        pulse(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "measure":
        x = read(sys.argv[2])
        answer = {"hz": f0(x[len(x) // 4: 3 * len(x) // 4])}
        with open(sys.argv[3], "w") as f:
            json.dump(answer, f)
    elif command == "track":
        x = read(sys.argv[2])
        window, step = int(0.04 * RATE), int(0.01 * RATE)
        answer = {"hz": [f0(x[s:s + window]) for s in range(0, len(x) - window, step)]}
        with open(sys.argv[3], "w") as f:
            json.dump(answer, f)
    elif command == "yin":
        x = np.fromfile(sys.argv[2], dtype="<f4")
        rate, rounds = float(sys.argv[4]), int(sys.argv[5])
        seconds = []
        for _ in range(rounds):
            start = time.perf_counter()
            hz = yin(x, rate)
            seconds.append(time.perf_counter() - start)
        with open(sys.argv[3], "w") as f:
            json.dump({"seconds": seconds, "frames": len(hz), "hz": hz.tolist()}, f)
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
