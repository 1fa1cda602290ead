#!/usr/bin/env python3
"""Independent measures for the audio-clip tests, in numpy.

  clip_peer.py peak FILE RATE ANSWER
        FILE: mono float32 samples; writes {"hz": the frequency of the spectrum's peak}
  clip_peer.py reduce WAV STEP ANSWER
        WAV: a 16-bit PCM file; writes {"frames": n, "rate": r, "channels": [{"max": [...],
        "min": [...], "rms": [...]}]} over buckets of STEP frames (the last one takes the rest):
        the largest sample above 0, the depth of the lowest sample at or below 0, and the RMS
"""
import json
import sys
import wave

import numpy as np


def peak(path, rate, answer):
    x = np.fromfile(path, dtype="<f4").astype(np.float64)
    x = x * np.hanning(len(x))
    n = 1
    while n < 8 * len(x):
        n *= 2
    spectrum = np.abs(np.fft.rfft(x, n))
    k = int(np.argmax(spectrum[1:-1])) + 1
    # Parabolic interpolation on the log magnitude around the peak bin.
    a, b, c = np.log(spectrum[k - 1 : k + 2] + 1e-30)
    delta = 0.5 * (a - c) / (a - 2 * b + c)
    with open(answer, "w") as out:
        json.dump({"hz": (k + delta) * rate / n}, out)


def reduce(path, step, answer):
    with wave.open(path, "rb") as wav:
        if wav.getsampwidth() != 2:
            raise SystemExit("16-bit PCM expected")
        channels = wav.getnchannels()
        rate = wav.getframerate()
        frames = wav.getnframes()
        data = np.frombuffer(wav.readframes(frames), dtype="<i2")
    samples = data.reshape(-1, channels).astype(np.float64) / 32768.0
    result = {"frames": int(samples.shape[0]), "rate": rate, "channels": []}
    starts = np.arange(0, samples.shape[0], step)
    for c in range(channels):
        x = samples[:, c]
        hi = np.maximum.reduceat(np.maximum(x, 0), starts)
        lo = np.maximum.reduceat(np.maximum(-x, 0), starts)
        counts = np.diff(np.append(starts, len(x)))
        rms = np.sqrt(np.add.reduceat(x * x, starts) / counts)
        result["channels"].append({"max": hi.tolist(), "min": lo.tolist(), "rms": rms.tolist()})
    with open(answer, "w") as out:
        json.dump(result, out)


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "peak":
        peak(sys.argv[2], float(sys.argv[3]), sys.argv[4])
    elif command == "reduce":
        reduce(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        raise SystemExit("unknown command " + command)
