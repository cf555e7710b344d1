"""The Turbid stages of a CPU scene (radiation, energy balance, static
physiology) on a periodic slab of spherical leaves (G = 1/2), checked against
physics: Beer's law of the sun beam and the absorbed fraction of a black
canopy, every leaf's diffuse irradiance against a quadrature and the canopy's
against 1 - 2 E3(G LAI), Kirchhoff's law in an isothermal canopy, and the
leaf model of the physiology solver; then all-or-nothing commits and tables
of malformed requests."""
import math
import os
import signal
import struct
import subprocess
import sys

import numpy as np
import pytest

engine = pytest.importorskip("_engine_cpu")

from media_scenes import CELL, NO_NORMALS, QUAD, SHA, SPHERICAL, UP4, box, diffuse_transmittance  # noqa: E402
from request_edits import edit  # noqa: E402
from sheet_canopy import (SHEET_OPTICS, absorbed_sun, add_sheet, assert_absorbed_as_closed_form, leaf_sun,  # noqa: E402
                          stage_absorbed)
from test_leaf_rrt import rrt  # noqa: E402
from test_leaf_rrt import samples as rrt_samples  # noqa: E402
from test_plant_processes import CAPACITY, T25, physiology_request  # noqa: E402
from test_turbid_domains import config  # noqa: E402
from test_turbid_sampling import CUBE_VERTICES, component, cube_triangles, request  # noqa: E402

F = np.float32
SIGMA = 5.670374419e-8
G = 0.5  # spherical leaves
Z0, Z1 = 0.0, 1.0  # the slab, standing on the ground
INJECTED = "Injected Embree Turbid commit failure: state_packaging"
STALE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."
TOKEN_KEYS = ["state_id", "domain_id", "stage", "workflow_revision", "domain_revision", "geometry_revision",
              "transport_revision", "property_revision", "illumination_revision", "microclimate_revision",
              "sampling_revision", "state_revision", "scientific_fingerprint", "backend", "workflow", "executor",
              "native"]


class Canopy:
    """A slab z in [0, 1] filling the periodic cell, spherical leaves of leaf
    area index `lai` whose material reflects 0.3 and transmits 0.2, standing
    on a Lambertian ground of reflectance `ground` (none when None); and
    a Turbid domain of the same box, with `budget` leaf-area samples. A
    `cover` of that leaf area index in a medium of its own, z in [1.1, 1.8],
    lies above the slab when given; a `sheet` (sheet_canopy.py) across the
    slab at that height. The scene's optics are the same in each of its
    `bands` bands."""

    def __init__(self, lai, budget, ground=0.0, repetitions=1000, seed=3, cover=None, sheet=None, bands=1):
        s = engine.EmbreeSceneManager()
        s.set_num_bands(bands)
        optics = [ground or 0.0, 0.3, 0.3, 0.2] + (SHEET_OPTICS if sheet is not None else [])
        s.upload_spectral_params(np.repeat(F(optics), bands))
        s.add_material(14, 0, surface_id="surface.lambertian")
        s.add_material(14, bands, surface_id="surface.diffuse_transmitter")
        if ground is not None:
            plane = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
            s.add_instance(s.add_mesh(plane, UP4, QUAD, 0))
        hull, tris = box((0.0, 0.0, Z0), (CELL, CELL, Z1))
        self.hull = s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, 1))
        self.lad = lai / (Z1 - Z0)
        lads, media = [self.lad], [-1, 0]
        if cover is not None:
            s.add_material(14, bands, surface_id="surface.diffuse_transmitter")
            top, tris = box((0.0, 0.0, Z1 + 0.1), (CELL, CELL, Z1 + 0.8))
            s.add_instance(s.add_mesh(top, NO_NORMALS, tris, 2))
            lads, media = [self.lad, cover / 0.7], [-1, 0, 1]
        if sheet is not None:
            add_sheet(s, sheet, 4 * bands)
            media.append(-1)
        s.set_optical_turbid_media(F(lads), np.int32([SPHERICAL] * len(lads)), np.int32([1] * len(lads)),
                                   F([0.0] * len(lads)), np.int32(media))
        s.set_repetitive(repetitions, CELL, CELL)
        s.build()
        xform = [CELL, 0, 0, 0, 0, CELL, 0, 0, 0, 0, Z1 - Z0, Z0]
        req = request([component(1, CUBE_VERTICES, xform, lad=self.lad)], CUBE_VERTICES, cube_triangles())
        req["domain_key"] = 21
        self.scene, self.lai, self.description = s, lai, req
        self.domain = engine._build_turbid_domain_embree(s, req, config(budget=budget, seed=seed))["domain_id"]
        self.samples = engine._debug_turbid_domain_samples_embree(s, self.domain)

    def values(self, token, fields):
        """Per-sample values of a resident state, in pool order."""
        ids = [int(i) for i in self.samples["sample_id"]]
        return engine._aggregate_turbid_state_embree(self.scene, token, fields, "samples", ids)["samples"]

    def residency(self):
        return engine._debug_turbid_state_residency_embree(self.scene)


def radiation_request(c, wavelengths=(550.0,), direct=None, sky=None, sun=(0.0, 0.0, 1.0), optics=(0.0, 0.0, 0.0),
                      driver=1.0, rays=8, seed=0):
    """Black leaves by default, whatever the leaf material."""
    n = len(wavelengths)
    r, b, t = optics
    return {"contract_revision": 4, "workflow_revision": 1, "wavelengths": F(wavelengths),
            "band_widths": np.full(n, 10.0, F), "direct_irradiance": F(direct if direct is not None else [0.0] * n),
            "sky_radiance": F(sky if sky is not None else [0.0] * n), "sun_direction": F(sun),
            "rays_per_sample": rays, "max_depth": 16, "seed": seed,
            "owners": [{"instance_id": 1, "model_id": 101, "medium_id": 201, "transport_medium_id": 0,
                        "transport_instance_id": c.hull, "reflectance": np.full(n, r, F),
                        "back_reflectance": np.full(n, b, F), "transmittance": np.full(n, t, F),
                        "absorption_driver_fraction": np.full(n, driver, F)}]}


