"""Values no physical input can take are refused in every module with the
same error, the usual message and then the value, its bound and its unit,
and nothing in the scene changes: a beam half angle given in degrees, leaf,
soil and air temperatures given in degrees Celsius (read as kelvin), light,
capacities and stomatal parameters so large that a result would overflow to
inf, a mode switch that is no bool and token metadata of the wrong kind
(the joint solve's cases are in test_state_input_bounds.py, beside its
other element bounds).
Values up to the bounds still give finite results everywhere."""
import math

import numpy as np
import pytest

import _engine_cpu as cpu
from emitting_canopy import WAVELENGTHS, held_physiology
from plant_process_cases import SCENE_CASES, physiology, spectral
from test_lidar_and_photon_requests import UNIT, ground_scene
from test_lidar_and_photon_requests import modules as lidar_modules  # noqa: F401 (fixture)
from test_messages_say_what_to_fix import canopy, modules, radiation, resident  # noqa: F401 (fixtures)
from test_scene_plant_processes import LIT_LEAF, SOIL, dynamic_request, scene_of
from test_turbid_source_bands import MODULES
from test_turbid_stages import energy_balance_request
from test_unknown_keys import module  # noqa: F401 (fixture)

F = np.float32
HUGE = 3e38
TWO_64 = 2.0**64  # 1.84467e+19 in float32
CELSIUS = r"must be in \[150, 400\] K: temperatures are in K, not degrees Celsius"


# --- LiDAR beam half angle --------------------------------------------------------------

ANGLE_CASES = [
    ("degrees", 30.0, r"^beam_half_angle_rad = 30 is outside \[0, pi/2\): the beam's half angle is in radians "
                      r"\(30 degrees would be 0\.5235\d* rad\)$"),
    ("a right angle", math.pi / 2,
     r"^beam_half_angle_rad = 1\.5708 is outside \[0, pi/2\): the beam's half angle is in radians$"),
    ("negative", -0.001, r"^beam_half_angle_rad = -0\.001 is outside \[0, pi/2\)"),
    ("NaN", math.nan, r"^beam_half_angle_rad = nan is outside \[0, pi/2\)"),
]


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("case, angle, says", ANGLE_CASES, ids=[c[0] for c in ANGLE_CASES])
def test_a_beam_half_angle_outside_a_quarter_turn_is_refused_naming_radians(lidar_modules, name, case, angle, says):
    m = lidar_modules(name)
    s = ground_scene(m.scene(), "lidar")
    for direct_mode in (False, True):
        with pytest.raises(ValueError, match=says):
            m.lidar(s, *UNIT, beam_half_angle_rad=angle, direct_mode=direct_mode)
    # The same beam in radians is traced: both pulses return from the ground.
    points = m.lidar(s, *UNIT, beam_half_angle_rad=math.radians(1.0), max_range=20.0)["points"]
    assert len(points) == 2 and np.all(np.isfinite(points))


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("argument", ["beam_samples_per_dim", "num_wavelengths", "max_returns_per_pulse"])
def test_a_lidar_count_past_int32_names_the_argument_and_range(lidar_modules, name, argument):
    m = lidar_modules(name)
    s = ground_scene(m.scene(), "lidar")
    with pytest.raises(OverflowError, match=rf"^{argument} = 2147483648 is outside the int32 range "
                                            r"\[-2147483648, 2147483647\]$"):
        m.lidar(s, *UNIT, **{argument: 2**31})


# --- element-level plant processes -------------------------------------------------------

def edited(request_, key, index, value):
    out = dict(request_)
    a = np.array(out[key], copy=True)
    a.flat[index] = value
    out[key] = a
    return out


RNG = np.random.default_rng(83)
PHYSIOLOGY = physiology(RNG, energy=True, n=3)
PHOTOSYNTHESIS = spectral(RNG, n=4)  # element 1 has material 1 (active); element 0 none
PAR = spectral(RNG, n=4, material=None)
DOMAIN = "physiology input is outside its physical domain"
ENERGY = "dynamic physiology input is outside its physical domain"
ELEMENT = "photosynthesis element input is outside its domain"
MATERIAL = "photosynthesis material input is outside its domain"

