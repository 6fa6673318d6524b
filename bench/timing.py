"""Timing helpers shared by the benchmarks.

Every benchmark measures our code and its baseline in the same run, and
reports the ratio ours / baseline, so the figures do not depend on the machine.
"""
import gc
import time


def _calibrate(fn, min_time):
    number = 1
    while True:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        if time.perf_counter() - start >= min_time:
            return number
        number *= 2


def _round(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def compare(name, ours, baseline, goal=None, repeat=15, number=None, min_time=0.05):
    """Times both callables in alternating rounds and prints one result line.

    Alternating rounds see the same machine load, so a busy machine slows
    both sides alike; the best round of each side is kept.
    """
    if number is None:
        number = max(_calibrate(ours, min_time), _calibrate(baseline, min_time))
    ours_t = base_t = float("inf")
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat):
            ours_t = min(ours_t, _round(ours, number))
            base_t = min(base_t, _round(baseline, number))
    finally:
        if gc_was_enabled:
            gc.enable()
    ratio = ours_t / base_t
    verdict = ""
    if goal is not None:
        verdict = "  (goal <= %.2fx: %s)" % (goal, "met" if ratio <= goal else "MISSED")
    print("%-55s ours %10.2f us  baseline %10.2f us  ratio %.3f%s"
          % (name, ours_t * 1e6, base_t * 1e6, ratio, verdict), flush=True)
    return ratio