def radiation(c, req):
    return engine._execute_turbid_radiation_field_embree(c.scene, c.domain, req)


def check_result_identity(result, workflow, executor, stage):
    token = result["state_token"]
    assert list(token) == TOKEN_KEYS and token["stage"] == stage
    assert (result["diagnostics"], result["native"]) == ("components", True)
    for key, value in (("backend", "embree"), ("workflow", workflow), ("executor", executor)):
        assert result[key] == token[key] == value
    assert not any(k.startswith("field_program") for k in result)  # no compiler requirements


# --- radiation -------------------------------------------------------------------------


def test_sun_reaches_leaves_by_beers_law_and_a_black_canopy_absorbs_its_share():
    # Leaves made black by the request over a material that reflects 0.3 and
    # transmits 0.2: the sun reaches depth d with exp(-G rho d / mu) and each
    # leaf absorbs E |n.s| of it; the canopy absorbs 1 - exp(-G LAI / mu).
    c = Canopy(3.0, budget=2048)
    z = math.radians(30.0)
    mu, e = math.cos(z), 700.0
    sun = (math.sin(z), 0.0, mu)
    result = radiation(c, radiation_request(c, direct=[e], sun=sun, rays=1))
    assert list(result) == ["state_token", "wavelengths", "units", "diagnostics", "groups", "backend", "workflow",
                            "executor", "native"]
    check_result_identity(result, "turbid_radiation_field", "embree.cpp.turbid_radiation", "radiation")
    assert result["units"] == "W m-2 leaf area" and result["wavelengths"].dtype == np.float32

    depth = Z1 - c.samples["position"][:, 2].astype(float)
    cos = np.abs(c.samples["normal"].astype(float) @ np.array(sun))
    tau = np.exp(-G * c.lad * depth / mu)
    v = c.values(result["state_token"], ["absorbed_sw_direct", "absorbed_sw_top", "absorbed_sw_bottom"])
    p = v["p_sun"].astype(float)
    slope = np.polyfit(depth, np.log(p), 1)[0]
    assert slope == pytest.approx(-G * c.lad / mu, rel=0.01)
    np.testing.assert_allclose(p, tau, rtol=2e-3)
    # A sunlit leaf absorbs the whole beam on the face it turns to the sun, a shaded one nothing.
    np.testing.assert_allclose(v["absorbed_sw_direct"]["sunlit"], e * cos, rtol=1e-4, atol=1e-3)
    assert np.abs(v["absorbed_sw_direct"]["shaded"]).max() < 1e-2

    (group,) = result["groups"]
    assert list(group) == ["instance_id", "model_id", "leaf_area", "support", "p_sun", "absorbed_sw_direct",
                           "absorbed_sw_diffuse", "absorbed_sw_expected"]
    assert (group["instance_id"], group["model_id"], group["support"]) == (1, 101, 2048)
    assert group["leaf_area"] == pytest.approx(c.lai * CELL * CELL, rel=1e-5)
    assert group["p_sun"] == pytest.approx(np.mean(p), rel=1e-5)
    # The canopy's absorbed fraction against Beer's law, within three
    # standard errors of the sampled leaf positions and orientations.
    fraction = group["leaf_area"] * group["absorbed_sw_expected"][0] / (CELL * CELL * e * mu)
    spread = c.lai / mu * np.std(cos * tau) / math.sqrt(len(tau))
    assert 1 - math.exp(-G * 3.0 / mu) == pytest.approx(0.8231, abs=1e-4)
    assert abs(fraction - (1 - math.exp(-G * c.lai / mu))) < 3 * spread


def test_absorbed_sw_direct_is_per_band_in_the_radiation_result_and_a_two_face_band_sum_in_the_state():
    # Two bands, sun and sky, grey leaves. The radiation result lists per
    # band what a leaf absorbs when sunlit (over all the leaf area); the
    # state field of that name holds per leaf what both faces absorb,
    # summed over the bands, so its leaf-area mean is the band sum of the
    # result's "absorbed_sw_expected".
    c = Canopy(3.0, budget=512, bands=2)
    z = math.radians(30.0)
    result = radiation(c, radiation_request(c, wavelengths=(550.0, 850.0), direct=[700.0, 500.0], sky=[20.0, 10.0],
                                            sun=(math.sin(z), 0.0, math.cos(z)), optics=(0.1, 0.1, 0.05), rays=2))
    (group,) = result["groups"]
    assert len(group["absorbed_sw_direct"]) == len(group["absorbed_sw_expected"]) == 2
    fields = ["absorbed_sw_direct", "absorbed_sw_top", "absorbed_sw_bottom"]
    v = c.values(result["state_token"], fields)
    for side in ("sunlit", "shaded"):
        np.testing.assert_allclose(v["absorbed_sw_direct"][side],
                                   v["absorbed_sw_top"][side] + v["absorbed_sw_bottom"][side], rtol=1e-6, atol=1e-3)
    direct = engine._aggregate_turbid_state_embree(c.scene, result["state_token"], fields, "components",
                                                   None)["groups"][0]["fields"]["absorbed_sw_direct"]
    assert direct["mean"] == pytest.approx(sum(group["absorbed_sw_expected"]), rel=1e-6)
    # Sunlit leaf area against all the leaf area: not the same mean.
    assert direct["sunlit_mean"] != pytest.approx(sum(group["absorbed_sw_direct"]), rel=1e-3)