# (case, function, request, the message as a pattern)
PROCESS_CASES = [
    ("leaf in Celsius", "solve_physiology", edited(PHYSIOLOGY, "temperature", 1, 25.0),
     rf"^{DOMAIN}: temperature\[1\] = 25 \({CELSIUS}\)$"),
    ("leaf at 3e38 K", "solve_physiology", edited(PHYSIOLOGY, "temperature", 0, HUGE),
     rf"^{DOMAIN}: temperature\[0\] = 3e\+38 \({CELSIUS}\)$"),
    ("Ball-Berry slope 3e38", "solve_physiology", edited(PHYSIOLOGY, "ball_berry_slope", 2, HUGE),
     rf"^{DOMAIN}: ball_berry_slope\[2\] = 3e\+38 \(must be in \[0, 1000\]\)$"),
    ("Ball-Berry intercept 3e38", "solve_physiology", edited(PHYSIOLOGY, "ball_berry_intercept", 0, HUGE),
     rf"^{DOMAIN}: ball_berry_intercept\[0\] = 3e\+38 \(must be in \[0, 100\] mol m-2 s-1\)$"),
    ("Vcmax25 3e38", "solve_physiology", edited(PHYSIOLOGY, "vcmax25", 0, HUGE),
     rf"^{DOMAIN}: vcmax25\[0\] = 3e\+38 \(must be in \[0, 10000\] umol m-2 s-1\)$"),
    ("APAR 2^64", "solve_physiology", edited(PHYSIOLOGY, "apar", 4, TWO_64),
     rf"^{DOMAIN}: apar\[1, 1\] = 1\.8446744e\+19 \(must be in \[0, 1e\+06\], far beyond any sun\)$"),
    ("air in Celsius", "solve_physiology", edited(PHYSIOLOGY, "air_temperature", 2, 20.0),
     rf"^{ENERGY}: air_temperature\[2\] = 20 \({CELSIUS}\)$"),
    ("absorbed shortwave 2^64", "solve_physiology", edited(PHYSIOLOGY, "absorbed_shortwave", 0, TWO_64),
     rf"^{ENERGY}: absorbed_shortwave\[0\] = 1\.8446744e\+19 \(must be in \[0, 1e\+06\], far beyond any sun\)$"),
    ("active leaf in Celsius", "execute_photosynthesis_process_static",
     edited(PHOTOSYNTHESIS, "temperature_sunlit", 1, 25.0),
     rf"^{ELEMENT}: temperature_sunlit\[1\] = 25 \({CELSIUS}\)$"),
    ("material slope 3e38", "execute_photosynthesis_process_static",
     edited(PHOTOSYNTHESIS, "ball_berry_slope", 1, HUGE),
     rf"^{MATERIAL}: ball_berry_slope\[1\] = 3e\+38 \(must be in \[0, 1000\]\)$"),
    ("absorbed light 2^64", "execute_photosynthesis_process_static", edited(PHOTOSYNTHESIS, "absorbed_top", 9, TWO_64),
     r"^photosynthesis absorbed spectra are outside their physical domain: absorbed_top\[1, 2\] = 1\.8446744e\+19 "
     r"\(must be in \[0, 1e\+06\], far beyond any sun\)$"),
    ("PAR light 2^64", "extract_absorbed_par", edited(PAR, "absorbed_bottom", 3, TWO_64),
     r"^absorbed PAR spectra are outside their physical domain: absorbed_bottom\[0, 3\] = 1\.8446744e\+19 "
     r"\(must be in \[0, 1e\+06\], far beyond any sun\)$"),
]


@pytest.mark.parametrize("case, name, request_, says", PROCESS_CASES, ids=[c[0] for c in PROCESS_CASES])
def test_a_plant_process_refuses_values_no_leaf_has_naming_the_value_and_bound(module, case, name, request_, says):
    with pytest.raises(ValueError, match=says):
        module.process(name, module.scene(), request_)


def payload_values(result):
    payload = result.get("payload", result)
    return {k: np.asarray(v) for k, v in payload.items()
            if isinstance(v, np.ndarray) and v.dtype.kind == "f"}


