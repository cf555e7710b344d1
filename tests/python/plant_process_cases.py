"""Requests the GPU modules' process functions are checked with against
their _engine_cpu twins: spectra over PAR band edges with elements without
a material or of an inactive one, selections, physiology elements, and the
compiler record an empty scene derives."""
import numpy as np
import pytest

from plane_scenes import IDENTITY_SHA
from test_plant_processes import CAPACITY, energy_inputs, par_request, photosynthesis_request, physiology_request
from test_scene_plant_processes import LIT_LEAF, SIGMA, SOIL, bisect, dynamic_request, energy_request, leaf, sun

F = np.float32


def gate(scene, workflow="sif", models=8):
    """The compiler record an empty scene derives (no materials: models "none")."""
    scene.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, models, 1, False, 1, IDENTITY_SHA)
    return scene


def selected(r, rng):
    """`r` with a selection on every other element."""
    top = r["absorbed_top"]
    n = top.shape[0]
    return dict(r, selected_absorbed_top=(top * rng.uniform(0, 1, top.shape)).astype(F),
                selected_absorbed_bottom=(r["absorbed_bottom"] * 0.5).astype(F),
                selected_absorbed_direct=(r["absorbed_direct"] * 0.25).astype(F),
                absorption_partition_valid=(np.arange(n) % 2).astype(np.uint8))


def spectral(rng, n=9, material=CAPACITY, selection=False, **kw):
    """Elements over five PAR bands and two outside, one of them without a
    material and one of an inactive material."""
    wl = F([399.9, 400.0, 480.0, 550.0, 640.0, 700.0, 700.1])
    top = rng.uniform(20, 120, (n, wl.size)).astype(F)
    ids = np.int32([i % 3 for i in range(n)])
    ids[0] = -1
    kw = dict(bottom=rng.uniform(0, 30, top.shape), direct=top * F(0.6), wavelengths=wl,
              sunlit=rng.uniform(0, 1, n), ids=ids, active=(1, 1, 0),
              driver=rng.uniform(0.5, 1.0, (3, wl.size)), **kw)
    r = photosynthesis_request(top, material=material, **kw) if material else par_request(top, **kw)
    if material:
        r["temperature_sunlit"] = rng.uniform(290, 305, n).astype(F)
    return selected(r, rng) if selection else r


def physiology(rng, energy=False, n=8):
    r = physiology_request(rng.uniform(0, 800, (n, 3)), co2=380.0)
    r["temperature"] = rng.uniform(285, 308, n).astype(F)
    return dict(r, **energy_inputs(n)) if energy else r


def varied_physiology(rng, n, energy=False):
    """Elements drawn over the leaf model's working range, each its own leaf
    (capacities, closure, light, CO2, humidity, temperature and, in
    energy-balance mode, its own environment), as a canopy's elements vary."""
    vcmax = rng.uniform(10, 150, n)
    r = {"apar": rng.uniform(0, 700, (n, 3)), "temperature": rng.uniform(275, 320, n),
         "co2": rng.uniform(150, 900, n), "relative_humidity": rng.uniform(0.1, 1.0, n), "vpd": np.full(n, 1000.0),
         "pressure": rng.uniform(7e4, 1.05e5, n), "wind": rng.uniform(0.05, 5, n), "vcmax25": vcmax,
         "jmax25": vcmax * rng.uniform(1.2, 2.2, n), "rd25": vcmax * rng.uniform(0.005, 0.03, n),
         "ball_berry_slope": rng.uniform(4, 14, n), "ball_berry_intercept": rng.uniform(0.005, 0.1, n),
         "quantum_yield": rng.uniform(0, 0.05, n)}
    if energy:
        r.update(absorbed_shortwave=rng.uniform(0, 800, n), absorbed_longwave=rng.uniform(300, 700, n),
                 air_temperature=rng.uniform(275, 315, n), vapor_pressure=rng.uniform(300, 3000, n),
                 emissivity=rng.uniform(0.9, 1, n), sidedness=rng.choice([1.0, 2.0], n),
                 leaf_width=rng.uniform(0.01, 0.2, n), stomata_sides=rng.choice([1.0, 2.0], n))
    r = {key: value.astype(F) for key, value in r.items()}
    return dict(r, max_iterations=100, tolerance=1e-4, **({"dynamic_energy_balance": True} if energy else {}))


SOIL_MESH = ([[-10, -10, 0], [10, -10, 0], [0, 10, 0]], [[0, 1, 2]])
PLATE = dict(emissivity=0.96, sensible_derivative=20.0, ground_heat=10.0)
SCENE_CASES = {
    # A one-sided plate: the bottom shortwave is discarded, every longwave ray escapes to the sky.
    "plate": ("execute_energy_balance_process", [leaf()],
              energy_request([0], PLATE, absorbed_shortwave_top=[500.0], absorbed_shortwave_bottom=[250.0])),
    # Sun and sky traced on a two-sided leaf over a one-sided ground.
    "traced": ("execute_energy_balance_process", [leaf(size=0.2), SOIL_MESH],
               energy_request([0, 1], dict(sidedness=2.0), dict(emissivity=0.95, sensible_derivative=5.0),
                              precomputed_shortwave=False, absorbed_shortwave_top=np.zeros(0, F),
                              absorbed_shortwave_bottom=np.zeros(0, F), sw_direct=700.0,
                              sw_diffuse_radiance=30.0, n_samples=64, **sun(40.0))),
    # A leaf canopy element over inactive soil, sunlit and shaded.
    "canopy": ("execute_photosynthesis_process_dynamic", [leaf(size=0.2), SOIL_MESH],
               dynamic_request([LIT_LEAF, SOIL])),
}


def assert_scene_payloads_agree(got, expected, request_, tolerance=1e-4):
    """A scene-coupled process's payload against the CPU's; on the plate,
    the temperature against S + e pi L - e sigma T^4 - k (T - Ta) - G = 0
    solved here."""
    assert list(got) == list(expected)
    for key, want in expected.items():
        have = got[key]
        if key == "history":
            assert [h["iteration"] for h in have] == [h["iteration"] for h in want]
            np.testing.assert_allclose([h["max_dT"] for h in have], [h["max_dT"] for h in want], atol=1e-3)
        elif isinstance(want, np.ndarray) and want.dtype.kind == "f":
            scale = float(np.abs(want).max()) if want.size else 0.0
            np.testing.assert_allclose(have, want, rtol=tolerance, atol=tolerance * scale, err_msg=key)
        elif key == "final_max_temperature_change":
            assert have == pytest.approx(want, abs=1e-3)
        else:  # flags, masks, iteration counts
            np.testing.assert_array_equal(have, want, err_msg=key)
    if request_ is SCENE_CASES["plate"][2]:
        e, k, g = PLATE["emissivity"], PLATE["sensible_derivative"], PLATE["ground_heat"]
        longwave = e * np.pi * request_["sky_lw_radiance"]
        root = bisect(lambda t: 500.0 + longwave - e * SIGMA * t**4 - k * (t - request_["air_temperature"]) - g,
                      150.0, 450.0)
        assert abs(float(got["temperature"][0]) - root) < (request_["convergence_tolerance"] +
                                                          request_["newton_tolerance"])


def assert_scene_keeps_the_run(scene, got, request_):
    """The scene keeps the final temperatures and the request's emissivities."""
    assert scene.get_primitive_temperatures().tolist() == got["temperature"].tolist()
    emissivity = request_.get("emissivity")
    if emissivity is None:
        emissivity = request_["material_emissivity"][request_["primitive_material_ids"]]
    assert scene.get_primitive_emissivities().tolist() == F(emissivity).tolist()
