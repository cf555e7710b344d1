"""Survey compilation: pulse counts, origins, directions and times follow from the
survey geometry (track length, speed, scan rates, sweep angle, tripod grid)."""
import copy
import math

import numpy as np
import pytest

import _engine_cpu
import _engine_cuda
import _engine_vk

MODULES = [(_engine_cpu, "embree"), (_engine_vk, "vulkan"), (_engine_cuda, "optix")]


def declaration(kind="aircraft", legs=(), pulse_rate=300000.0, scan_freq=100.0, scan_angle=20.0,
                optics="oscillating", angular_resolution=None, speed=60.0, altitude=500.0, height=1.5,
                width=100.0, depth=50.0):
    return {
        "schema_revision": 1,
        "scene_width": width,
        "scene_depth": depth,
        "scanner": {"pulse_rate": pulse_rate, "scan_freq": scan_freq, "scan_angle": scan_angle,
                    "optics": optics, "angular_resolution": angular_resolution},
        "platform": {"kind": kind, "altitude": altitude, "height": height, "speed": speed},
        "legs": list(legs),
    }


def waypoint(x, y, z=None, active=True):
    return {"kind": "waypoint", "x": x, "y": y, "z": z, "active": active}


def scan_position(x, y, z=None, azimuth=(0.0, 360.0), zenith=(30.0, 150.0)):
    return {"kind": "scan_position", "x": x, "y": y, "z": z, "azimuth_min": azimuth[0],
            "azimuth_max": azimuth[1], "zenith_min": zenith[0], "zenith_max": zenith[1]}


def compile_survey(decl, module=_engine_cpu):
    result = module.compile_lidar_survey(decl)
    pulses, times = result["pulses"], result["times_seconds"]
    assert pulses.dtype == np.float32 and pulses.ndim == 2 and pulses.shape[1] == 6
    assert times.dtype == np.float64 and times.shape == (pulses.shape[0],)
    return pulses[:, :3].astype(np.float64), pulses[:, 3:].astype(np.float64), times


@pytest.mark.parametrize("module, word", MODULES)
def test_every_module_compiles_the_same_survey(module, word):
    decl = declaration(pulse_rate=400.0, scan_freq=100.0)
    result = module.compile_lidar_survey(decl)
    assert set(result) == {"pulses", "times_seconds", "compiler_backend", "native"}
    assert result["compiler_backend"] == word and result["native"] is True
    reference = _engine_cpu.compile_lidar_survey(decl)
    np.testing.assert_array_equal(result["pulses"], reference["pulses"])
    np.testing.assert_array_equal(result["times_seconds"], reference["times_seconds"])


def test_aircraft_track_over_the_scene_centre_line():
    # No legs: the aircraft flies along y over x = width / 2, from y = 0 to the scene depth.
    width, depth, speed, scan_freq, pulse_rate, half_angle = 100.0, 50.0, 60.0, 100.0, 300000.0, 20.0
    origins, directions, times = compile_survey(declaration(width=width, depth=depth, speed=speed,
                                                            scan_freq=scan_freq, pulse_rate=pulse_rate,
                                                            scan_angle=half_angle))
    lines = math.floor(depth / speed * scan_freq)  # whole scan lines during the flight
    per_line = math.floor(pulse_rate / scan_freq)
    assert (lines, per_line) == (83, 3000)
    assert len(times) == lines * per_line

    np.testing.assert_allclose(np.linalg.norm(directions, axis=1), 1.0, atol=2e-7)
    np.testing.assert_array_equal(origins[:, 0], width / 2)
    np.testing.assert_array_equal(origins[:, 2], np.float32(500.0))
    # Each line starts from the middle of its share of the track.
    line_y = origins[::per_line, 1]
    np.testing.assert_allclose(line_y, (np.arange(lines) + 0.5) / lines * depth, rtol=1e-6)
    # The platform is where its speed has taken it, to within one line spacing.
    assert np.all(np.abs(origins[:, 1] - speed * times) <= depth / lines)
    # Scan lines sweep across the track (no along-track component), symmetric about nadir.
    np.testing.assert_array_equal(directions[:, 1], 0.0)
    nadir_angle = np.degrees(np.arctan2(-directions[:, 0], -directions[:, 2]))
    assert nadir_angle.min() == pytest.approx(-half_angle, abs=1e-5)
    assert nadir_angle.max() == pytest.approx(half_angle, abs=1e-5)
    # Pulses follow each other at the pulse rate; the first fires half a pulse period in.
    assert times[0] == pytest.approx(0.5 / pulse_rate, rel=1e-12)
    np.testing.assert_allclose(np.diff(times), 1.0 / pulse_rate, rtol=1e-6)


