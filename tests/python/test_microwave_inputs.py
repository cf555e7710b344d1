"""Microwave inputs in the wrong units, or values no medium has, are refused
by both GPU modules before any device work, naming the parameter, its value
and the accepted range or unit, and nothing in the scene changes: soil,
vegetation, trunk and air temperatures in degrees Celsius, a frequency in
GHz, sand, clay and moisture in per cent, negative or NaN extinction, an
albedo above 1, a vegetation 1e9 K hot, a negative atmospheric optical
depth, a trunk without radius, a CUDA material map that does not cover the
scene, and a sensor inside a vegetation hull. The Vulkan run takes the soil
through the response tables its helpers fill, so its soil and frequency
cases are the helpers'. Values at the bounds still run."""
import math

import numpy as np
import pytest

from lavapipe import on_lavapipe
from test_microwave_canopy import canopy  # a soil plane, a vegetation hull 4 m high standing on it, a trunk

vk = pytest.importorskip("_engine_vk")
cu = pytest.importorskip("_engine_cuda")

from optix_platform import context, fresh_platform, sim  # noqa: F401,E402 (fixtures)

F = np.float32
FREQUENCY = 1.4e9
# sand, clay, moisture, H_r, N_V, N_H, Q, T surface, T deep, model, RMS height, unused
SOIL = F([0.3, 0.2, 0.25, 0.1, 1.0, 1.0, 0.1, 295.0, 290.0, 0.0, 0.02, 0.0])
# kappa_H, albedo, temperature, three reserved, kappa_V, kappa of U and V
VEG = F([0.2, 0.1, 300.0, 0.0, 0.0, 0.0, 0.25, 0.22])
# radius, length, wood moisture, temperature, axis x, y, z
TRUNK = F([0.2, 6.0, 0.5, 290.0, 0.0, 0.0, 1.0])
R = 11
GRID = np.linspace(0.0, 1.0, R).astype(F)

DOMAIN = r"^microwave input is outside its physical domain: "
CELSIUS = r" \(must be in \[150, 400\] K: temperatures are in K, not degrees Celsius\)$"
FRACTION = r" \(must be in \[0, 1\]: fractions, not per cent\)$"
EXTINCTION = r" \(must be a finite extinction coefficient >= 0 m-1\)$"
ALBEDO = r" \(must be in \[0, 1\]\)$"
DEPTH = r" \(must be a finite optical depth >= 0\)$"
LENGTH = r" \(must be a finite length > 0 m\)$"
HZ = r" \(must be in \[1e\+07, 1e\+12\] Hz: frequencies are in Hz, not GHz or MHz\)$"


# ---- the CUDA runs: a nadir camera, `height` m up ----

def cu_scene(context, height=20.0):
    s = canopy(cu.SceneManager(context))
    xf = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, height, 0, 0, 0, 1]
    s.set_sensor(0, 3, 2, 4.0, 4.0, F(xf))
    s.build()
    return s


def cu_inputs(**changes):
    """The CUDA runs' keyword arguments; a change `name=(index, value)`
    sets one value of a table's only row, any other replaces the argument."""
    kw = dict(frequency=FREQUENCY, spp=2, air_temperature=285.0, atm_tau=0.02, mw_soil_params=SOIL[None, :].copy(),
              mw_veg_params=VEG[None, :].copy(), mw_trunk_params=TRUNK[None, :].copy(),
              material_map=np.int32([0, 1, 2]))
    for name, value in changes.items():
        if name.startswith("mw_"):
            kw[name][0, value[0]] = value[1]
        else:
            kw[name] = value
    return kw


def cu_row(table, index):
    return rf"{table}\[0, {index}\] = "