def test_the_materials_optics_given_by_the_request_reproduce_the_leaf_transfer():
    # Leaf optics equal to the leaf material's: the stage traces what the
    # leaf transfer traces with the materials, ray for ray, the cover of a
    # medium no owner names keeping its material's optics.
    c = Canopy(2.0, budget=64, cover=1.0)
    c.scene.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    z = math.radians(40.0)
    sun = (0.0, math.sin(z), math.cos(z))
    result = radiation(c, radiation_request(c, direct=[500.0], sky=[20.0], sun=sun, optics=(0.3, 0.3, 0.2), rays=16))
    assert result["field_program_key"].startswith("embree:") and result["field_program_source_sha256"]
    v = c.values(result["state_token"], ["absorbed_sw_top", "absorbed_sw_bottom"])
    where = rrt_samples(c.samples["position"], c.samples["normal"], 0, c.hull)
    top, bottom, direct_top, direct_bottom, sunlit = rrt(c.scene, where, 1, [500.0], [20.0], sun, rays_per_sample=16,
                                                         max_depth=16)
    np.testing.assert_array_equal(v["p_sun"], sunlit)
    p = sunlit.astype(np.float64)
    np.testing.assert_allclose(v["absorbed_sw_top"]["shaded"], np.maximum(top[0] - p * direct_top[0], 0), rtol=1e-6,
                               atol=1e-4)
    np.testing.assert_allclose(v["absorbed_sw_bottom"]["shaded"], np.maximum(bottom[0] - p * direct_bottom[0], 0),
                               rtol=1e-6, atol=1e-4)
    # Requirements that disagree with the scene (a turbid scene is of domain
    # 3, not 1) refuse every stage before its request is read.
    c.scene.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    before = c.residency()
    for stage in (engine._execute_turbid_radiation_field_embree, engine._execute_turbid_energy_balance_embree,
                  engine._execute_turbid_static_physiology_embree):
        with pytest.raises(RuntimeError, match="Field program requirement mismatch: .*No fallback was performed"):
            stage(c.scene, c.domain, {})
    assert c.residency() == before


def face_irradiance(normals, depth, lad, radiance):
    """Irradiance of leaf faces of unit normals `normals` at `depth` in the
    slab under a uniform sky over a black ground, black leaves: the sky seen
    through exp(-G lad depth / mu) above the face, by quadrature."""
    x, w = np.polynomial.legendre.leggauss(64)
    mu, phi = np.meshgrid(0.5 * (x + 1.0), (np.arange(256) + 0.5) * 2 * math.pi / 256, indexing="ij")
    s = np.sqrt(1 - mu ** 2)
    dirs = np.stack([s * np.cos(phi), s * np.sin(phi), mu], axis=-1).reshape(-1, 3)
    weights = np.repeat(0.5 * w, 256) * 2 * math.pi / 256
    out = np.empty(len(normals))
    for i, (n, d) in enumerate(zip(normals, depth)):
        cos = np.maximum(dirs @ n, 0.0)
        out[i] = radiance * np.sum(weights * cos * np.exp(-G * lad * d / dirs[:, 2]))
    return out


def binomial_p_values(k, n, p):
    """Two-sided p-values of counts k of n trials with success probability p."""
    j = np.arange(n + 1)
    p = np.clip(p, 1e-12, 1 - 1e-12)[:, None]
    log_comb = np.array([math.lgamma(n + 1) - math.lgamma(i + 1) - math.lgamma(n - i + 1) for i in j])
    pmf = np.exp(log_comb + j * np.log(p) + (n - j) * np.log1p(-p))
    own = pmf[np.arange(len(k)), k.astype(int)][:, None]
    return np.minimum(1.0, (pmf * (pmf <= own * (1 + 1e-7))).sum(axis=1))


def test_uniform_sky_lights_every_leaf_as_a_quadrature_says_and_the_canopy_absorbs_1_minus_2_e3():
    c = Canopy(3.0, budget=512)
    sky, rays = 30.0, 128
    result = radiation(c, radiation_request(c, sky=[sky], rays=rays))
    v = c.values(result["state_token"], ["absorbed_sw_top", "absorbed_sw_bottom"])
    # Without sun no leaf is sunlit: the expected leaf is the shaded one.
    assert not v["p_sun"].any()
    (group,) = result["groups"]
    assert group["p_sun"] == 0.0 and group["absorbed_sw_expected"] == group["absorbed_sw_diffuse"]

    normals = c.samples["normal"].astype(float)
    depth = Z1 - c.samples["position"][:, 2].astype(float)
    for face, sign in (("absorbed_sw_top", 1.0), ("absorbed_sw_bottom", -1.0)):
        measured = v[face]["shaded"].astype(float)
        np.testing.assert_array_equal(v[face]["sunlit"], v[face]["shaded"])
        # Each ray either reaches the sky (radiance `sky`) or is absorbed:
        # the estimate counts escapes, pi sky / rays each.
        escapes = np.rint(measured * rays / (math.pi * sky))
        np.testing.assert_allclose(escapes * math.pi * sky / rays, measured, rtol=1e-5, atol=1e-4)
        expected = face_irradiance(sign * normals, depth, c.lad, sky)
        chance = expected / (math.pi * sky)
        assert binomial_p_values(escapes, rays, chance).min() > 1e-4 / (2 * len(chance))
        z = (escapes - rays * chance).sum() / math.sqrt((rays * chance * (1 - chance)).sum())
        assert abs(z) < 4.0

    absorbed = (v["absorbed_sw_top"]["shaded"] + v["absorbed_sw_bottom"]["shaded"]).astype(float)
    fraction = group["leaf_area"] * group["absorbed_sw_diffuse"][0] / (CELL * CELL * math.pi * sky)
    expected = 1.0 - diffuse_transmittance(G * c.lai)[0]
    assert expected == pytest.approx(0.8865, abs=1e-4)
    spread = c.lai * np.std(absorbed) / (math.pi * sky) / math.sqrt(len(absorbed))
    assert abs(fraction - expected) < 3 * spread

    # The seed picks the rays: the same seed repeats the state, another one does not.
    assert radiation(c, radiation_request(c, sky=[sky], rays=rays))["state_token"] == result["state_token"]
    reseeded = radiation(c, radiation_request(c, sky=[sky], rays=rays, seed=7))
    assert reseeded["state_token"]["state_revision"] == result["state_token"]["state_revision"] + 1