@pytest.mark.parametrize("optics, per_line, angles", [
    ("rotating", 4, [-20.0, -10.0, 0.0, 10.0]),
    ("oscillating", 4, [-20.0, -20.0 / 3.0, 20.0 / 3.0, 20.0]),
    ("rotating", 1, [-20.0]),
    ("oscillating", 1, [-20.0]),
])
def test_sweep_angles_of_one_scan_line(optics, per_line, angles):
    # Flying along +x: the cross-track direction is +y (to the left).
    decl = declaration(optics=optics, pulse_rate=100.0 * per_line, scan_freq=100.0, speed=10.0,
                       legs=[waypoint(0.0, 0.0), waypoint(10.0, 0.0)])
    origins, directions, _ = compile_survey(decl)
    assert len(directions) == 100 * per_line  # one second of flight at 100 lines per second
    np.testing.assert_array_equal(directions[:, 0], 0.0)
    measured = np.degrees(np.arctan2(directions[:, 1], -directions[:, 2]))[:per_line]
    np.testing.assert_allclose(measured, angles, atol=1e-5)


def test_inactive_segment_still_takes_its_flight_time_and_heights_interpolate():
    speed = 60.0
    legs = [waypoint(0.0, 0.0, active=False), waypoint(0.0, 60.0, z=100.0), waypoint(0.0, 120.0, z=200.0)]
    origins, directions, times = compile_survey(declaration(legs=legs, speed=speed, pulse_rate=1000.0,
                                                            scan_freq=100.0))
    assert len(times) == 100 * 10  # only the second segment: one second of flight
    assert np.all(times >= 60.0 / speed) and np.all(times <= 120.0 / speed)
    assert np.all((origins[:, 1] > 60.0) & (origins[:, 1] < 120.0))
    # Travel along +y: the sweep runs along x.
    np.testing.assert_array_equal(directions[:, 1], 0.0)
    np.testing.assert_allclose(origins[:, 2], 100.0 + (origins[:, 1] - 60.0) / 60.0 * 100.0, rtol=1e-6)


def test_vehicle_uses_its_height_and_legs_of_the_other_kind_are_ignored():
    legs = [waypoint(0.0, 0.0), scan_position(5.0, 5.0), waypoint(10.0, 0.0)]
    origins, _, _ = compile_survey(declaration(kind="vehicle", legs=legs, speed=5.0, pulse_rate=200.0,
                                               scan_freq=10.0, height=2.5))
    assert len(origins) == 20 * 20
    np.testing.assert_array_equal(origins[:, 2], 2.5)
    np.testing.assert_array_equal(origins[:, 1], 0.0)


def test_tripod_grid_covers_the_declared_azimuths_and_zeniths():
    pulse_rate = 1000.0
    legs = [scan_position(1.0, 2.0, z=3.0, azimuth=(0.0, 360.0), zenith=(30.0, 150.0)),
            scan_position(4.0, 5.0, azimuth=(90.0, 90.0)),  # empty azimuth range: no pulses
            scan_position(6.0, 7.0, azimuth=(0.0, 20.0), zenith=(80.0, 100.0))]
    origins, directions, times = compile_survey(declaration(kind="tripod", legs=legs, pulse_rate=pulse_rate,
                                                            angular_resolution=10.0, height=1.5))
    first = 36 * 12
    assert len(times) == first + 2 * 2
    np.testing.assert_allclose(np.linalg.norm(directions, axis=1), 1.0, atol=2e-7)
    np.testing.assert_array_equal(origins[:first], np.tile([1.0, 2.0, 3.0], (first, 1)))
    np.testing.assert_array_equal(origins[first:], np.tile([6.0, 7.0, 1.5], (4, 1)))
    zenith = np.degrees(np.arccos(np.clip(directions[:, 2], -1.0, 1.0)))
    azimuth = np.degrees(np.arctan2(directions[:, 0], -directions[:, 1])) % 360.0
    # Azimuth is the outer loop, zenith the inner one.
    expected_zenith = np.tile(np.arange(30.0, 150.0, 10.0), 36)
    expected_azimuth = np.repeat(np.arange(0.0, 360.0, 10.0), 12)
    np.testing.assert_allclose(zenith[:first], expected_zenith, atol=1e-4)
    azimuth_error = (azimuth[:first] - expected_azimuth + 180.0) % 360.0 - 180.0
    np.testing.assert_allclose(azimuth_error, 0.0, atol=1e-4)
    np.testing.assert_allclose(zenith[first:], [80.0, 90.0, 80.0, 90.0], atol=1e-4)
    np.testing.assert_array_equal(times, np.arange(len(times)) / pulse_rate)