# (case, change, the name and value as the message gives them, bound)
CUDA_CASES = [
    ("soil surface in Celsius", dict(mw_soil_params=(7, 22.0)), cu_row("mw_soil_params", 7) + "22", CELSIUS),
    ("soil depth in Celsius", dict(mw_soil_params=(8, 18.0)), cu_row("mw_soil_params", 8) + "18", CELSIUS),
    ("vegetation in Celsius", dict(mw_veg_params=(2, 20.0)), cu_row("mw_veg_params", 2) + "20", CELSIUS),
    ("vegetation at 1e9 K", dict(mw_veg_params=(2, 1e9)), cu_row("mw_veg_params", 2) + r"1e\+09", CELSIUS),
    ("trunk in Celsius", dict(mw_trunk_params=(3, 15.0)), cu_row("mw_trunk_params", 3) + "15", CELSIUS),
    ("air in Celsius", dict(air_temperature=20.0), "air_temperature = 20", CELSIUS),
    ("frequency in GHz", dict(frequency=1.4), "frequency = 1.4", HZ),
    ("sand in per cent", dict(mw_soil_params=(0, 30.0)), cu_row("mw_soil_params", 0) + "30", FRACTION),
    ("clay in per cent", dict(mw_soil_params=(1, 20.0)), cu_row("mw_soil_params", 1) + "20", FRACTION),
    ("moisture in per cent", dict(mw_soil_params=(2, 25.0)), cu_row("mw_soil_params", 2) + "25", FRACTION),
    ("negative extinction", dict(mw_veg_params=(0, -0.1)), cu_row("mw_veg_params", 0) + "-0.1", EXTINCTION),
    ("NaN extinction", dict(mw_veg_params=(6, math.nan)), cu_row("mw_veg_params", 6) + "nan", EXTINCTION),
    ("albedo 1.5", dict(mw_veg_params=(1, 1.5)), cu_row("mw_veg_params", 1) + "1.5", ALBEDO),
    ("albedo 2", dict(mw_veg_params=(1, 2.0)), cu_row("mw_veg_params", 1) + "2", ALBEDO),
    ("negative optical depth", dict(atm_tau=-0.1), "atm_tau = -0.1", DEPTH),
    ("trunk radius 0", dict(mw_trunk_params=(0, 0.0)), cu_row("mw_trunk_params", 0) + "0", LENGTH),
]


@pytest.mark.parametrize("active", [False, True], ids=["passive", "active"])
@pytest.mark.parametrize("case, change, named, bound", CUDA_CASES, ids=[c[0] for c in CUDA_CASES])
def test_a_cuda_run_refuses_inputs_in_the_wrong_units_naming_them(context, sim, active, case, change, named, bound):
    run = sim.simulate_active_microwave if active else sim.simulate_microwave
    # The active run refuses vegetation whatever its values: here it is unmapped.
    unmapped = dict(material_map=np.int32([0, -1, 2])) if active else {}
    scene = cu_scene(context)
    good = cu_inputs(**unmapped)
    before = run(scene, **good)["payload"]
    with pytest.raises(ValueError, match=DOMAIN + named + bound):
        run(scene, **cu_inputs(**unmapped, **change))
    assert run(scene, **good)["payload"].tobytes() == before.tobytes()


def test_a_cuda_map_that_does_not_cover_the_scene_is_refused(context, sim):
    # The trunk's optical material 2 past a map of two entries would be a black body.
    scene = cu_scene(context)
    before = sim.simulate_microwave(scene, **cu_inputs())["payload"]
    with pytest.raises(ValueError, match=r"^material_map has 2 entries, but the scene's meshes use optical material "
                                         r"2: give one entry per optical material \(-1 for none\)$"):
        sim.simulate_microwave(scene, **cu_inputs(material_map=np.int32([0, 1])))
    assert sim.simulate_microwave(scene, **cu_inputs())["payload"].tobytes() == before.tobytes()


def test_a_cuda_sensor_inside_a_vegetation_hull_is_refused(context, sim):
    # The camera 2 m up, inside the hull 4 m high: its rays would start in a
    # medium the path does not know it is in.
    inside = cu_scene(context, height=2.0)
    with pytest.raises(ValueError, match=r"^the sensor's ray of pixel \(0, 0\) starts at \(.*\), inside the "
                                         r"vegetation hull of optical material 1, instance 1: microwave rays start "
                                         r"outside every hull .*; place the sensor outside it$"):
        sim.simulate_microwave(inside, **cu_inputs())
    # The hull's material mapped to nothing: the same sensor runs.
    sim.simulate_microwave(inside, **cu_inputs(material_map=np.int32([0, -1, 2])))


# ---- the Vulkan wavefront and the helpers that fill its tables ----

def requires_vulkan():
    if not on_lavapipe():
        pytest.skip("the Vulkan tests run on lavapipe")


def vk_scene(vulkan_context, vulkan_shader):
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    s.set_thermal_mode(False, [905.0])
    canopy(s)
    s.build()
    return s


