"""The spectrum display's reference computation in numpy.

usage: spectrum_peer.py SAMPLES.f32 SAMPLE_RATE OUT.json

Reads one window of float32 samples and writes {"bands": [...], "display": [...]}: the linear level
of each of 200 logarithmic bands from 20 Hz to 20 kHz and its display value for a first window
(nothing smoothed yet).
"""
import json
import math
import sys

import numpy as np


def main():
    samples = np.fromfile(sys.argv[1], dtype=np.float32)
    rate = float(sys.argv[2])
    n = len(samples)
    index = np.arange(n, dtype=np.float32)
    # Symmetric Hann window in single precision, 2π written as 6.2831850.
    window = ((np.float32(1) - np.cos(np.float32(6.2831850) * index / np.float32(n - 1))) * np.float32(0.5)).astype(
        np.float32)
    spectrum = np.fft.rfft((samples * window).astype(np.float32).astype(np.float64))
    # The packed real FFT: every value twice the plain DFT, DC and Nyquist together in bin 0.
    magnitudes = 2.0 * np.abs(spectrum[: n // 2])
    magnitudes[0] = math.hypot(2.0 * spectrum[0].real, 2.0 * spectrum[n // 2].real)

    count, low, high = 200, 20.0, 20000.0
    ratio = (high / low) ** (1.0 / (count - 1))
    half = math.sqrt(ratio)
    width = rate / n
    bins = n // 2
    bands = []
    for i in range(count):
        f = low * ratio ** i
        if f >= rate / 2:
            bands.append(0.0)
            continue
        lo = math.ceil(f / half / width)
        hi = math.ceil(half * f / width)
        if lo < hi and lo < bins:
            bands.append(float(max(0.0, magnitudes[max(lo, 0):min(hi, bins)].max(initial=0.0))))
            continue
        p = f / width
        k = min(max(math.floor(p), 0), bins - 2)
        u = p - k
        a = math.log10(max(magnitudes[k], 1e-9))
        b = math.log10(max(magnitudes[k + 1], 1e-9))
        bands.append(10.0 ** ((1 - u) * a + u * b))

    reference = 20 * math.log10(n / 4)
    floor = max(reference - 60, -140)
    display = [min(max((20 * math.log10(max(v, 1e-9)) - floor) / 60, 0.0), 1.0) for v in bands]
    with open(sys.argv[3], "w") as out:
        json.dump({"bands": bands, "display": display}, out)


if __name__ == "__main__":
    main()