def test_tripod_default_position_and_step_from_the_pulses_per_line():
    # 360 x 120 degrees at max(0.02, 120 / trunc(pulse_rate / scan_freq)) = 2 degrees.
    origins, directions, _ = compile_survey(declaration(kind="tripod", pulse_rate=6000.0, scan_freq=100.0,
                                                        height=1.5))
    assert len(origins) == 180 * 60
    np.testing.assert_array_equal(origins[0], [0.0, 0.0, 1.5])
    assert np.degrees(np.arccos(directions[0, 2])) == pytest.approx(30.0, abs=1e-5)


def test_host_conversions_of_nested_values():
    decl = declaration(pulse_rate=400, scan_freq=100)
    decl["scanner"] = list(decl["scanner"].items())  # converted with dict()
    decl["legs"] = (waypoint(0, 0), waypoint(0, 50))  # converted with list()
    _, _, times = compile_survey(decl)
    assert len(times) == math.floor(50 / 60 * 100) * 4


def with_changes(decl, **changes):
    decl = copy.deepcopy(decl)
    for path, value in changes.items():
        target = decl
        keys = path.split("__")
        for key in keys[:-1]:
            target = target[int(key)] if isinstance(target, list) else target[key]
        target[keys[-1]] = value
    return decl


AIRCRAFT = declaration()
TRIPOD = declaration(kind="tripod", angular_resolution=10.0)
TWO_POINTS = declaration(legs=[waypoint(0.0, 0.0), waypoint(0.0, 10.0)])


@pytest.mark.parametrize("decl, message", [
    (with_changes(AIRCRAFT, scene_width=math.inf), "LiDAR scene width must be finite"),
    (with_changes(AIRCRAFT, scene_depth=math.nan), "LiDAR scene depth must be finite"),
    (with_changes(AIRCRAFT, scanner__pulse_rate=math.inf), "LiDAR pulse rate must be finite"),
    (with_changes(AIRCRAFT, scanner__scan_freq=math.nan), "LiDAR scan frequency must be finite"),
    (with_changes(AIRCRAFT, scene_depth=0.0), "LiDAR scene dimensions must be finite and positive"),
    (with_changes(AIRCRAFT, scanner__scan_freq=-1.0), "LiDAR pulse rate and scan frequency must be positive"),
    (with_changes(AIRCRAFT, platform__kind="boat"),
     "unknown LiDAR platform kind: boat (accepted: 'aircraft', 'uav', 'tripod', 'vehicle')"),
    (with_changes(TWO_POINTS, legs__0__kind="hover"),
     "unknown LiDAR survey leg kind: hover (accepted: 'waypoint', 'scan_position')"),
    (with_changes(TWO_POINTS, platform__speed=0.0), "LiDAR mobile platform speed must be finite and positive"),
    (with_changes(TWO_POINTS, platform__speed=math.nan), "LiDAR mobile platform speed must be finite and positive"),
    # Segments shorter than a centimetre are skipped: the speed is never needed.
    (with_changes(TWO_POINTS, legs__1__y=0.005, platform__speed=0.0), "LiDAR survey generated no active pulses"),
    (with_changes(TWO_POINTS, scanner__pulse_rate=50.0), "LiDAR survey generated no active pulses"),
    (with_changes(TWO_POINTS, legs__0__active=False), "LiDAR survey generated no active pulses"),
    (with_changes(TWO_POINTS, legs__0__z=math.inf), "LiDAR survey pulses must be finite unit directions"),
    (with_changes(TWO_POINTS, scanner__scan_angle=math.nan), "LiDAR survey pulses must be finite unit directions"),
    (with_changes(TRIPOD, scanner__angular_resolution=0.0), "LiDAR angular resolution must be finite and positive"),
    (with_changes(TRIPOD, scanner__angular_resolution=math.nan),
     "LiDAR angular resolution must be finite and positive"),
    (with_changes(TRIPOD, legs=[scan_position(0.0, 0.0, azimuth=(0.0, math.inf))]),
     "LiDAR scan position angles must be finite"),
    (with_changes(TRIPOD, legs=[scan_position(0.0, 0.0, zenith=(-math.inf, 10.0))]),
     "LiDAR scan position angles must be finite"),
    (with_changes(TRIPOD, legs=[scan_position(0.0, math.nan)]), "LiDAR survey pulses must be finite unit directions"),
])
def test_declaration_errors(decl, message):
    with pytest.raises(ValueError) as info:
        _engine_cpu.compile_lidar_survey(decl)
    assert str(info.value) == message


