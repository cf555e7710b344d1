"""Mistakes a new user makes with a Turbid canopy, in every module: each is
refused with the same kind of error as ever, its message starting with the
system's usual text and going on to say what to fix (the key and index, the
limit, the expected length, the call to make first), and the refusal changes
nothing resident in the scene. And a thermal image of a canopy whose leaves
get no temperature from anywhere warns, naming the medium and the call that
builds its source; once the source is built the leaves are seen at their
temperature.

The scene is the canopy of test_turbid_source_bands.py: a box of black
spherical leaves over a black ground, both at T_FIELD, in thermal mode."""
import os
import warnings

import numpy as np
import pytest

from emitting_canopy import WAVELENGTHS, build_scene, held_physiology, lit_radiation
from plane_scenes import planck
from test_turbid_domains import config
from test_turbid_sampling import CUBE_VERTICES, component, cube_triangles, request
from test_turbid_source_bands import EXCITATION, MODULES, T_FIELD, Cpu, Cuda, Vulkan
from module_scenes import modules_fixture

F = np.float32
LIMIT = 4194303  # TURBID_MAX_SAMPLE_BUDGET


class Words:
    """What names a module's own calls in its messages."""
    suffix = {"cpu": "_embree", "vk": "_vulkan", "cuda": "_optix"}


modules = modules_fixture(Cpu, Vulkan, Cuda)


def domain_request():
    """The canopy's domain request: one box component, keyed."""
    from media_scenes import CELL
    xform = [CELL, 0, 0, 0, 0, CELL, 0, 0, 0, 0, 1.0, 0.0]
    req = request([component(1, CUBE_VERTICES, xform, lad=2.0)], CUBE_VERTICES, cube_triangles())
    req["domain_key"] = 51
    return req


@pytest.fixture(scope="module")
def canopy(modules):
    """canopy(name): that module's canopy scene and its domain id, made once;
    no stage has run on it."""
    made = {}

    def get(name):
        if name not in made:
            runs = modules(name)
            s = build_scene(runs.scene(), 1, False, 8, T_FIELD)
            domain = runs.build_domains(s, [{"request": domain_request(), "config": config(budget=96)}])[0]
            made[name] = s, domain["domain_id"]
        return made[name]

    return get


def resident(runs, s):
    """Everything a refused call must leave as it was."""
    module, suffix = runs.module, runs.suffix
    return (getattr(module, "_debug_turbid_residency" + suffix)(s),
            getattr(module, "_debug_turbid_state_residency" + suffix)(s), runs.field_residency(s))


def radiation(**changes):
    """The canopy's radiation request over EXCITATION, its one owner edited
    by the `owner_*` changes and the request by the others."""
    req = lit_radiation(0, EXCITATION, 500.0)
    owner = req["owners"][0]
    for key, value in changes.items():
        if key.startswith("owner_"):
            owner[key[len("owner_"):]] = value
        else:
            req[key] = value
    return req


# (case, what is called, the error, the message as a pattern: the usual text, then the detail)
STAGE_CASES = [
    ("NaN direct irradiance", radiation(direct_irradiance=F([500.0, np.nan])), ValueError,
     r"^invalid Turbid radiation spectral input: direct_irradiance\[1\] = nan must be finite and >= 0$"),
    ("negative sky radiance", radiation(sky_radiance=F([0.0, -1.0])), ValueError,
     r"^invalid Turbid radiation spectral input: sky_radiance\[1\] = -1 must be finite and >= 0$"),
    ("2 of 3 bands of reflectance", radiation(owner_reflectance=np.zeros(1, F)), ValueError,
     r"^owner reflectance must be a one-dimensional float array: owners\[0\] holds 1 values, expected 2 "
     r"\(one per band of \"wavelengths\"\)$"),
    ("R + T > 1", radiation(owner_reflectance=F([0.1, 0.6]), owner_transmittance=F([0.1, 0.5])), ValueError,
     r"^invalid Turbid radiation owner optics: owners\[0\] band 1: reflectance \+ transmittance = "
     r"0\.6 \+ 0\.5 = 1\.1 > 1 \(a leaf cannot return more than it receives\)$"),
]


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("case, req, error, says", STAGE_CASES, ids=[c[0] for c in STAGE_CASES])
def test_a_refused_radiation_stage_says_which_input_is_wrong(modules, canopy, name, case, req, error, says):
    runs = modules(name)
    s, domain = canopy(name)
    before = resident(runs, s)
    with pytest.raises(error, match=says):
        runs.stage("radiation_field", s, domain, req)
    assert resident(runs, s) == before