def vk_inputs(height=20.0, active=False, **changes):
    """run_microwave_wavefront's arguments: nadir rays from `height`; a
    change `name=(index, value)` sets one value of a flat table, any other
    replaces the argument."""
    o = F([[x, y, height, 1.0] for x in (-2.0, 1.0) for y in (-1.0, 3.0)])
    d = np.tile(F([0.0, 0.0, -1.0, 4.0]), (len(o), 1))
    kw = dict(active_mode=active, max_depth=4, air_temperature=285.0, atmosphere_tau=0.02, soil_count=1,
              vegetation_count=1, trunk_count=1, response_table_size=R, origins=o, directions=d,
              material_map=np.int32([0, 1, 2]),
              passive_soil_table=vk._evaluate_microwave_soil(FREQUENCY, SOIL, GRID).ravel(),
              active_soil_table=vk._evaluate_microwave_soil(FREQUENCY, SOIL, GRID, active=True).ravel(),
              smooth_soil_table=vk._evaluate_microwave_soil_reflectivity(FREQUENCY, SOIL, GRID).ravel(),
              vegetation_parameters=VEG.copy(), trunk_parameters=np.append(TRUNK, F(0)),
              trunk_response_table=vk._evaluate_microwave_trunk(FREQUENCY, TRUNK, GRID, active=active).ravel(),
              trunk_dihedral_scattering=np.zeros(131584, F), dihedral_ground_table=np.zeros(2 * R, F),
              lut_info=np.zeros(16, np.uint32), mueller_lut=F([]), cosine_cdf=F([]), azimuth_cdf=F([]))
    for name, value in changes.items():
        if name.endswith("_parameters"):
            kw[name][value[0]] = value[1]
        else:
            kw[name] = value
    return kw


VULKAN_CASES = [
    ("vegetation in Celsius", dict(vegetation_parameters=(2, 20.0)), r"vegetation_parameters\[2\] = 20", CELSIUS),
    ("vegetation at 1e9 K", dict(vegetation_parameters=(2, 1e9)), r"vegetation_parameters\[2\] = 1e\+09", CELSIUS),
    ("trunk in Celsius", dict(trunk_parameters=(3, 15.0)), r"trunk_parameters\[3\] = 15", CELSIUS),
    ("air in Celsius", dict(air_temperature=20.0), "air_temperature = 20", CELSIUS),
    ("negative extinction", dict(vegetation_parameters=(0, -0.1)), r"vegetation_parameters\[0\] = -0.1", EXTINCTION),
    ("NaN extinction", dict(vegetation_parameters=(7, math.nan)), r"vegetation_parameters\[7\] = nan", EXTINCTION),
    ("albedo 1.5", dict(vegetation_parameters=(1, 1.5)), r"vegetation_parameters\[1\] = 1.5", ALBEDO),
    ("albedo 2", dict(vegetation_parameters=(1, 2.0)), r"vegetation_parameters\[1\] = 2", ALBEDO),
    ("negative optical depth", dict(atmosphere_tau=-0.1), "atmosphere_tau = -0.1", DEPTH),
    ("trunk radius 0", dict(trunk_parameters=(0, 0.0)), r"trunk_parameters\[0\] = 0", LENGTH),
]


@pytest.mark.parametrize("active", [False, True], ids=["passive", "active"])
@pytest.mark.parametrize("case, change, named, bound", VULKAN_CASES, ids=[c[0] for c in VULKAN_CASES])
def test_the_vulkan_run_refuses_inputs_in_the_wrong_units_naming_them(vulkan_context, vulkan_shader, active, case,
                                                                      change, named, bound):
    requires_vulkan()
    scene = vk_scene(vulkan_context, vulkan_shader)
    before = scene.run_microwave_wavefront(**vk_inputs(active=active))
    with pytest.raises(ValueError, match=DOMAIN + named + bound):
        scene.run_microwave_wavefront(**vk_inputs(active=active, **change))
    np.testing.assert_array_equal(scene.run_microwave_wavefront(**vk_inputs(active=active)), before)