LIMIT_MESSAGE = ("LiDAR survey would generate more than 16777216 pulses, which float32 pulse indices cannot "
                 "address exactly")
LINES_MESSAGE = ("LiDAR scan lines per survey segment (segment duration x scan frequency) must be finite and at "
                 "most 2147483647")
PER_LINE_MESSAGE = ("LiDAR pulses per scan line (pulse rate / scan frequency) must be finite and at most "
                    "2147483647")


@pytest.mark.parametrize("decl, message", [
    # Counts that the returns' float32 pulse index column could not tell apart.
    (declaration(kind="tripod", pulse_rate=300000.0, scan_freq=100.0), LIMIT_MESSAGE),  # 9000 x 3000
    (declaration(legs=[waypoint(0.0, 0.0), waypoint(0.0, 100.0)], speed=1.0), LIMIT_MESSAGE),  # 10000 x 3000
    (declaration(kind="tripod", angular_resolution=1e-6), LIMIT_MESSAGE),
    # Counts that do not fit the integers they become.
    (declaration(legs=[waypoint(0.0, 0.0), waypoint(0.0, 1e12)], speed=1.0), LINES_MESSAGE),
    (declaration(pulse_rate=1e300, scan_freq=1e-300), PER_LINE_MESSAGE),
    (declaration(kind="tripod", pulse_rate=1e12, scan_freq=1.0), PER_LINE_MESSAGE),
])
def test_counts_are_checked_before_they_become_integers(decl, message):
    with pytest.raises(ValueError) as info:
        _engine_cpu.compile_lidar_survey(decl)
    assert str(info.value) == message


@pytest.mark.parametrize("bad", [
    waypoint(math.inf, 10.0), waypoint(10.0, math.nan), waypoint(-math.inf, math.inf, active=False)])
def test_segments_touching_a_non_finite_waypoint_give_no_pulses_and_take_no_time(bad):
    # Each good segment is 10 m long at 60 m/s; the two touching the bad
    # waypoint are left out and the survey clock does not move for them.
    kw = dict(pulse_rate=400.0, scan_freq=100.0)
    first = compile_survey(declaration(legs=[waypoint(0.0, 0.0), waypoint(0.0, 10.0)], **kw))
    last = compile_survey(declaration(legs=[waypoint(0.0, 20.0), waypoint(0.0, 30.0)], **kw))
    origins, directions, times = compile_survey(declaration(
        legs=[waypoint(0.0, 0.0), waypoint(0.0, 10.0), bad, waypoint(0.0, 20.0), waypoint(0.0, 30.0)], **kw))
    np.testing.assert_array_equal(origins, np.concatenate([first[0], last[0]]))
    np.testing.assert_array_equal(directions, np.concatenate([first[1], last[1]]))
    np.testing.assert_allclose(times, np.concatenate([first[2], last[2] + 10.0 / 60.0]), rtol=1e-12)
    # With no finite segment left, the survey has no pulses at all.
    with pytest.raises(ValueError, match="^LiDAR survey generated no active pulses$"):
        _engine_cpu.compile_lidar_survey(declaration(legs=[waypoint(0.0, 0.0), bad], **kw))


def test_parsing_errors_come_in_key_order():
    # The schema is checked before anything else is read.
    with pytest.raises(ValueError, match="^unsupported native LiDAR survey declaration schema$"):
        _engine_cpu.compile_lidar_survey({"schema_revision": 2})
    # z is read before the leg kind is looked at.
    leg = waypoint(0.0, 0.0)
    del leg["z"]
    leg["kind"] = "hover"
    with pytest.raises(KeyError):
        _engine_cpu.compile_lidar_survey(declaration(legs=[leg]))
    with pytest.raises(KeyError):
        _engine_cpu.compile_lidar_survey({"schema_revision": 1})
    with pytest.raises(TypeError):
        _engine_cpu.compile_lidar_survey([("schema_revision", 1)])
    with pytest.raises(RuntimeError):  # a value without a float conversion
        _engine_cpu.compile_lidar_survey(with_changes(AIRCRAFT, scene_width="wide"))


def test_aircraft_ignores_a_bad_angular_resolution():
    _, _, times = compile_survey(with_changes(TWO_POINTS, scanner__angular_resolution=0.0,
                                              scanner__pulse_rate=200.0))
    assert len(times) == math.floor(10.0 / 60.0 * 100.0) * 2