def test_a_sheet_in_the_canopy_passes_the_sun_on_as_diffuse_light():
    # Black leaves, a black ground, a zenith sun and the diffuse transmitter
    # of sheet_canopy.py half way up: 844.2 W absorbed above the sheet and
    # 521.8 W below, from the Lambertian light the sheet sends down.
    c = Canopy(3.0, budget=1024, sheet=0.5)
    e = 100.0
    result = radiation(c, radiation_request(c, direct=[e], rays=8))
    v = c.values(result["state_token"], ["absorbed_sw_top", "absorbed_sw_bottom"])
    points, normals = c.samples["position"], c.samples["normal"].astype(float)
    assert_absorbed_as_closed_form(points[:, 2], c.samples["weight"], stage_absorbed(v),
                                   leaf_sun(points, normals, c.lai, 0.5, e), absorbed_sun(c.lai, 0.5, e))
    (group,) = result["groups"]
    total = float(np.sum(c.samples["weight"] * stage_absorbed(v)))
    assert group["leaf_area"] * group["absorbed_sw_expected"][0] == pytest.approx(total, rel=1e-4)


# --- energy balance ----------------------------------------------------------------------

TA = 293.0


def energy_balance_request(c, source, emissivity=1.0, sidedness=2.0, max_iterations=60, rays=32, **changes):
    """Sky at sigma Ta^4 / pi, no latent or ground heat."""
    r = {"contract_revision": 4, "workflow_revision": 1, "source_token": source, "air_temperature": TA,
         "vapor_pressure": 1200.0, "pressure": 101325.0, "wind": 1.0, "sky_lw_radiance": SIGMA * TA ** 4 / math.pi,
         "rays_per_sample": rays, "max_depth": 32, "max_iterations": max_iterations, "convergence_tolerance": 1e-3,
         "damping": 1.0, "newton_max_iterations": 50, "newton_tolerance": 1e-4,
         "owners": [{"transport_medium_id": 0, "transport_instance_id": c.hull, "active": 1,
                     "emissivity": emissivity, "sidedness": sidedness, "leaf_width": 0.05, "stomata_sides": 1.0,
                     "sensible_derivative": 20.0, "latent_coefficient": 0.0, "ground_heat": 0.0,
                     "ground_heat_fraction": 0.0}]}
    r.update(changes)
    return r


def energy_balance(c, req):
    return engine._execute_turbid_energy_balance_embree(c.scene, c.domain, req)


def dark_state(c):
    """A radiation state without light (its leaves at 0 K), current again."""
    return radiation(c, radiation_request(c, rays=1))["state_token"]


@pytest.fixture(scope="module")
def isothermal():
    """A floating canopy, under a sky at the air's temperature in the tests.
    Without a ground a descending ray would wrap through the cell walls until
    the repetitions run out; in an isothermal enclosure escaping rays see the
    leaves' radiance anyway."""
    return Canopy(3.0, budget=384, ground=None, repetitions=2)


@pytest.mark.parametrize("emissivity, sidedness", [(1.0, 1.0), (1.0, 1.5), (1.0, 2.0), (0.9, 1.0), (0.9, 2.0)])
def test_an_isothermal_canopy_stays_at_air_temperature(isothermal, emissivity, sidedness):
    # Kirchhoff: a face that emits eps sigma T^4 absorbs eps of what reaches
    # it; with sidedness s the leaf emits eps s sigma T^4 and absorbs
    # eps (E_top + (s - 1) E_bottom). At T = Ta every face sees sigma Ta^4,
    # so Ta balances whatever the leaf material, and sensible heat pulls
    # every leaf there.
    c = isothermal
    result = energy_balance(c, energy_balance_request(c, dark_state(c), emissivity, sidedness))
    assert list(result) == ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native",
                            "converged", "iterations"]
    check_result_identity(result, "turbid_energy_balance", "embree.cpp.turbid_energy_balance", "energy_balance")
    assert result["converged"] and 1 < result["iterations"] < 60
    (group,) = result["groups"]
    assert list(group) == ["instance_id", "model_id", "leaf_area", "support", "converged", "fields"]
    assert list(group["fields"]) == ["temperature", "absorbed_lw_top", "sensible_heat", "latent_heat",
                                     "emitted_longwave"]
    assert group["converged"] == group["support"] == 384

    v = c.values(result["state_token"], ["temperature", "absorbed_lw_top", "emitted_longwave", "latent_heat"])
    t = v["temperature"]["sunlit"].astype(float)
    np.testing.assert_array_equal(v["temperature"]["shaded"], v["temperature"]["sunlit"])  # no sun
    assert not v["latent_heat"]["sunlit"].any()
    if emissivity == 1.0:
        # Every longwave ray returns sigma Ta^4 / pi exactly.
        assert np.abs(t - TA).max() < 1e-3
        np.testing.assert_allclose(v["absorbed_lw_top"]["sunlit"], sidedness * SIGMA * TA ** 4, rtol=1e-5)
        np.testing.assert_allclose(v["emitted_longwave"]["sunlit"], sidedness * SIGMA * t ** 4, rtol=1e-5)
    else:
        # The absorption roulette of the walks leaves noise; a wrong balance
        # would move the mean by kelvins.
        error = np.std(t) / math.sqrt(len(t))
        assert abs(np.mean(t) - TA) < 4.5 * error
        assert np.std(t) < 2.0


@pytest.mark.parametrize("emissivity", [0.9, 1.0])
def test_a_newton_tolerance_below_the_float_spacing_converges_and_the_flags_agree(isothermal, emissivity):
    # At 293 K one float32 step is 3e-5 K: a Newton tolerance of 1e-5 K is
    # met once a step moves the temperature by at most that step. Every leaf
    # converges, and the stage says so only when every group's converged
    # count is its support.
    c = isothermal
    result = energy_balance(c, energy_balance_request(c, dark_state(c), emissivity, newton_tolerance=1e-5))
    (group,) = result["groups"]
    assert result["converged"] == (group["converged"] == group["support"])
    assert group["converged"] == group["support"] == 384
    assert result["converged"] and result["iterations"] < 60


def test_an_iteration_stopped_by_max_iterations_says_so(isothermal):
    c = isothermal
    dark = dark_state(c)
    before = c.residency()
    result = energy_balance(c, energy_balance_request(c, dark, max_iterations=2))
    assert (result["converged"], result["iterations"]) == (False, 2)
    # From 0 K two steps do not settle any leaf: none is marked converged.
    assert result["groups"][0]["converged"] == 0
    assert c.residency()["aggregate_download_count"] == before["aggregate_download_count"] + 1
    # Inactive leaves keep the source's temperatures and count as converged.
    idle = energy_balance_request(c, dark_state(c), max_iterations=2)
    idle["owners"] = [dict(idle["owners"][0], active=0)]
    result = energy_balance(c, idle)
    assert (result["converged"], result["iterations"]) == (True, 1)
    assert result["groups"][0]["converged"] == 384
    assert not c.values(result["state_token"], ["temperature"])["temperature"]["sunlit"].any()


