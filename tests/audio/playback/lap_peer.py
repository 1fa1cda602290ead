"""Reads recorded lap files on its own and checks every sample against the signals that were fed.

Usage: lap_peer.py SPEC.json. SPEC holds "sine" (a 32-bit float WAV made by sox, fed as the second
input channel), "rampScale" (the first input channel carried frame / rampScale) and "laps", each
with "path", "start" and "end" frames of the input. Prints "ok" or the first mismatch; exit status 0
only when everything matches.
"""
import json
import sys

import numpy as np


def read_wav(path):
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, fmt = 12, None
    while pos + 8 <= len(data):
        chunk = data[pos:pos + 4]
        size = int.from_bytes(data[pos + 4:pos + 8], "little")
        body = data[pos + 8:pos + 8 + size]
        if chunk == b"fmt ":
            tag = int.from_bytes(body[0:2], "little")
            if tag == 0xFFFE:
                tag = int.from_bytes(body[24:26], "little")
            fmt = (tag, int.from_bytes(body[2:4], "little"), int.from_bytes(body[14:16], "little"))
        elif chunk == b"data":
            tag, channels, bits = fmt
            if tag != 3 or bits != 32:
                raise ValueError(f"{path}: not 32-bit float (format {tag}, {bits} bits)")
            return np.frombuffer(body, dtype="<f4").reshape(-1, channels)
        pos += 8 + size + (size & 1)
    raise ValueError(f"{path}: no data chunk")


def main():
    expected = json.load(open(sys.argv[1]))
    sine = read_wav(expected["sine"])[:, 0]
    scale = float(expected["rampScale"])
    for index, lap in enumerate(expected["laps"]):
        samples = read_wav(lap["path"])
        start, end = lap["start"], lap["end"]
        if samples.shape != (end - start, 2):
            print(f"lap {index}: shape {samples.shape}, expected {(end - start, 2)}")
            return 1
        ramp = (np.arange(start, end, dtype=np.float64) / scale).astype(np.float32)
        if not np.array_equal(samples[:, 0], ramp):
            bad = int(np.argmax(samples[:, 0] != ramp))
            print(f"lap {index}: ramp differs at frame {bad}: {samples[bad, 0]} vs {ramp[bad]}")
            return 1
        if not np.array_equal(samples[:, 1], sine[start:end]):
            bad = int(np.argmax(samples[:, 1] != sine[start:end]))
            print(f"lap {index}: sine differs at frame {bad}")
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
