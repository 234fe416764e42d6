import math
import random
import statistics

import pytest

from korvel import EvaluationError, RingBuffer

NONINCREASING = "trace times must strictly increase, but time {} does not follow {}"


def filled(capacity, samples):
    rb = RingBuffer(capacity)
    for t, v in samples:
        rb.push(t, v)
    return rb


def contents(rb):
    return [rb[i] for i in range(len(rb))]


def test_fill_evict_and_statistics():
    rb = RingBuffer(3)
    assert [rb.push(t, v) for t, v in [(0, 1), (1, 2), (2, 3)]] == [None, None, None]
    assert rb.is_full
    assert rb.push(3, 4) == (0.0, 1.0)
    assert rb.mean() == 3 and rb.variance() == 1 and rb.std_dev() == 1
    assert rb.front() == (1.0, 2.0) and rb.back() == (3.0, 4.0)
    assert contents(rb) == [(1, 2), (2, 3), (3, 4)]
    assert rb.min() == 2 and rb.max() == 4
    assert rb.time_range() == (1.0, 3.0)
    assert repr(rb) == "RingBuffer(len=3, capacity=3)"
    assert all(type(x) is float for x in rb.front())


def test_capacity_one():
    rb = RingBuffer(1)
    assert rb.push(0, 5) is None
    for i in range(1, 5):
        assert rb.push(i, 5 + i) == (i - 1, 4 + i)
        assert rb.mean() == 5 + i
        assert rb.variance() is None and rb.std_dev() is None


@pytest.mark.parametrize(
    "time, value, error",
    [
        (1, 0, None),
        (1 - 5e-10, 0, None),
        (0.5, 0, NONINCREASING.format("0.5", "1")),
        (1 - 2e-9, 0, NONINCREASING.format("0.999999998", "1")),
        (float("nan"), 0, "a trace time was not finite: NaN"),
        (math.inf, 0, "a trace time was not finite: inf"),
        (-math.inf, float("nan"), "a trace time was not finite: -inf"),
        (2, float("nan"), "a trace value was not finite: NaN"),
        (2, -math.inf, "a trace value was not finite: -inf"),
    ],
)
def test_push_checks(time, value, error):
    rb = filled(2, [(0.25, 7), (1, 3)])
    if error is None:
        assert rb.push(time, value) == (0.25, 7)
        return
    with pytest.raises(EvaluationError) as exc:
        rb.push(time, value)
    assert exc.value.args == (error,)
    assert contents(rb) == [(0.25, 7), (1, 3)]
    assert rb.mean() == 5 and rb.variance() == 8


def test_equal_and_slightly_earlier_times_are_accepted():
    rb = filled(5, [(1, 0), (1, 1), (1 - 5e-10, 2)])
    assert len(rb) == 3


def test_positions_and_subscripts():
    rb = filled(4, [(t, 10 * t) for t in range(6)])  # wrapped: holds times 2..5
    assert contents(rb) == [(2, 20), (3, 30), (4, 40), (5, 50)]
    assert rb.get(0) == rb.front()
    assert rb.get(3) == rb.back() == rb[-1]
    assert rb[-4] == rb.front()
    assert rb.get(4) is None and rb.get(2**64 - 1) is None
    for index in (4, -5, 2**63 - 1, -(2**63)):
        with pytest.raises(IndexError) as exc:
            rb[index]
        assert exc.value.args == ("ring buffer index out of range",)
    assert rb.pop_front() == (2, 20)
    assert rb.pop_back() == (5, 50)
    assert contents(rb) == [(3, 30), (4, 40)]
    assert rb.mean() == 35 and rb.variance() == 50


def test_empty_buffer():
    rb = RingBuffer(3)
    assert rb.is_empty and not rb.is_full and len(rb) == 0
    for method in (rb.front, rb.back, rb.pop_front, rb.pop_back, rb.mean, rb.variance, rb.std_dev,
                   rb.min, rb.max, rb.time_range):
        assert method() is None
    assert rb.at_time(0) is None and rb.closest_to_time(0) is None
    assert rb.between(-math.inf, math.inf) == []
    assert rb.recompute_statistics() is None
    with pytest.raises(IndexError):
        rb[0]


def test_popping_the_only_sample_resets_statistics():
    rb = filled(3, [(0, 0.1)])
    rb.pop_back()
    rb.push(1, 4)
    assert rb.mean() == 4


def test_clear():
    rb = filled(3, [(0, 1), (1, 2), (2, 3), (3, 4)])
    assert rb.clear() is None
    assert rb.is_empty and rb.capacity == 3
    assert repr(rb) == "RingBuffer(len=0, capacity=3)"
    rb.push(-10, 6)
    assert contents(rb) == [(-10, 6)] and rb.mean() == 6


def test_time_lookups():
    rb = filled(8, [(1, 10), (2, 20), (2 + 5e-10, 21), (4, 40)])
    at = [(1, 10), (1 + 5e-10, 10), (1 + 2e-9, None), (2, 20), (2 + 1.2e-9, 21), (3, None),
          (4 + 9e-10, 40), (0, None), (5, None), (float("nan"), None)]
    for t, v in at:
        assert rb.at_time(t) == v, t
    closest = [(-100, (1, 10)), (1.5, (1, 10)), (1.6, (2, 20)), (3.2, (4, 40)), (100, (4, 40)),
               (float("nan"), (1, 10))]
    for t, s in closest:
        assert rb.closest_to_time(t) == s, t
    everything = [(1, 10), (2, 20), (2 + 5e-10, 21), (4, 40)]
    between = [((2, 1), []), ((2, 2), everything[1:3]), ((1.5, 3.9), everything[1:3]),
               ((-math.inf, math.inf), everything), ((4.5, 9), []),
               ((float("nan"), 2), everything[:3]), ((1, float("nan")), [])]
    for (start, end), samples in between:
        assert rb.between(start, end) == samples, (start, end)