@pytest.mark.parametrize("name", MODULES)
def test_a_stage_before_any_domain_names_the_call_that_builds_one(modules, name):
    runs = modules(name)
    s = build_scene(runs.scene(), 1, False, 4, T_FIELD)
    before = resident(runs, s)
    suffix = Words.suffix[name]
    with pytest.raises(ValueError, match=r"^Stale TurbidDomain handle belongs to another scene/domain\. No fallback "
                                         r"was performed\. No Turbid domain is resident on this scene: build one "
                                         rf"with _build_turbid_domains{suffix} first\.$"):
        runs.stage("radiation_field", s, 1, radiation())
    assert resident(runs, s) == before


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("entry", ["static_physiology", "energy_balance", "state"])
def test_every_call_on_a_domain_before_any_domain_names_the_call_that_builds_one(modules, name, entry):
    runs = modules(name)
    s = build_scene(runs.scene(), 1, False, 4, T_FIELD)
    before = resident(runs, s)
    suffix = Words.suffix[name]
    call = {"state": lambda: getattr(runs.module, "_build_turbid_state" + suffix)(s, 1, {})}.get(
        entry, lambda: runs.stage(entry, s, 1, {}))
    with pytest.raises(ValueError, match=r"^Stale TurbidDomain handle belongs to another scene/domain\. No fallback "
                                         r"was performed\. No Turbid domain is resident on this scene: build one "
                                         rf"with _build_turbid_domains{suffix} first\.$"):
        call()
    assert resident(runs, s) == before


@pytest.mark.parametrize("name", MODULES)
def test_leaf_temperatures_in_celsius_are_named_before_the_leaf_model_runs(modules, canopy, name):
    runs = modules(name)
    s, domain = canopy(name)
    token = runs.stage("radiation_field", s, domain, radiation())["state_token"]
    before = resident(runs, s)
    with pytest.raises(ValueError, match=r"^invalid StaticPhysiology owner parameters: owners\[0\] temperature_sunlit "
                                         r"= 25 K is below 150 K: temperatures are in K, not degrees Celsius$"):
        runs.stage("static_physiology", s, domain, held_physiology(token, 25.0, 25.0))
    assert resident(runs, s) == before


BUDGET_CASES = [
    ("past 32 bits", 10**12, RuntimeError,
     rf"must be int >= 0 and at most {LIMIT} \(TURBID_MAX_SAMPLE_BUDGET\)$"),
    ("past the limit", 10**8, OverflowError,
     rf"^Turbid accepted sample budget exceeds the native candidate/index limit: sample_budget 100000000 > "
     rf"{LIMIT} \(TURBID_MAX_SAMPLE_BUDGET\)$"),
]


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("case, budget, error, says", BUDGET_CASES, ids=[c[0] for c in BUDGET_CASES])
def test_a_sample_budget_past_the_limit_names_the_limit(modules, canopy, name, case, budget, error, says):
    runs = modules(name)
    s, _ = canopy(name)
    before = resident(runs, s)
    with pytest.raises(error, match=says):
        runs.build_domains(s, [{"request": domain_request(), "config": config(budget=budget)}])
    assert resident(runs, s) == before


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("spp", [10**12, -2**31 - 1])
def test_a_sample_count_past_int32_names_the_argument_and_range(modules, canopy, name, spp):
    runs = modules(name)
    s, _ = canopy(name)
    image = {"cpu": lambda: runs.module.simulate_cpu(s, spp=spp), "vk": lambda: s.simulate_backward(spp=spp),
             "cuda": lambda: runs.sim.simulate(s, spp=spp)}[name]
    with pytest.raises(OverflowError, match=rf"^spp = {spp} is outside the int32 range "
                                            r"\[-2147483648, 2147483647\]$"):
        image()
    with pytest.raises(TypeError):  # a float is no sample count, as before
        {"cpu": lambda: runs.module.simulate_cpu(s, spp=2.0), "vk": lambda: s.simulate_backward(spp=2.0),
         "cuda": lambda: runs.sim.simulate(s, spp=2.0)}[name]()


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("argument", ["max_depth", "max_output_order"])
def test_the_other_image_counts_past_int32_name_the_argument_and_range(modules, canopy, name, argument):
    runs = modules(name)
    s, _ = canopy(name)
    image = {"cpu": lambda **k: runs.module.simulate_cpu(s, **k), "vk": lambda **k: s.simulate_backward(**k),
             "cuda": lambda **k: runs.sim.simulate(s, **k)}[name]
    with pytest.raises(OverflowError, match=rf"^{argument} = 2147483648 is outside the int32 range "
                                            r"\[-2147483648, 2147483647\]$"):
        image(spp=1, **{argument: 2**31})


