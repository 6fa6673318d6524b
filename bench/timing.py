"""Timing helpers shared by the benchmarks.

Every benchmark measures our code and its baseline in the same run, and
reports the ratio ours / baseline, so the figures do not depend on the machine.
"""
import gc
import time


def best_time(fn, repeat=7, number=None, min_time=0.05):
    """Best per-call time of fn() in seconds over `repeat` rounds.

    `number` calls make one round; when not given it is chosen so that a
    round lasts at least `min_time` seconds.
    """
    if number is None:
        number = 1
        while True:
            start = time.perf_counter()
            for _ in range(number):
                fn()
            if time.perf_counter() - start >= min_time:
                break
            number *= 2
    best = float("inf")
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat):
            start = time.perf_counter()
            for _ in range(number):
                fn()
            best = min(best, (time.perf_counter() - start) / number)
    finally:
        if gc_was_enabled:
            gc.enable()
    return best


def compare(name, ours, baseline, goal=None, **kwargs):
    """Times both callables alternately and prints one result line."""
    ours_t = best_time(ours, **kwargs)
    base_t = best_time(baseline, **kwargs)
    # A second pass of each smooths out frequency changes between the two.
    ours_t = min(ours_t, best_time(ours, **kwargs))
    base_t = min(base_t, best_time(baseline, **kwargs))
    ratio = ours_t / base_t
    verdict = ""
    if goal is not None:
        verdict = "  (goal <= %.2fx: %s)" % (goal, "met" if ratio <= goal else "MISSED")
    print("%-55s ours %10.2f us  baseline %10.2f us  ratio %.3f%s"
          % (name, ours_t * 1e6, base_t * 1e6, ratio, verdict), flush=True)
    return ratio