# From an unlit radiation state the leaves start at 0 K, and each damped step
# covers `damping` of the way to the leaf's Newton solution, which lies in
# [200, 350] K: after n steps a leaf lies in [200, 350] K x (1 - (1 - d)^n).
# Below 35.85 K, the pole of the Tetens form, a leaf's saturation vapour
# pressure (and so its latent heat, even at a latent coefficient of 0) has
# no value: a request that may end a leaf there is refused up front.
UNLIT_CASES = [
    # damping, max_iterations, convergence_tolerance, latent_coefficient, runs
    (0.1, 1, 1e-3, 0.0, False),  # ends in [20, 35] K
    (0.05, 3, 1e-3, 0.01, False),  # in [28.5, 49.9] K
    (0.01, 5, 1e-3, 0.0, False),  # in [9.8, 17.2] K
    (0.1, 60, 1e3, 0.01, False),  # a first step of 20 K or more meets this tolerance: the loop may stop there
    (0.1, 2, 1e-3, 0.01, True),  # in [38, 66.5] K
    (0.1, 5, 1e-3, 0.0, True),
    (0.5, 3, 1e-3, 0.01, True),
    (1.0, 1, 1e-3, 0.0, True),
]


@pytest.mark.parametrize("damping, iterations, tolerance, latent, runs", UNLIT_CASES)
def test_an_energy_balance_from_an_unlit_state_gives_finite_values_or_is_refused_up_front(
        isothermal, damping, iterations, tolerance, latent, runs):
    c = isothermal
    dark = dark_state(c)
    req = energy_balance_request(c, dark, rays=4, damping=damping, max_iterations=iterations,
                                 convergence_tolerance=tolerance)
    req["owners"][0]["latent_coefficient"] = latent
    before = c.residency()
    if not runs:
        with pytest.raises(ValueError, match=r"^TurbidEnergyBalance leaves starting at 0 K \(a radiation-stage state "
                                             r"holds no leaf temperatures\) may end at .* K.*raise damping or "
                                             r"max_iterations$"):
            energy_balance(c, req)
        assert c.residency() == before
        engine._validate_turbid_state_token_embree(c.scene, dark)
        return
    result = energy_balance(c, req)
    assert result["iterations"] == iterations
    v = c.values(result["state_token"], ["temperature", "latent_heat"])
    reach = 1 - (1 - damping) ** iterations
    for side in ("sunlit", "shaded"):
        t = v["temperature"][side].astype(float)
        assert np.all((t >= 200 * reach * (1 - 1e-6)) & (t <= 350 * reach * (1 + 1e-6)))
        es = 610.78 * np.exp(17.27 * (t - 273.15) / (t - 273.15 + 237.3))
        np.testing.assert_allclose(v["latent_heat"][side], latent * (es - 1200.0), rtol=1e-4, atol=1e-6)


# --- static physiology -------------------------------------------------------------------


def fingerprint(owners):
    """FNV-1a (published offset basis) of the owners' environment, schema 2."""
    h = 0xcbf29ce484222325
    data = struct.pack("<IQ", 2, len(owners))
    for o in owners:
        data += bytes([o["formulation"], 1 if o["active"] else 0])
        data += struct.pack("<5f", o["co2"], o["relative_humidity"], o["pressure"], o["oxygen"], o["vapor_pressure"])
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h ^ 1 if h in (0, 2 ** 64 - 1) else h


OWNER = dict(CAPACITY, active=1, fluorescent=1, temperature_sunlit=T25, temperature_shaded=T25, co2=400.0,
             relative_humidity=0.6, pressure=101325.0, oxygen=209.0, vapor_pressure=1500.0)


def physiology_stage_request(token, owner=OWNER, tolerance=1e-4, **changes):
    r = {"contract_revision": 4, "workflow_revision": 1, "radiation_token": token, "max_iterations": 200,
         "tolerance": tolerance, "environment_fingerprint": fingerprint([owner]), "owners": [owner]}
    r.update(changes)
    return r


def static_physiology(c, req):
    return engine._execute_turbid_static_physiology_embree(c.scene, c.domain, req)


@pytest.fixture
def lit_canopy():
    """A canopy under sun and sky in three PAR bands, and its radiation state
    (current: a stage run on it makes it stale)."""
    c = Canopy(3.0, budget=1024, bands=3)
    z = math.radians(35.0)
    req = radiation_request(c, wavelengths=(450.0, 550.0, 650.0), direct=[120.0, 140.0, 130.0], sky=[6.0, 7.0, 6.0],
                            sun=(math.sin(z), 0.0, math.cos(z)), optics=(0.08, 0.1, 0.06), driver=0.8, rays=16)
    return c, radiation(c, req)["state_token"]


def test_dark_leaves_respire_with_open_stomata_at_ambient_co2():
    c = Canopy(2.0, budget=256)
    dark = dark_state(c)
    req = physiology_stage_request(dark)
    result = static_physiology(c, req)
    assert list(result) == ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native",
                            "formulation", "environment_fingerprint", "fingerprint_schema_version"]
    check_result_identity(result, "turbid_static_physiology", "embree.cpp.turbid_static_physiology",
                          "static_physiology")
    assert result["formulation"].dtype == np.uint8 and result["formulation"].tolist() == [1]
    assert result["environment_fingerprint"] == result["state_token"]["scientific_fingerprint"] == fingerprint([OWNER])
    assert result["fingerprint_schema_version"] == 2
    assert list(result["groups"][0]["fields"]) == ["an", "gs", "ci", "phi_f"]
    v = c.values(result["state_token"], ["an", "gs", "ci", "temperature", "apar"])
    for side in ("sunlit", "shaded"):
        assert not v["apar"][side].any()
        np.testing.assert_allclose(v["an"][side], -OWNER["rd25"], rtol=1e-6)
        np.testing.assert_allclose(v["gs"][side], OWNER["ball_berry_intercept"], rtol=1e-6)
        np.testing.assert_allclose(v["ci"][side], OWNER["co2"], rtol=1e-6)
        np.testing.assert_array_equal(v["temperature"][side], F(T25))
    assert result["groups"][0]["converged"] == 256
    # The state feeds the energy balance.
    assert energy_balance(c, energy_balance_request(c, result["state_token"], max_iterations=1))["iterations"] == 1

    # One bit of the fingerprint off: refused before anything runs.
    with pytest.raises(ValueError, match="StaticPhysiology scientific environment fingerprint mismatch"):
        static_physiology(c, dict(req, environment_fingerprint=req["environment_fingerprint"] ^ 1))