def test_the_cuda_sif_assembly_refuses_what_the_machine_cannot_hold_before_allocating(modules):
    """As the CPU and Vulkan modules do: a MemoryError naming the bytes, not
    a failed device allocation."""
    runs = modules("cuda")
    cu = runs.module
    stride = 2**31 - 1
    r = {"positions": F([[0.5, 0.5, 0.5]]), "normals": F([[0, 0, 1]]), "instance_ids": np.int32([0]),
         "grid_dims": np.int32([[1, 1, 1]]), "source": F([[1.0]]), "direct_source": F([[0.0]]),
         "bounds_min": F([[0, 0, 0]]), "bounds_max": F([[1, 1, 1]]), "cell_stride": stride, "theta_bins": 1,
         "phi_bins": 1}
    results = 4 * (stride + 1 + 2 * stride) + 4 * (stride + 1 + stride)  # the seven result arrays
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    if physical >= 2 * results:
        pytest.skip("this machine could hold the request")
    with pytest.raises(MemoryError, match=r"^SIF source assembly needs (\d+) bytes of memory but the machine has "
                                          rf"{physical} bytes of physical memory$") as info:
        cu.assemble_sif_source_optix(runs.sim, r)
    assert int(info.value.args[0].split()[4]) > 2 * results  # the device arrays and the results read back


# --- a thermal image of leaves that emit nothing ----------------------------------------------

def image_quietly(runs, s):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return np.asarray(runs.image(s), np.float64)


@pytest.mark.parametrize("name", MODULES)
def test_a_thermal_image_warns_of_leaves_without_a_source_or_temperature(modules, name):
    runs = modules(name)
    # Leaves whose material states a temperature emit at it: no warning.
    image_quietly(runs, build_scene(runs.scene(), 1, False, 4, T_FIELD))

    s = build_scene(runs.scene(), 1, False, 8, T_FIELD, leaf_kelvin=0.0)
    runs.hull = 0
    domain = runs.build_domains(s, [{"request": domain_request(), "config": config(budget=96)}])[0]["domain_id"]
    state = runs.physiology(s, domain)
    suffix = Words.suffix[name]
    with pytest.warns(RuntimeWarning, match=rf"Turbid medium 0 have no resident thermal source and no temperature "
                                            rf".*_build_turbid_thermal_source{suffix}") as caught:
        cold = np.asarray(runs.image(s), np.float64)
    assert len([w for w in caught if issubclass(w.category, RuntimeWarning)]) == 1
    # The leaves hide most of the ground at T_FIELD and add nothing.
    expected = np.array([planck(w, T_FIELD) for w in WAVELENGTHS])
    assert np.all(cold.mean(axis=(0, 1)) < 0.6 * expected)

    # With the source the black leaves over a black ground, all at T_FIELD,
    # are a black body at T_FIELD in every pixel: no warning.
    runs.thermal_source(s, state, WAVELENGTHS)
    image = image_quietly(runs, s)
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-5)

    # A later stage on the domain removes the source: the warning is back.
    runs.physiology(s, domain)
    with pytest.warns(RuntimeWarning, match=rf"Turbid medium 0 .*_build_turbid_thermal_source{suffix}"):
        runs.image(s)


# The optical runs of each module on a scene, as f(runs, s) -> the arrays
# that show light: every run that reads the scene's sun.
OPTICAL_RUNS = {
    "cpu": {
        "simulate_cpu": lambda r, s: r.module.simulate_cpu(s, spp=2)["payload"],
        "simulate_brf_cpu": lambda r, s: r.module.simulate_brf_cpu(s, F([0, 0, 1]), 1000)["brf"],
        "simulate_forward_cpu": lambda r, s: r.module.simulate_forward_cpu(s, 2, 2, F([-1, 1]), 3000, 1)["grid"],
        "simulate_flux_cpu": lambda r, s: r.module.simulate_flux_cpu(s, 2, 2, 3000, 1)["downwelling"],
        "simulate_four_component_cpu": lambda r, s: r.module.simulate_four_component_cpu(s, num_samples=2)["labels"],
    },
    "cuda": {
        "Simulator.simulate": lambda r, s: r.sim.simulate(s, spp=2)["payload"],
        "Simulator.simulate_forward": lambda r, s: r.sim.simulate_forward(s, 2, 2, F([-1, 1]), 3000, 1)["grid"],
        "Simulator.simulate_flux": lambda r, s: r.sim.simulate_flux(s, 2, 2, 3000, 1)["downwelling"],
        "Simulator.simulate_four_component": lambda r, s: r.sim.simulate_four_component(s, num_samples=2)["labels"],
    },
    "vk": {
        "VulkanSceneManager.simulate_backward": lambda r, s: s.simulate_backward(spp=2)["payload"],
        "VulkanSceneManager.simulate_brf": lambda r, s: s.simulate_brf(F([0, 0, 1]), 1000)["brf"],
        "VulkanSceneManager.simulate_flux": lambda r, s: s.simulate_flux(2, 2, 3000, 1)["downwelling"],
        "VulkanSceneManager.simulate_forward_radiation":
            lambda r, s: s.simulate_forward_radiation(2, 2, F([-1, 1]), 3000, 1)["grid"],
        "VulkanSceneManager.simulate_four_component": lambda r, s: s.simulate_four_component(num_samples=2)["labels"],
    },
}
SUN_RUNS = [(name, run) for name, runs in OPTICAL_RUNS.items() for run in runs]


