"""Return timeline: a return arrives one round trip at the speed of light after
its pulse was emitted; the summary is order-independent; event classes."""
import math
import struct

import numpy as np
import pytest

import _engine_cpu
import _engine_cuda
import _engine_vk

SPEED_OF_LIGHT = 299792458.0  # metres per second, exact by definition of the metre
MASK = (1 << 64) - 1


def splitmix64_finaliser(x):
    x ^= x >> 30
    x = (x * 0xBF58476D1CE4E5B9) & MASK
    x ^= x >> 27
    x = (x * 0x94D049BB133111EB) & MASK
    return x ^ (x >> 31)


def bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def rows(ranges, pulse_indices):
    points = np.zeros((len(ranges), 8), np.float32)
    points[:, 6] = ranges
    points[:, 7] = pulse_indices
    return points


@pytest.mark.parametrize("module", [_engine_cpu, _engine_vk, _engine_cuda])
def test_time_resolved_functions_in_every_module(module):
    for name in ("_classify_lidar_trace_event", "_classify_lidar_surface_event", "_classify_lidar_volume_event",
                 "_compile_lidar_return_timeline"):
        assert callable(getattr(module, name))
    result = module._compile_lidar_return_timeline(points=rows([1.0], [0]), pulse_times=[0.0])
    assert result["arrival_times"][0] == 2.0 / SPEED_OF_LIGHT


def test_arrival_is_emission_plus_the_light_round_trip():
    pulse_times = np.array([0.0, 1e-3, 2.5, 7.0])
    ranges = np.array([0.0, 1.0, 149.896229, 1234.5, 3e5, 0.15], np.float32)
    indices = np.array([0, 1, 2, 3, 1, 3], np.float32)
    result = _engine_cpu._compile_lidar_return_timeline(rows(ranges, indices), pulse_times)
    emission, arrival = result["emission_times"], result["arrival_times"]
    assert emission.dtype == np.float64 and arrival.dtype == np.float64
    np.testing.assert_array_equal(emission, pulse_times[indices.astype(int)])
    np.testing.assert_allclose(arrival - emission, 2.0 * ranges.astype(np.float64) / SPEED_OF_LIGHT,
                               rtol=1e-12, atol=1e-15)
    # 149.896229 m is one microsecond of round trip.
    assert arrival[2] - emission[2] == pytest.approx(1e-6, rel=1e-8)
    summary = result["summary"]
    assert summary["num_returns"] == len(ranges)
    assert summary["min_emission_seconds"] == emission.min()
    assert summary["max_emission_seconds"] == emission.max()
    assert summary["min_arrival_seconds"] == arrival.min()
    assert summary["max_arrival_seconds"] == arrival.max()


def test_identity_checksum_mixes_arrival_and_emission_bits_independently_of_row_order():
    rng = np.random.default_rng(7)
    pulse_times = np.sort(rng.uniform(0.0, 2.0, 50))
    points = rows(rng.uniform(0.0, 500.0, 200).astype(np.float32), rng.integers(0, 50, 200))
    result = _engine_cpu._compile_lidar_return_timeline(points, pulse_times)
    expected = 0
    for e, a in zip(result["emission_times"], result["arrival_times"]):
        expected ^= splitmix64_finaliser(splitmix64_finaliser(bits(a)) ^ bits(e))
    assert result["summary"]["identity_xor"] == expected
    shuffled = _engine_cpu._compile_lidar_return_timeline(points[rng.permutation(200)], pulse_times)
    assert shuffled["summary"] == result["summary"]
    # A single return of range 0 from a pulse at t = 1 s.
    single = _engine_cpu._compile_lidar_return_timeline(rows([0.0], [0]), [1.0])
    assert single["summary"]["identity_xor"] == 0xFFC6D98AC2450700


def test_no_returns_give_an_all_zero_summary():
    result = _engine_cpu._compile_lidar_return_timeline(np.zeros((0, 8), np.float32), [1.0])
    assert result["emission_times"].shape == (0,) and result["arrival_times"].shape == (0,)
    assert result["summary"] == {"num_returns": 0, "min_emission_seconds": 0.0, "max_emission_seconds": 0.0,
                                 "min_arrival_seconds": 0.0, "max_arrival_seconds": 0.0, "identity_xor": 0}


PULSE_INDEX = "native LiDAR return contains an invalid pulse_index"
RANGE = "native LiDAR return contains an invalid range"