def test_a_vulkan_ray_from_inside_a_vegetation_hull_is_refused(vulkan_context, vulkan_shader):
    requires_vulkan()
    scene = vk_scene(vulkan_context, vulkan_shader)
    with pytest.raises(ValueError, match=r"^origins\[0\] = \(-2\.0+, -1\.0+, 2\.0+\) lies inside the vegetation hull "
                                         r"of optical material 1, instance 1: microwave rays start outside every "
                                         r"hull .*; move the origin out of it$"):
        scene.run_microwave_wavefront(**vk_inputs(height=2.0))
    # Rays without a direction give zeros wherever they start.
    dark = vk_inputs(height=2.0)
    dark["directions"][:] = 0.0
    np.testing.assert_array_equal(scene.run_microwave_wavefront(**dark), np.zeros((4, 4), F))


def soil_with(index, value):
    soil = SOIL.copy()
    soil[index] = value
    return soil


def trunk_with(index, value):
    trunk = TRUNK.copy()
    trunk[index] = value
    return trunk


# The helpers that fill the Vulkan tables (and that anyone may call): (case,
# helper, arguments, the name and value as the message gives them, bound).
TO_NADIR = np.array([[0.0, 0.6, -0.8]])
TO_GROUND = np.array([[0.0, -0.6, -0.8]])
UP = np.array([[0.0, 0.0, 1.0]])
HELPER_CASES = [
    ("soil in Celsius", "soil", (FREQUENCY, soil_with(7, 22.0), GRID), r"parameters\[7\] = 22", CELSIUS),
    ("deep soil in Celsius", "soil", (FREQUENCY, soil_with(8, 18.0), GRID), r"parameters\[8\] = 18", CELSIUS),
    ("moisture in per cent", "soil", (FREQUENCY, soil_with(2, 25.0), GRID), r"parameters\[2\] = 25", FRACTION),
    ("sand in per cent", "soil_reflectivity", (FREQUENCY, soil_with(0, 30.0), GRID), r"parameters\[0\] = 30",
     FRACTION),
    ("frequency in GHz", "soil", (1.4, SOIL, GRID), "frequency = 1.4", HZ),
    ("frequency in MHz", "trunk", (435.0, TRUNK, GRID), "frequency = 435", HZ),
    ("trunk in Celsius", "trunk", (FREQUENCY, trunk_with(3, 15.0), GRID), r"parameters\[3\] = 15", CELSIUS),
    ("clay in per cent", "trunk_ground", (FREQUENCY, soil_with(1, 20.0), TRUNK, TO_NADIR, TO_GROUND, UP),
     r"soil_parameters\[1\] = 20", FRACTION),
    ("trunk over the ground in Celsius", "trunk_ground",
     (FREQUENCY, SOIL, trunk_with(3, 15.0), TO_NADIR, TO_GROUND, UP), r"trunk_parameters\[3\] = 15", CELSIUS),
]


@pytest.mark.parametrize("name", ["_engine_cpu", "_engine_vk", "_engine_cuda"])
@pytest.mark.parametrize("case, helper, args, named, bound", HELPER_CASES, ids=[c[0] for c in HELPER_CASES])
def test_the_microwave_helpers_refuse_inputs_in_the_wrong_units_naming_them(name, case, helper, args, named, bound):
    module = pytest.importorskip(name)
    with pytest.raises(ValueError, match=DOMAIN + named + bound):
        getattr(module, "_evaluate_microwave_" + helper)(*args)


def test_inputs_at_their_bounds_run_to_finite_values(context, sim, vulkan_context, vulkan_shader):
    # The coldest and hottest temperatures, dry and saturated soil, albedo 1,
    # no extinction and no atmosphere are physical.
    soil = SOIL.copy()
    soil[[0, 1, 2, 7, 8]] = [1.0, 0.0, 1.0, 400.0, 150.0]
    veg = VEG.copy()
    veg[[0, 1, 2]] = [0.0, 1.0, 150.0]
    out = sim.simulate_microwave(cu_scene(context), **dict(cu_inputs(air_temperature=400.0, atm_tau=0.0,
                                                                     frequency=1e7),
                                                           mw_soil_params=soil[None, :], mw_veg_params=veg[None, :]))
    assert np.all(np.isfinite(out["payload"]))
    assert np.all(np.isfinite(vk._evaluate_microwave_soil(1e12, soil, GRID)))
    if on_lavapipe():
        values = vk_scene(vulkan_context, vulkan_shader).run_microwave_wavefront(
            **vk_inputs(air_temperature=150.0, atmosphere_tau=0.0, vegetation_parameters=(1, 1.0)))
        assert np.all(np.isfinite(values))