@pytest.mark.parametrize("name, run", SUN_RUNS, ids=[f"{n}-{r}" for n, r in SUN_RUNS])
def test_a_sun_below_the_horizon_warns_once_per_run_naming_the_direction_convention(modules, name, run):
    from plane_scenes import plane_scene
    runs, call = modules(name), OPTICAL_RUNS[name][run]
    # The sun at 30 degrees from the zenith, without a sky: no word.
    s = plane_scene(runs.scene(), [0.3], [1.0], 30.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lit = np.asarray(call(runs, s), np.float64)
    # Its direction's sign flipped: the plane lies in the dark, and the run says why, once.
    s.update_emitter_direction(F([0.5, 0.0, -0.8660254]))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dark = np.asarray(call(runs, s), np.float64)
    assert [str(w.message) for w in caught] == [
        f"{run}: the sun is below the horizon: set_emitter takes the direction from the scene towards the sun, z up, "
        "and was given (0.5, 0, -0.866025), so no sunlight reaches a surface facing up; a sun at zenith angle theta "
        "and azimuth phi is (sin(theta) cos(phi), sin(theta) sin(phi), cos(theta)), with the angles in radians"]
    assert caught[0].category is UserWarning and caught[0].filename == __file__
    if "four_component" in run:
        # The classification asks only whether the sun is hidden, from either
        # side of a surface: the plane (a leaf, as no terrain instance is
        # named), with nothing under it, is taken as lit from below.
        assert np.all(lit == 2) and np.all(dark == 2)
    else:
        assert lit.sum() > 0 and not dark.any()


def fog_box(s):
    """A box of fog in the open, no ground: its one material bounds a
    homogeneous medium, so no material of the scene shades a surface."""
    from media_scenes import box
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.05, 0.5, 0.0, 0.0, 1.0]))  # absorption, scattering, g, source | sun
    s.add_material(14, 0, surface_id="surface.diffuse_transmitter")
    hull, tris = box((0, 0, 0), (1, 1, 1))
    s.add_instance(s.add_mesh(hull, np.tile(F([0, 0, 1]), (len(hull), 1)), tris, 0), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(F([0.0]), np.int32([0]), np.int32([1]), F([0.0]), np.int32([0]))
    s.set_homogeneous_medium(0, 0, 0.0, 0.55, 0.5)
    s.set_emitter(0, F([0, 0, 1]), 4)
    s.set_sensor(0, 2, 2, 1.0, 1.0, F([1, 0, 0, 0.5, 0, 1, 0, 0.5, 0, 0, 1, 3, 0, 0, 0, 1]))
    s.build()
    return s


@pytest.mark.parametrize("name", MODULES)
def test_a_field_program_mismatch_says_in_words_which_model_and_which_call(modules, name):
    runs = modules(name)
    s = fog_box(runs.scene())
    # Before the requirements are given: the call that gives them.
    with pytest.raises(RuntimeError) as info:
        runs.image(s)
    assert str(info.value) == (
        "Field program requirement mismatch: native scene has no compiler Field requirements. No fallback was "
        "performed. set_field_program_requirements: not called on this scene; call it with the host compiler's "
        "requirements before the run (the guide's section 5 shows them for materials with constant properties).")
    # Requirements for diffuse surfaces, as a scene with a ground would have.
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, "0" * 64)
    with pytest.raises(RuntimeError) as info:
        runs.image(s)
    assert str(info.value) == (
        "Field program requirement mismatch: compiler and native Property models differ (expected=0x1, "
        "observed=0x8). No fallback was performed. models: the compiler gave 0x1 (diffuse), the scene needs 0x8 "
        "(none: no material of the scene shades a surface).")
    # What the scene needs, given: the run goes ahead.
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 8, 3, False, 1, "0" * 64)
    assert np.asarray(runs.image(s)).shape[:2] == (2, 2)