@pytest.mark.parametrize("points, pulse_times, error, message", [
    (rows([1.0], [2.5]), [0.0, 1.0, 2.0], RuntimeError, PULSE_INDEX),
    (rows([1.0], [-1.0]), [0.0, 1.0, 2.0], RuntimeError, PULSE_INDEX),
    (rows([1.0], [3.0]), [0.0, 1.0, 2.0], RuntimeError, PULSE_INDEX),
    (rows([1.0], [math.nan]), [0.0], RuntimeError, PULSE_INDEX),
    (rows([1.0], [1e30]), [0.0], RuntimeError, PULSE_INDEX),  # far beyond any integer type
    (rows([1.0], [-1e30]), [0.0], RuntimeError, PULSE_INDEX),
    (rows([-0.1], [0.0]), [0.0], RuntimeError, RANGE),
    (rows([math.inf], [0.0]), [0.0], RuntimeError, RANGE),
    (rows([math.nan], [5.0]), [0.0], RuntimeError, RANGE),  # the range is checked before the index bounds
    (rows([1.0, 1.0], [0.0, 0.0]), [0.0, math.nan], ValueError, "transient pulse emission times must be finite"),
    (rows([1.0], [0.0]), [math.inf], ValueError, "transient pulse emission times must be finite"),
    (np.zeros((2, 7), np.float32), [0.0], ValueError, "points must be a contiguous float32 [N, 8] array"),
    (np.zeros(8, np.float32), [0.0], ValueError, "points must be a contiguous float32 [N, 8] array"),
    (rows([1.0], [0.0]), [], ValueError, "pulse_times must be a non-empty float64 [N] array"),
    (rows([1.0], [0.0]), [[0.0]], ValueError, "pulse_times must be a non-empty float64 [N] array"),
])
def test_timeline_errors(points, pulse_times, error, message):
    with pytest.raises(error) as info:
        _engine_cpu._compile_lidar_return_timeline(points, pulse_times)
    assert type(info.value) is error and str(info.value) == message


def test_array_likes_are_converted():
    result = _engine_cpu._compile_lidar_return_timeline([[0, 0, 0, 0, 1, 1, 3.0, 1]], np.array([0, 2], np.int64))
    assert result["emission_times"][0] == 2.0
    strided = np.zeros((4, 8), np.float64)[::2]
    strided[:, 7] = [0, 1]
    assert _engine_cpu._compile_lidar_return_timeline(strided, [0.0, 5.0])["emission_times"].tolist() == [0.0, 5.0]


@pytest.mark.parametrize("function, args, code", [
    ("_classify_lidar_trace_event", (False, False), 0),
    ("_classify_lidar_trace_event", (False, True), 0),
    ("_classify_lidar_trace_event", (True, True), 1),
    ("_classify_lidar_trace_event", (True, False), 2),
    ("_classify_lidar_surface_event", (False, 1.0), 0),
    ("_classify_lidar_surface_event", (True, 1e-7), 2),
    ("_classify_lidar_surface_event", (True, 1e-6), 3),
    ("_classify_lidar_surface_event", (True, 0.5), 3),
    ("_classify_lidar_surface_event", (True, math.nan), 2),  # an undefined cosine never contributes
    ("_classify_lidar_volume_event", (False, 1.0, 1.0), 0),
    ("_classify_lidar_volume_event", (True, 0.0, 1.0), 2),
    ("_classify_lidar_volume_event", (True, -1.0, 1.0), 2),
    ("_classify_lidar_volume_event", (True, 0.5, 0.0), 3),
    ("_classify_lidar_volume_event", (True, 0.5, 0.25), 4),
    ("_classify_lidar_volume_event", (True, math.nan, 1.0), 2),
    ("_classify_lidar_volume_event", (True, 0.5, math.nan), 3),
])
def test_event_classes(function, args, code):
    result = getattr(_engine_cpu, function)(*args)
    assert type(result) is int and result == code


def test_classifiers_take_keywords():
    assert _engine_cpu._classify_lidar_trace_event(hit=True, hit_is_medium_boundary=False) == 2
    assert _engine_cpu._classify_lidar_surface_event(range_accepted=True, absolute_incidence_cosine=0.9) == 3
    assert _engine_cpu._classify_lidar_volume_event(has_active_medium=True, directional_extinction=0.1,
                                                    contribution=0.1) == 4