# Each input at its bound: the results stay finite (the bounds refuse only
# what no leaf has, and nothing accepted overflows).
EDGE_CASES = [
    ("solve_physiology", {"temperature": 400.0, "air_temperature": 400.0, "apar": 1e6, "absorbed_shortwave": 1e6,
                          "absorbed_longwave": 1e6, "ball_berry_slope": 1e3, "ball_berry_intercept": 100.0,
                          "vcmax25": 1e4, "jmax25": 1e4}, PHYSIOLOGY),
    ("solve_physiology", {"temperature": 150.0, "air_temperature": 150.0, "rd25": 1e4}, PHYSIOLOGY),
    ("execute_photosynthesis_process_static", {"temperature_sunlit": 400.0, "temperature_shaded": 150.0,
                                               "absorbed_top": 1e6, "absorbed_bottom": 1e6, "absorbed_direct": 1e6,
                                               "ball_berry_slope": 1e3, "ball_berry_intercept": 100.0,
                                               "vcmax25": 1e4, "jmax25": 1e4, "rd25": 1e4}, PHOTOSYNTHESIS),
    ("extract_absorbed_par", {"absorbed_top": 1e6, "absorbed_bottom": 1e6, "absorbed_direct": 1e6}, PAR),
]


@pytest.mark.parametrize("name, values, base", EDGE_CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(EDGE_CASES)])
def test_plant_process_inputs_at_their_bounds_give_finite_results(module, name, values, base):
    request_ = dict(base)
    for key, value in values.items():
        request_[key] = np.full_like(np.asarray(base[key]), value)
    for key, value in payload_values(module.process(name, module.scene(), request_)).items():
        assert np.all(np.isfinite(value)), key


# --- scene-coupled processes (their checks are the same core code in every module) ------------

def canopy_with_leaf(**changes):
    name, meshes, _ = SCENE_CASES["canopy"]
    return name, meshes, dynamic_request([dict(LIT_LEAF, **changes), SOIL])


def scene_case(case, **changes):
    name, meshes, request_ = SCENE_CASES[case]
    return name, meshes, dict(request_, **changes)


BALANCE = "energy balance scalar is outside its domain"
LEAF = "dynamic photosynthesis element is outside its domain"
SCENE_CASES_REFUSED = [
    ("air in Celsius", scene_case("plate", air_temperature=20.0),
     rf"^{BALANCE}: air_temperature = 20 K is below 150 K: temperatures are in K, not degrees Celsius$"),
    ("sky longwave 2^64", scene_case("plate", sky_lw_radiance=TWO_64),
     rf"^{BALANCE}: sky_lw_radiance = 1\.8446744e\+19 is above 1e\+06 W m-2 sr-1, far beyond any sun$"),
    ("leaf in Celsius", canopy_with_leaf(initial_temperature=25.0),
     rf"^{LEAF}: initial_temperature\[0\] = 25 K is below 150 K"),
    ("Ball-Berry slope 3e38", canopy_with_leaf(ball_berry_slope=HUGE),
     rf"^{LEAF}: ball_berry_slope\[0\] = 3e\+38 is above 1000 \(dimensionless\), beyond any leaf$"),
]


@pytest.mark.parametrize("case, call, says", SCENE_CASES_REFUSED, ids=[c[0] for c in SCENE_CASES_REFUSED])
def test_a_scene_coupled_process_refuses_values_no_leaf_or_sky_has_and_changes_nothing(case, call, says):
    name, meshes, request_ = call
    scene = scene_of(*meshes)
    before = (scene.get_primitive_temperatures().tolist(), scene.get_primitive_emissivities().tolist())
    with pytest.raises(ValueError, match=says):
        getattr(cpu, name + "_cpu")(scene, request_)
    assert (scene.get_primitive_temperatures().tolist(), scene.get_primitive_emissivities().tolist()) == before


# --- Turbid stages ------------------------------------------------------------------------

class Hull:
    hull = 0


def owner_edit(key, value):
    def edit(token):
        r = held_physiology(token, 300.0, 295.0)
        r["owners"][0][key] = value
        return r
    return edit