def test_long_sequences_track_a_direct_computation():
    gen = random.Random(4)
    for capacity, offset, spread in [(2, 0, 1), (16, 5, 0.5), (100, 1e6, 1), (333, -2e3, 50)]:
        rb = RingBuffer(capacity)
        model = []
        t = 0.0
        for _ in range(50000):
            op = gen.random()
            if op < 0.1:
                assert rb.pop_front() == ((model.pop(0)) if model else None)
            elif op < 0.2:
                assert rb.pop_back() == ((model.pop()) if model else None)
            else:
                t += 0.5
                v = gen.gauss(offset, spread)
                rb.push(t, v)
                if len(model) == capacity:
                    model.pop(0)
                model.append((t, v))
        values = [v for _, v in model]
        assert contents(rb) == model
        if len(values) < 2:
            continue
        scale = abs(offset) + spread
        assert rb.mean() == pytest.approx(statistics.fmean(values), abs=1e-9 * scale)
        assert rb.variance() == pytest.approx(statistics.variance(values), abs=1e-6 * spread**2 + 1e-12 * scale**2)
        assert rb.std_dev() == pytest.approx(statistics.stdev(values), rel=1e-5)
        rb.recompute_statistics()
        assert rb.mean() == pytest.approx(statistics.fmean(values), abs=1e-12 * scale)
        assert rb.variance() == pytest.approx(statistics.variance(values), rel=1e-9)
        assert rb.min() == min(values) and rb.max() == max(values)


def test_recompute_after_large_offsets():
    rb = RingBuffer(10)
    t = 0
    for i in range(100000):
        t += 1
        rb.push(t, 1e8 + (i % 10) * 0.37 + 1e8 * (i % 3))
    for i in range(1, 11):
        t += 1
        rb.push(t, 1e8 + i)
    drifted = rb.variance()
    rb.recompute_statistics()
    assert rb.mean() == pytest.approx(1e8 + 5.5, rel=1e-15)
    assert rb.variance() == pytest.approx(55 / 6, rel=1e-12)
    assert drifted != rb.variance()


def test_negative_zeros_keep_their_sign():
    rb = filled(3, [(0, -0.0), (1, -0.0)])
    rb.recompute_statistics()
    assert math.copysign(1, rb.mean()) == -1


def test_overflowing_values_give_variance_zero():
    rb = filled(3, [(0, 1.5e308), (1, -1.5e308)])
    assert rb.variance() == 0 and rb.std_dev() == 0


def test_capacity_errors():
    with pytest.raises(EvaluationError) as exc:
        RingBuffer(0)
    assert exc.value.args == ("invalid ring buffer configuration: capacity must be at least 1",)
    with pytest.raises(OverflowError):
        RingBuffer(-1)
    with pytest.raises(TypeError, match="argument 'capacity'"):
        RingBuffer(3.0)
    # Storage far beyond memory is refused in an orderly way, never by the
    # operating system killing the process.
    for capacity in (2**64 - 1, 2**60, 2**46):
        try:
            rb = RingBuffer(capacity)
        except MemoryError:
            continue
        assert rb.capacity == capacity
        rb.push(1, 2)
        assert rb.back() == (1, 2)


def test_argument_errors():
    rb = filled(3, [(0, 1)])
    for call, name in [
        (lambda: rb.push("1", 2), "time"),
        (lambda: rb.push(1, None), "value"),
        (lambda: rb.get(1.0), "index"),
        (lambda: rb.at_time("x"), "time"),
        (lambda: rb.closest_to_time(None), "time"),
        (lambda: rb.between("a", 1), "start"),
        (lambda: rb.between(0, "b"), "end"),
        (lambda: rb["0"], "index"),
        (lambda: rb[0.0], "index"),
    ]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            call()
    with pytest.raises(OverflowError):
        rb.get(-1)
    with pytest.raises(OverflowError):
        rb[2**63]
    assert contents(rb) == [(0, 1)]
    # Lookups take any float, finite or not; only push checks finiteness.
    assert rb.at_time(math.inf) is None
    assert rb.push(time=1, value=True) is None and rb.back() == (1, 1)


def test_class_surface():
    assert RingBuffer.__text_signature__ == "(capacity)"
    assert RingBuffer.__doc__ == "A fixed-capacity window over the most recent samples, with rolling statistics."
    assert RingBuffer.push.__doc__ == "Append a sample, returning the evicted oldest sample."
    assert RingBuffer.push.__text_signature__ == "($self, time, value)"
    assert RingBuffer.between.__text_signature__ == "($self, start, end)"
    rb = RingBuffer(2)
    with pytest.raises(AttributeError):
        rb.capacity = 5


def test_conversions_run_under_the_borrow():
    rb = filled(3, [(0, 1)])

    class Sneaky:
        def __float__(self):
            return rb.mean()

    # push holds the buffer exclusively while it converts its arguments.
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        rb.push(1, Sneaky())
    assert contents(rb) == [(0, 1)]