def solver_convergence(c, lit, **changes):
    """What the element physiology solver says of the leaves of the radiation
    state `lit`, per side: its payload under the stage's request settings."""
    apar = c.values(lit, ["apar"])["apar"]
    return {side: engine.solve_physiology_cpu(c.scene, dict(physiology_request(apar[side]), **changes))["payload"]
            for side in ("sunlit", "shaded")}


def test_lit_leaves_match_the_physiology_solver(lit_canopy):
    c, lit = lit_canopy
    # At 1e-5 the Ci step can end within one float32 step of Ci (3e-5 ppm),
    # hopping between neighbours: that counts as converged, so with enough
    # iterations every leaf converges.
    solver = solver_convergence(c, lit, tolerance=1e-5, max_iterations=200)
    result = static_physiology(c, physiology_stage_request(lit, tolerance=1e-5, max_iterations=200))
    v = c.values(result["state_token"], ["apar", "an", "gs", "ci"])
    for side in ("sunlit", "shaded"):
        assert v["apar"][side].max() > 200.0
        for key in ("an", "gs", "ci"):
            np.testing.assert_allclose(v[key][side], solver[side][key], rtol=1e-6, atol=1e-7)
        assert solver[side]["converged"].all()
    assert result["groups"][0]["converged"] == 1024


@pytest.mark.parametrize("iterations, tolerance", [(6, 1e-5), (1, 1e-7)])
def test_a_leaf_that_does_not_converge_refuses_the_stage_and_keeps_the_radiation_state(lit_canopy, iterations,
                                                                                        tolerance):
    # Six iterations leave some leaves short of the tolerance, one at 1e-7
    # every leaf: either way the stage has no answer, and says so.
    c, lit = lit_canopy
    solver = solver_convergence(c, lit, tolerance=tolerance, max_iterations=iterations)
    converged = solver["sunlit"]["converged"] & solver["shaded"]["converged"]
    assert converged.sum() < 1024 and (converged.any() if iterations == 6 else not converged.any())
    before = c.residency()
    with pytest.raises(RuntimeError, match="^Turbid static physiology did not converge. No fallback was performed.$"):
        static_physiology(c, physiology_stage_request(lit, tolerance=tolerance, max_iterations=iterations))
    assert c.residency() == before
    engine._validate_turbid_state_token_embree(c.scene, lit)  # still the domain's current state


# Leaves at 317.2 K in 427 ppm CO2 with Vcmax 80 and Jmax 141, Rubisco
# limited: their Ci iteration ends in a two-value cycle a few float32 steps
# wide (408.79294 <-> 408.79306 at 79 % humidity), which no tolerance below
# the cycle's width is met by.
CYCLING = dict(temperature_sunlit=317.2, temperature_shaded=317.2, co2=427.0, vcmax25=80.0, jmax25=141.0,
               relative_humidity=0.79)


def test_leaves_whose_co2_iteration_ends_in_a_rounding_cycle_converge(lit_canopy):
    c, lit = lit_canopy
    owner = dict(OWNER, **CYCLING)
    result = static_physiology(c, physiology_stage_request(lit, owner=owner, tolerance=1e-7, max_iterations=400))
    (group,) = result["groups"]
    assert group["converged"] == group["support"] == 1024


# --- atomicity -----------------------------------------------------------------------------

STAGES = ["radiation", "energy_balance", "static_physiology"]


@pytest.mark.parametrize("stage", STAGES)
def test_an_injected_packaging_failure_leaves_the_states_as_they_were(stage):
    c = Canopy(2.0, budget=64)
    dark = dark_state(c)
    run = {"radiation": lambda: radiation(c, radiation_request(c, sky=[5.0], rays=2)),
           "energy_balance": lambda: energy_balance(c, energy_balance_request(c, dark, max_iterations=2, rays=2)),
           "static_physiology": lambda: static_physiology(c, physiology_stage_request(dark))}[stage]
    before = c.residency()
    engine._set_turbid_commit_failure_embree(c.scene, "state_packaging")
    with pytest.raises(RuntimeError, match=INJECTED):
        run()
    assert c.residency() == before
    engine._validate_turbid_state_token_embree(c.scene, dark)
    result = run()
    after = c.residency()
    assert after["aggregate_download_count"] == before["aggregate_download_count"] + 1
    assert after["states"] == [{"state_id": dark["state_id"], "domain_id": c.domain, "state_revision": 2,
                                "buffer_generation_id": 2}]
    assert result["state_token"]["state_revision"] == 2
    # The source token of the stage is stale now.
    with pytest.raises(ValueError, match=STALE):
        engine._validate_turbid_state_token_embree(c.scene, dark)


# --- malformed requests --------------------------------------------------------------------


@pytest.fixture(scope="module")
def small():
    """A small canopy with a dark radiation state."""
    c = Canopy(2.0, budget=16)
    return c, dark_state(c)


def owner_edit(req, **changes):
    return edit(req, owners=[edit(req["owners"][0], **changes)])


def scope_owner(**changes):
    return {**OWNER, "formulation": 0, "jmax25": 0.0, **changes}


