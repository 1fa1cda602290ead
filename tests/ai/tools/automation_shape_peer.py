"""Reference points of the automation planner's curved shapes, computed in numpy float32.

Writes one line per point, "<case> <tick> <value>", for:
  ease, exponential: anchors (bar 0, -20) and (bar 1, -2) over one 4/4 bar (1920 ticks);
  oscillation: anchors -30 and -6, rate 1 bar, over bars 0-2.
"""
import sys

import numpy as np

f32 = np.float32


def anchored(kind, start_tick, end_tick, v0, v1):
    points = [(start_tick, f32(v0))]
    gap = end_tick - start_tick
    n = min(gap, 20)
    for j in range(1, n):
        F = f32(j) / f32(n)
        offset = int((f32(gap) * f32(j)) / f32(n))
        G = F if kind == "exponential" else f32(3) - f32(2) * F
        value = f32(v0) + (f32(v1) - f32(v0)) * (G * (F * F))
        points.append((start_tick + offset, value))
    points.append((end_tick, f32(v1)))
    return points


def oscillation(start_tick, end_tick, low, high, period):
    P = f32(period)
    step = max(int(P / f32(12)), 1)
    two_pi = f32(2) * f32(np.pi)
    half_pi = f32(np.pi) / f32(2)
    lo, hi = f32(low), f32(high)

    def at(t):
        x = two_pi * f32(t - start_tick) / P - half_pi
        return (t, lo + (hi - lo) * ((np.sin(x, dtype=np.float32) + f32(1)) * f32(0.5)))

    points, t = [], start_tick
    while t <= end_tick:
        points.append(at(t))
        t += step
    if points[-1][0] < end_tick:
        points.append(at(end_tick))
    return points


def main():
    with open(sys.argv[1], "w") as out:
        for kind in ("ease", "exponential"):
            for tick, value in anchored(kind, 0, 1920, -20, -2):
                out.write(f"{kind} {tick} {float(value)!r}\n")
        for tick, value in oscillation(0, 3840, -30, -6, 1920):
            out.write(f"oscillation {tick} {float(value)!r}\n")


if __name__ == "__main__":
    main()
