"""Timing helpers shared by the Python benchmark scripts (imported from the
scripts' own folder, which Python puts first on the import path)."""
import time
import timeit


def best_with_result(fn, repeats=3):
    """The shortest of `repeats` timed calls of fn, in seconds, and the last call's result."""
    best = float("inf")
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def best_of(fn, repeats=3):
    """The shortest of `repeats` timed calls of fn, in seconds."""
    return best_with_result(fn, repeats)[0]


def per_call(stmt, number, names):
    """Seconds per execution of `stmt` with the given globals: the best of five
    timeit runs of `number` executions each."""
    seconds = min(timeit.repeat(stmt, globals=names, number=number, repeat=5))
    return seconds / number