RADIATION_CASES = [
    # (change of the valid request, exception, message)
    (lambda r: edit(r, seed=None), KeyError, "seed"),
    (lambda r: edit(r, wavelengths=[]), ValueError, "wavelengths must be a one-dimensional float array"),
    (lambda r: edit(r, wavelengths=[[550.0]]), ValueError, "wavelengths must be a one-dimensional float array"),
    (lambda r: edit(r, band_widths=[10.0, 10.0]), ValueError, "band_widths must be a one-dimensional float array"),
    (lambda r: edit(r, sun_direction=[0.0, 1.0]), ValueError, "sun_direction must be a one-dimensional float array"),
    (lambda r: edit(r, owners=5), TypeError, "sequence"),
    (lambda r: owner_edit(r, reflectance=[0.1, 0.1]), ValueError, "owner reflectance must be a one-dimensional float"),
    (lambda r: edit(r, rays_per_sample=-1), RuntimeError, "Unable to cast"),
    (lambda r: edit(r, seed=1.0), RuntimeError, "Unable to cast"),
    (lambda r: edit(r, contract_revision=3), ValueError, "unsupported Turbid radiation contract revision"),
    (lambda r: edit(r, workflow_revision=0), ValueError, "workflow revision must be non-zero"),
    (lambda r: edit(r, owners=[]), ValueError, "Turbid radiation owners must match domain components"),
    (lambda r: edit(r, rays_per_sample=0), ValueError, "Turbid radiation ray and depth budgets must be positive"),
    (lambda r: edit(r, max_depth=0), ValueError, "Turbid radiation ray and depth budgets must be positive"),
    (lambda r: edit(r, sun_direction=[0.0, math.nan, 1.0]), ValueError, "sun direction contains a non-finite value"),
    (lambda r: edit(r, sun_direction=[0.0, 0.0, 1.0002]), ValueError,
     "Turbid radiation sun direction must be normalized"),
    (lambda r: edit(r, sun_direction=[0.0, 0.0, 0.0]), ValueError, "Turbid radiation sun direction must be normalized"),
    (lambda r: owner_edit(edit(r, wavelengths=[550.0, 550.0], band_widths=[10.0, 10.0], direct_irradiance=[0.0, 0.0],
                               sky_radiance=[0.0, 0.0]), reflectance=[0.0, 0.0], back_reflectance=[0.0, 0.0],
                          transmittance=[0.0, 0.0], absorption_driver_fraction=[1.0, 1.0]),
     ValueError, "invalid Turbid radiation spectral input"),
    (lambda r: edit(r, band_widths=[0.0]), ValueError, "invalid Turbid radiation spectral input"),
    (lambda r: edit(r, sky_radiance=[-1.0]), ValueError, "invalid Turbid radiation spectral input"),
    (lambda r: owner_edit(r, model_id=999), ValueError, "Turbid radiation owner identity mismatch"),
    (lambda r: owner_edit(r, transport_medium_id=-1), ValueError, "Turbid radiation owner identity mismatch"),
    (lambda r: owner_edit(r, reflectance=[0.6], transmittance=[0.41]), ValueError,
     "invalid Turbid radiation owner optics"),
    (lambda r: owner_edit(r, back_reflectance=[math.inf]), ValueError, "invalid Turbid radiation owner optics"),
    (lambda r: owner_edit(r, absorption_driver_fraction=[1.01]), ValueError,
     "absorption_driver_fraction must be finite and in [0, 1]"),
    (lambda r: owner_edit(r, transport_medium_id=1), ValueError,
     "Turbid transport medium ID is not resident in the scene"),
    # The scene has one band: a second would read the materials of another.
    (lambda r: owner_edit(edit(r, wavelengths=[550.0, 650.0], band_widths=[10.0, 10.0], direct_irradiance=[0.0, 0.0],
                               sky_radiance=[1.0, 1.0]), reflectance=[0.0, 0.0], back_reflectance=[0.0, 0.0],
                          transmittance=[0.0, 0.0], absorption_driver_fraction=[1.0, 1.0]),
     ValueError, "Turbid radiation wavelengths (2) exceeds the scene's band count (1)"),
]


ENERGY_BALANCE_CASES = [
    (lambda r: edit(r, wind=None), KeyError, "wind"),
    (lambda r: edit(r, max_iterations=1.0), RuntimeError, "Unable to cast"),
    (lambda r: edit(r, contract_revision=5), ValueError, "unsupported Turbid energy-balance contract revision"),
    (lambda r: edit(r, workflow_revision=0), ValueError, "workflow revision must be non-zero"),
    (lambda r: edit(r, source_token=dict(r["source_token"], stage="energy_balance")), ValueError,
     "TurbidEnergyBalance requires a radiation- or static-physiology-stage token"),
    (lambda r: edit(r, owners=[]), ValueError, "TurbidEnergyBalance owners must match domain components"),
    (lambda r: edit(r, max_depth=0), ValueError, "TurbidEnergyBalance ray/depth/iteration budgets must be positive"),
    (lambda r: edit(r, damping=0.0), ValueError, "invalid TurbidEnergyBalance convergence scalars"),
    (lambda r: edit(r, damping=1.5), ValueError, "invalid TurbidEnergyBalance convergence scalars"),
    (lambda r: edit(r, newton_max_iterations=-1), ValueError, "invalid TurbidEnergyBalance convergence scalars"),
    (lambda r: edit(r, wind=math.nan), ValueError, "TurbidEnergyBalance microclimate must be finite"),
    (lambda r: edit(r, air_temperature=0.0), ValueError, "TurbidEnergyBalance microclimate is outside its domain"),
    (lambda r: owner_edit(r, sidedness=2.5), ValueError, "invalid TurbidEnergyBalance owner parameters"),
    (lambda r: owner_edit(r, emissivity=0.0), ValueError, "invalid TurbidEnergyBalance owner parameters"),
    (lambda r: edit(r, source_token=dict(r["source_token"], state_revision=99)), ValueError, STALE),
]


def refingerprinted(r, owner):
    return edit(r, owners=[owner], environment_fingerprint=fingerprint([owner]))