OWNER = "invalid StaticPhysiology owner parameters: owners\\[0\\] "
STAGE_CASES = [
    ("leaf in Celsius", "static_physiology", owner_edit("temperature_shaded", 25.0),
     OWNER + r"temperature_shaded = 25 K is below 150 K: temperatures are in K, not degrees Celsius$"),
    ("leaf at 3e38 K", "static_physiology", owner_edit("temperature_sunlit", HUGE),
     OWNER + r"temperature_sunlit = 3e\+38 K is outside \[150, 400\] K, the temperatures of air, leaves and soil$"),
    ("intercept 3e38", "static_physiology", owner_edit("ball_berry_intercept", HUGE),
     OWNER + r"ball_berry_intercept = 3e\+38 is above 100 mol m-2 s-1, beyond any leaf$"),
    ("sky longwave 2^64", "energy_balance", lambda token: energy_balance_request(Hull, token, sky_lw_radiance=TWO_64),
     r"^TurbidEnergyBalance microclimate is outside its domain: sky_lw_radiance = 1\.8446744e\+19 is above "
     r"1e\+06 W m-2 sr-1, far beyond any sky$"),
    ("air in Celsius", "energy_balance", lambda token: energy_balance_request(Hull, token, air_temperature=20.0),
     r"^TurbidEnergyBalance microclimate is outside its domain: air_temperature = 20 K is below 150 K"),
    ("sun 2^64", "radiation_field", lambda token: radiation(direct_irradiance=F([TWO_64, 500.0])),
     r"^invalid Turbid radiation spectral input: direct_irradiance\[0\] = 1\.84467e\+19 must be at most 1e\+06 W m-2, "
     r"far beyond any sun$"),
]


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("case, stage, make, says", STAGE_CASES, ids=[c[0] for c in STAGE_CASES])
def test_a_turbid_stage_refuses_values_no_leaf_or_sky_has_and_changes_nothing(modules, canopy, name, case, stage,
                                                                             make, says):
    runs = modules(name)
    s, domain = canopy(name)
    token = runs.stage("radiation_field", s, domain, radiation())["state_token"]
    before = resident(runs, s)
    with pytest.raises(ValueError, match=says):
        runs.stage(stage, s, domain, make(token))
    assert resident(runs, s) == before


def all_finite(value):
    """Whether every float in a result (dicts, lists, arrays) is finite."""
    if isinstance(value, dict):
        return all(all_finite(v) for v in value.values())
    if isinstance(value, (list, tuple)):
        return all(all_finite(v) for v in value)
    if isinstance(value, float):
        return math.isfinite(value)
    if isinstance(value, np.ndarray) and value.dtype.kind == "f":
        return bool(np.all(np.isfinite(value)))
    return True


@pytest.mark.parametrize("name", MODULES)
def test_turbid_stages_at_the_bounds_give_finite_states(modules, canopy, name):
    """The sun, the leaves' parameters and temperatures and the sky at their
    bounds: every moment and variance stays finite (a GPU module sums the
    squares in float32)."""
    runs = modules(name)
    s, domain = canopy(name)
    lit = runs.stage("radiation_field", s, domain, radiation(direct_irradiance=F([1e6, 1e6])))
    assert all_finite(lit)
    held = held_physiology(lit["state_token"], 400.0, 150.0)
    held["owners"][0].update(vcmax25=1e4, jmax25=1e4, rd25=1e4, ball_berry_slope=1e3, ball_berry_intercept=100.0)
    physiology_ = runs.stage("static_physiology", s, domain, held)
    assert all_finite(physiology_)
    balance = runs.stage("energy_balance", s, domain,
                         energy_balance_request(Hull, physiology_["state_token"], air_temperature=400.0,
                                                sky_lw_radiance=1e6))
    assert all_finite(balance)


# --- a mode switch and token metadata -----------------------------------------------------

@pytest.mark.parametrize("name", MODULES)
def test_thermal_mode_takes_a_bool_only(modules, name):
    s = modules(name).scene()
    for wrong in (math.nan, 1.0, 1, "yes", None):
        with pytest.raises(TypeError, match=r"^enabled = .* must be a bool \(True or False\)$"):
            s.set_thermal_mode(wrong, [10000.0])
        assert not s.thermal_mode() and list(s.band_wavelengths()) == []
    s.set_thermal_mode(np.bool_(True), [10000.0])
    assert s.thermal_mode()
    s.set_thermal_mode(False, [10000.0])
    assert not s.thermal_mode()


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("key, value, wanted", [("native", math.nan, "bool"), ("backend", math.nan, "str"),
                                                ("executor", 1.0, "str")])
def test_token_metadata_of_the_wrong_kind_is_refused_not_copied(modules, canopy, name, key, value, wanted):
    """A source build hands its state token back in its result: a NaN put
    into the token's metadata would be published as given."""
    runs = modules(name)
    s, domain = canopy(name)
    token = runs.stage("radiation_field", s, domain, radiation())["state_token"]
    state = runs.stage("static_physiology", s, domain, held_physiology(token, 300.0, 295.0))["state_token"]
    before = resident(runs, s)
    with pytest.raises(RuntimeError, match=rf"'{key}' of the .* dict must be {wanted}$"):
        runs.thermal_source(s, dict(state, **{key: value}), WAVELENGTHS)
    assert resident(runs, s) == before