STATIC_PHYSIOLOGY_CASES = [
    (lambda r: owner_edit(r, oxygen=None), KeyError, "oxygen"),
    (lambda r: owner_edit(r, formulation=True), ValueError, "formulation must contain exact integer enum values"),
    (lambda r: owner_edit(r, formulation=1.0), ValueError, "formulation must contain exact integer enum values"),
    (lambda r: owner_edit(r, formulation=2), ValueError, "formulation enum is outside [0, 1]"),
    (lambda r: edit(r, contract_revision=3), ValueError, "unsupported Turbid static physiology contract revision"),
    (lambda r: edit(r, radiation_token=dict(r["radiation_token"], stage="static_physiology",
                                            scientific_fingerprint=5)),
     ValueError, "StaticPhysiology requires a radiation-stage token"),
    (lambda r: edit(r, owners=[]), ValueError, "StaticPhysiology owners must match domain components"),
    (lambda r: edit(r, max_iterations=0), ValueError, "StaticPhysiology max_iterations must be positive"),
    (lambda r: edit(r, tolerance=math.inf), ValueError, "StaticPhysiology tolerance must be finite and positive"),
    (lambda r: refingerprinted(r, scope_owner(jmax25=0.5)), ValueError, "invalid StaticPhysiology owner parameters"),
    (lambda r: refingerprinted(r, edit(OWNER, jmax25=0.0)), ValueError, "invalid StaticPhysiology owner parameters"),
    (lambda r: refingerprinted(r, edit(OWNER, co2=0.0)), ValueError, "invalid StaticPhysiology scalar input"),
    (lambda r: edit(refingerprinted(r, scope_owner()), max_iterations=101), ValueError,
     "StaticPhysiology Scope max_iterations exceeds 100"),
    (lambda r: owner_edit(r, pressure=float(np.nextafter(F(101325.0), F(2e5)))), ValueError,
     "StaticPhysiology scientific environment fingerprint mismatch"),
    (lambda r: edit(r, environment_fingerprint=0), ValueError,
     "StaticPhysiology scientific environment fingerprint mismatch"),
    (lambda r: edit(r, radiation_token=dict(r["radiation_token"], state_revision=99)), ValueError, STALE),
]


VALID = {"radiation": lambda c, dark: (radiation, radiation_request(c)),
         "energy_balance": lambda c, dark: (energy_balance, energy_balance_request(c, dark)),
         "static_physiology": lambda c, dark: (static_physiology, physiology_stage_request(dark))}


@pytest.mark.parametrize("stage, change, error, message",
                         [("radiation", *case) for case in RADIATION_CASES] +
                         [("energy_balance", *case) for case in ENERGY_BALANCE_CASES] +
                         [("static_physiology", *case) for case in STATIC_PHYSIOLOGY_CASES])
def test_malformed_requests_are_refused_and_change_nothing(small, stage, change, error, message):
    c, dark = small
    run, valid = VALID[stage](c, dark)
    before = c.residency()
    with pytest.raises(error) as info:
        run(c, change(valid))
    assert message in str(info.value)
    assert c.residency() == before


def test_request_edges_that_pass_and_calls_that_name_the_wrong_thing(small):
    c, _ = small
    # Integer wavelengths, a sun direction 8e-5 off unit length, optics that
    # absorb nothing, a driver fraction of 1.
    for req in (edit(radiation_request(c), wavelengths=[550], sun_direction=[0.0, 0.0, 1.00004]),
                owner_edit(radiation_request(c), reflectance=[0.6], transmittance=[0.4],
                           absorption_driver_fraction=[1])):
        assert radiation(c, req)["state_token"]["stage"] == "radiation"
    dark = dark_state(c)
    # Relative humidity 0 and 1, an inactive capacity owner without Vcmax,
    # a Scope owner at 100 iterations.
    for owner, iterations in ((edit(OWNER, relative_humidity=0.0), 200), (edit(OWNER, relative_humidity=1.0), 200),
                              (edit(OWNER, active=0, vcmax25=0.0), 1000), (scope_owner(), 100)):
        r = edit(refingerprinted(physiology_stage_request(dark_state(c)), owner), max_iterations=iterations)
        assert static_physiology(c, r)["formulation"].tolist() == [owner["formulation"]]
    # A domain id of no domain; a dict that is no dict.
    with pytest.raises(ValueError, match="Stale TurbidDomain handle belongs to another scene/domain"):
        engine._execute_turbid_radiation_field_embree(c.scene, c.domain + 1000, radiation_request(c))
    with pytest.raises(TypeError):
        engine._execute_turbid_static_physiology_embree(c.scene, c.domain, list(physiology_stage_request(dark)))
    # The state of a twin domain of the scene (same owner, same sample
    # count) is not a state of this one.
    twin = engine._build_turbid_domain_embree(c.scene, dict(c.description, domain_key=22), config(budget=16, seed=4))
    twin_state = engine._execute_turbid_radiation_field_embree(c.scene, twin["domain_id"], radiation_request(c))
    for run in (lambda: energy_balance(c, energy_balance_request(c, twin_state["state_token"])),
                lambda: static_physiology(c, physiology_stage_request(twin_state["state_token"]))):
        before = c.residency()
        with pytest.raises(ValueError, match=STALE):
            run()
        assert c.residency() == before


# --- Ctrl-C --------------------------------------------------------------------------------

CTRL_C = """
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job's child inherits it ignored
sys.path.insert(0, {tests!r})
import test_turbid_stages as t
c = t.Canopy(3.0, budget=2048, ground=None, repetitions=2)
source = t.dark_state(c)
before = c.residency()
# Damped to a crawl: thousands of longwave passes.
slow = t.energy_balance_request(c, source, emissivity=0.9, rays=64, max_iterations=10**6, damping=1e-3)
print("ready", flush=True)
try:
    t.energy_balance(c, slow)
    print("returned", flush=True)
except KeyboardInterrupt:
    quick = t.energy_balance_request(c, source, max_iterations=1, rays=1)
    print("interrupted", c.residency() == before, t.energy_balance(c, quick)["iterations"] == 1, flush=True)
"""


def test_ctrl_c_stops_an_energy_balance_and_leaves_the_states_as_they_were():
    code = CTRL_C.format(tests=os.path.dirname(os.path.abspath(__file__)))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        try:
            child.wait(timeout=1.0)
        except subprocess.TimeoutExpired:
            pass
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out.strip() == "interrupted True True", err
