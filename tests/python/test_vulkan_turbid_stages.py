"""The Turbid stages of a Vulkan scene (radiation, static physiology, energy
balance) on a domain resident on the device, against the CPU module's stages
on the same scene, domain and request: per-owner groups within three
combined standard errors where the leaf transfer is stochastic, within
float rounding where it is not; the same result keys, tokens and revisions;
Kirchhoff's law in an isothermal canopy; refusals before any device work;
and a stage that fails after its device work leaves the previous state
resident. Budgets are small: lavapipe traces on the CPU."""
import math
import re

import numpy as np
import pytest

from lavapipe import requires_lavapipe, sampling_shader
from media_scenes import CELL, NO_NORMALS, QUAD, SHA, SPHERICAL, UP4, box
from test_leaf_rrt import rrt
from test_leaf_rrt import samples as rrt_samples
from test_turbid_domains import config
from test_turbid_sampling import CUBE_VERTICES, component, cube_triangles, request
from test_turbid_stages import (OWNER, SIGMA, TA, energy_balance_request, fingerprint, physiology_stage_request,
                                radiation_request)
from test_vulkan_energy_balance import VulkanScene
from sheet_canopy import SHEET_OPTICS, add_sheet
import turbid_stage_pairs
from turbid_stage_pairs import (assert_static_physiology_convergence_rules, assert_unlit_energy_balance_rules,
                               assert_within_standard_errors, owner_requests)

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

pytestmark = requires_lavapipe

F = np.float32
INJECTED = "Injected Vulkan Turbid commit failure: state_packaging"
STALE_DOMAIN = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."
FUNCTIONS = ("_execute_turbid_radiation_field", "_execute_turbid_energy_balance", "_execute_turbid_static_physiology")


class Canopy:
    """The CPU stage tests' canopy (a slab z in [0, 1] filling the periodic
    cell, spherical leaves reflecting 0.3 and transmitting 0.2, a Lambertian
    ground of reflectance `ground`, none when None), built in a CPU and a
    Vulkan scene, with the same Turbid domain in both. `owners` > 1 splits
    the slab into that many owners along x, each its own component of the
    one medium and hull instance; `cover` adds a grey leaf layer above in a
    medium no owner names; `sheet` puts sheet_canopy.py's sheet across the
    slab at that height; `bands` repeats the optics in that many bands."""

    def __init__(self, ctx, shader, lai, budget, ground=0.0, repetitions=1000, owners=1, cover=None, overlaps=None,
                 sheet=None, bands=1):
        self.lad, self.cover, self.owners, self.sheet = lai, cover, owners, sheet
        xform = [CELL, 0, 0, 0, 0, CELL, 0, 0, 0, 0, 1.0, 0.0]
        comps = []
        for j in range(owners):
            x = [CELL / owners, 0, 0, j * CELL / owners, 0, CELL, 0, 0, 0, 0, 1.0, 0.0]
            comps.append(component(j + 1, CUBE_VERTICES, x if owners > 1 else xform, lad=self.lad))
        tri = cube_triangles()
        desc = request(comps, np.concatenate([CUBE_VERTICES] * owners),
                       np.concatenate([tri + 8 * j for j in range(owners)]).astype(np.uint32))
        desc["component_vertex_offsets"] = np.arange(owners + 1, dtype=np.uint64) * 8
        desc["component_triangle_offsets"] = np.arange(owners + 1, dtype=np.uint64) * 12
        desc["domain_key"] = 21
        if overlaps is not None:  # per owner, the indices of the owners whose media it overlaps
            desc["overlap_offsets"] = np.cumsum([0] + [len(o) for o in overlaps]).astype(np.uint64)
            desc["overlap_medium_ids"] = np.array([comps[j]["medium_id"] for o in overlaps for j in o], np.uint64)
        self.host = self._scene(cpu.EmbreeSceneManager(), ground, repetitions, bands)
        self.scene = self._scene(VulkanScene(vk.VulkanSceneManager(ctx, shader)), ground, repetitions, bands)._s
        cfg = config(budget=budget, seed=3)
        self.host_domain = cpu._build_turbid_domain_embree(self.host, desc, cfg)["domain_id"]
        self.domain = vk._build_turbid_domain_vulkan(ctx, self.scene, sampling_shader(shader), desc, cfg)["domain_id"]
        self.ids = [int(i) for i in vk._debug_turbid_domain_samples_vulkan(self.scene, self.domain)["sample_id"]]
        host_ids = cpu._debug_turbid_domain_samples_embree(self.host, self.host_domain)["sample_id"]
        assert self.ids == [int(i) for i in host_ids]  # the same pool

    def _scene(self, s, ground, repetitions, bands=1):
        s.set_num_bands(bands)
        s.upload_spectral_params(np.repeat(F([ground or 0.0, 0.3, 0.3, 0.2]
                                             + (SHEET_OPTICS if self.sheet is not None else [])), bands))
        s.add_material(14, 0, surface_id="surface.lambertian")
        s.add_material(14, bands, surface_id="surface.diffuse_transmitter")
        if ground is not None:
            plane = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
            s.add_instance(s.add_mesh(plane, UP4, QUAD, 0))
        hull, tris = box((0.0, 0.0, 0.0), (CELL, CELL, 1.0))
        self.hull = s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, 1))
        lads, media = [self.lad], [-1, 0]
        if self.cover is not None:
            s.add_material(14, bands, surface_id="surface.diffuse_transmitter")
            top, tris = box((0.0, 0.0, 1.1), (CELL, CELL, 1.8))
            s.add_instance(s.add_mesh(top, NO_NORMALS, tris, 2))
            lads, media = [self.lad, self.cover / 0.7], [-1, 0, 1]
        if self.sheet is not None:
            add_sheet(s, self.sheet, 4 * bands)
            media.append(-1)
        n = len(lads)
        s.set_optical_turbid_media(F(lads), np.int32([SPHERICAL] * n), np.int32([1] * n), F([0.0] * n),
                                   np.int32(media))
        s.set_repetitive(repetitions, CELL, CELL)
        s.build()
        return s

    # The stages: (CPU result, Vulkan result) of the same request; a token
    # in the request is the CPU's, and the Vulkan call gets its own twin.
    def radiation(self, req):
        return (cpu._execute_turbid_radiation_field_embree(self.host, self.host_domain, req),
                vk._execute_turbid_radiation_field_vulkan(self.scene, self.domain, req))

    def energy_balance(self, req, device_source):
        return (cpu._execute_turbid_energy_balance_embree(self.host, self.host_domain, req),
                vk._execute_turbid_energy_balance_vulkan(self.scene, self.domain,
                                                         dict(req, source_token=device_source)))

    def static_physiology(self, req, device_source):
        return (cpu._execute_turbid_static_physiology_embree(self.host, self.host_domain, req),
                vk._execute_turbid_static_physiology_vulkan(self.scene, self.domain,
                                                            dict(req, radiation_token=device_source)))

    def values(self, pair, fields):
        """Per-sample values of both results' states, in pool order."""
        host, device = (r["state_token"] for r in pair)
        return (cpu._aggregate_turbid_state_embree(self.host, host, fields, "samples", self.ids)["samples"],
                vk._aggregate_turbid_state_vulkan(self.scene, device, fields, "samples", self.ids)["samples"])

    def residency(self):
        return vk._debug_turbid_state_residency_vulkan(self.scene)


@pytest.fixture
def canopy(vulkan_context, vulkan_shader):
    return lambda *args, **kw: Canopy(vulkan_context, vulkan_shader, *args, **kw)


def assert_same_identity(pair):
    turbid_stage_pairs.assert_same_identity(pair, "vulkan", "vulkan.slang.")


# --- the functions ---------------------------------------------------------------------------------


def test_the_stage_functions_take_the_cpus_arguments():
    for name in FUNCTIONS:
        device = getattr(vk, name + "_vulkan").__doc__.splitlines()[0]
        host = getattr(cpu, name + "_embree").__doc__.splitlines()[0]
        assert re.sub(r"[\w:]*VulkanSceneManager", "S", device.replace("_vulkan(", "(")) == \
            re.sub(r"[\w:]*EmbreeSceneManager", "S", host.replace("_embree(", "("))
        assert "request: dict, /)" in device  # positional only


def test_a_stale_domain_and_too_many_bands_are_refused_before_any_device_work(canopy):
    c = canopy(2.0, budget=16)
    before = c.residency()
    for name in FUNCTIONS:
        # The domain is looked up before the request is read: an empty one
        # would be a KeyError.
        with pytest.raises(ValueError, match="^" + STALE_DOMAIN + "$"):
            getattr(vk, name + "_vulkan")(c.scene, c.domain + 1000, {})
    # The scene has one band: a second would read other spectral rows.
    two = radiation_request(c, wavelengths=(550.0, 650.0), sky=[1.0, 1.0])
    with pytest.raises(ValueError, match=r"^Turbid radiation wavelengths \(2\) exceeds the scene's band count \(1\)$"):
        vk._execute_turbid_radiation_field_vulkan(c.scene, c.domain, two)
    assert c.residency() == before and before["states"] == []


# --- radiation -------------------------------------------------------------------------------------


def test_radiation_agrees_with_the_cpu_stage_and_so_do_tokens_and_revisions(canopy):
    c = canopy(2.0, budget=96, ground=0.2, owners=2)
    dark = owner_requests(c, radiation_request(c, rays=1))
    first = c.radiation(dark)
    assert_same_identity(first)
    assert [r["state_token"]["state_revision"] for r in first] == [1, 1]

    z = math.radians(35.0)
    lit = owner_requests(c, radiation_request(c, direct=[300.0], sky=[20.0], sun=(math.sin(z), 0.0, math.cos(z)),
                                              optics=(0.3, 0.3, 0.2), rays=8, seed=5))
    pair = c.radiation(lit)
    assert_same_identity(pair)
    host, device = pair
    assert [r["state_token"]["state_revision"] for r in pair] == [2, 2]
    assert (device["units"], list(device["wavelengths"])) == ("W m-2 leaf area", [550.0])
    for g, h in zip(device["groups"], host["groups"]):
        assert g["leaf_area"] == pytest.approx(h["leaf_area"], rel=1e-6)
        assert len(g["absorbed_sw_expected"]) == 1
    hv, dv = c.values(pair, ["absorbed_sw_direct", "absorbed_sw_top", "apar"])
    for f in ("absorbed_sw_direct", "absorbed_sw_top", "apar"):
        for side in ("sunlit", "shaded"):
            assert_within_standard_errors(pair, hv[f][side], dv[f][side], (f, side), hv[f][side].mean())
    assert_within_standard_errors(pair, hv["p_sun"], dv["p_sun"], "p_sun", 1.0)
    assert dv["absorbed_sw_direct"]["sunlit"].mean() > 50.0  # a lit canopy

    # The state is resident with its spectra: four new buffers, the old two freed.
    r = c.residency()
    assert r["states"] == [{"state_id": device["state_token"]["state_id"], "domain_id": c.domain,
                            "state_revision": 2, "buffer_generation_id": 2}]
    assert (r["allocation_count"], r["aggregate_download_count"]) == (8, 2)

    # The same request again: the CPU module gives its current token back,
    # this module commits the next revision of the state, as every stage does.
    again = c.radiation(lit)
    assert again[0]["state_token"] == host["state_token"]
    assert again[1]["state_token"] == dict(device["state_token"], state_revision=3)
    assert c.residency()["states"] == [dict(r["states"][0], state_revision=3, buffer_generation_id=3)]


def test_overlapping_owners_see_each_others_media_as_on_the_cpu(canopy):
    # Active-medium lists of one, three and two media, each with the
    # neighbours its box touches: the device expands them per sample from
    # the owners' lists, the CPU from the samples'.
    c = canopy(2.0, budget=96, ground=0.2, owners=3, overlaps=[[], [0, 2], [1]])
    z = math.radians(30.0)
    pair = c.radiation(owner_requests(c, radiation_request(c, direct=[300.0], sky=[20.0],
                                                           sun=(math.sin(z), 0.0, math.cos(z)),
                                                           optics=(0.3, 0.3, 0.2), rays=4, seed=6)))
    assert_same_identity(pair)
    hv, dv = c.values(pair, ["absorbed_sw_top", "absorbed_sw_bottom"])
    for f in ("absorbed_sw_top", "absorbed_sw_bottom"):
        for side in ("sunlit", "shaded"):
            assert_within_standard_errors(pair, hv[f][side], dv[f][side], (f, side), hv[f][side].mean())
    assert_within_standard_errors(pair, hv["p_sun"], dv["p_sun"], "p_sun", 1.0)


def test_a_medium_no_owner_names_keeps_its_materials_leaf_optics(canopy):
    # A cover of grey leaves (their material reflects 0.3 and transmits
    # 0.2) above black owner leaves: the cover's scattered light reaches
    # the slab as on the CPU, where the cover keeps its material.
    c = canopy(2.0, budget=64, ground=0.2, cover=1.5)
    z = math.radians(30.0)
    pair = c.radiation(radiation_request(c, direct=[300.0], sky=[20.0], sun=(math.sin(z), 0.0, math.cos(z)),
                                         rays=8, seed=4))
    assert_same_identity(pair)
    hv, dv = c.values(pair, ["absorbed_sw_direct"])
    for side in ("sunlit", "shaded"):
        v = hv["absorbed_sw_direct"][side]
        assert_within_standard_errors(pair, v, dv["absorbed_sw_direct"][side], side, v.mean())
    # Black cover leaves would absorb what they now scatter down.
    assert dv["absorbed_sw_direct"]["shaded"].mean() > 5.0


def test_a_sheet_in_the_canopy_passes_the_sun_on_as_diffuse_light(canopy):
    # As on the CPU (test_turbid_stages.py): black leaves absorb 844.2 W
    # above the sheet and 521.8 W below, from the Lambertian light it sends
    # down; and as much as on the CPU, sample by sample.
    c = canopy(3.0, budget=1024, sheet=0.5)
    turbid_stage_pairs.assert_sheet_passes_the_sun_on(c, vk._debug_turbid_domain_samples_vulkan(c.scene, c.domain))


def test_the_materials_optics_given_by_the_request_reproduce_the_leaf_transfer(canopy):
    # Leaf optics equal to the leaf material's and seed 0: the stage traces
    # what the host-fed leaf transfer traces with the materials, ray for
    # ray, the cover of a medium no owner names keeping its material's optics.
    c = canopy(2.0, budget=32, cover=1.0)
    c.scene.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    z = math.radians(40.0)
    sun = (0.0, math.sin(z), math.cos(z))
    result = vk._execute_turbid_radiation_field_vulkan(c.scene, c.domain, radiation_request(
        c, direct=[500.0], sky=[20.0], sun=sun, optics=(0.3, 0.3, 0.2), rays=8))
    assert result["field_program_key"].startswith("vulkan:") and result["field_program_source_sha256"]
    fields = ["absorbed_sw_top", "absorbed_sw_bottom"]
    v = vk._aggregate_turbid_state_vulkan(c.scene, result["state_token"], fields, "samples", c.ids)["samples"]
    pool = vk._debug_turbid_domain_samples_vulkan(c.scene, c.domain)
    where = rrt_samples(pool["position"], pool["normal"], 0, c.hull)
    top, bottom, direct_top, direct_bottom, sunlit = rrt(VulkanScene(c.scene), where, 1, [500.0], [20.0], sun,
                                                         module="vulkan", rays_per_sample=8, max_depth=16)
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
    for name in FUNCTIONS:
        with pytest.raises(RuntimeError, match="Field program requirement mismatch: .*No fallback was performed"):
            getattr(vk, name + "_vulkan")(c.scene, c.domain, {})
    assert c.residency() == before


# --- static physiology -----------------------------------------------------------------------------


def test_static_physiology_agrees_with_the_cpu_stage(canopy):
    c = canopy(2.0, budget=64, owners=2)
    owner = dict(OWNER)
    owners = [owner, dict(owner, formulation=0, jmax25=0.0, temperature_sunlit=303.0)]
    # Dark leaves respire: no transport noise, so the modules agree to rounding.
    dark = c.radiation(owner_requests(c, radiation_request(c, rays=1)))
    req = physiology_stage_request(dark[0]["state_token"], environment_fingerprint=fingerprint(owners),
                                   owners=owners, max_iterations=100)
    pair = c.static_physiology(req, dark[1]["state_token"])
    assert_same_identity(pair)
    host, device = pair
    assert list(device["formulation"]) == list(host["formulation"]) == [1, 0]
    assert (device["environment_fingerprint"], device["fingerprint_schema_version"]) == (fingerprint(owners), 2)
    for g, h in zip(device["groups"], host["groups"]):
        assert g["converged"] == h["converged"]
        for f, moments in h["fields"].items():
            for key, value in moments.items():
                assert g["fields"][f][key] == pytest.approx(value, rel=1e-4, abs=1e-9), (f, key)
    assert host["groups"][0]["fields"]["an"]["mean"] < 0  # respiration

    # Lit leaves: the absorbed PAR carries the transfer's noise.
    z = math.radians(30.0)
    lit = c.radiation(owner_requests(c, radiation_request(
        c, direct=[150.0], sky=[10.0], sun=(math.sin(z), 0.0, math.cos(z)), optics=(0.3, 0.3, 0.2), rays=8,
        seed=2)))
    pair = c.static_physiology(dict(req, radiation_token=lit[0]["state_token"]), lit[1]["state_token"])
    assert_same_identity(pair)
    assert [r["state_token"]["state_revision"] for r in pair] == [4, 4]
    hv, dv = c.values(pair, ["an", "gs"])
    for f in ("an", "gs"):
        for side in ("sunlit", "shaded"):
            assert_within_standard_errors(pair, hv[f][side], dv[f][side], (f, side), abs(hv[f][side]).mean())
    assert dv["an"]["sunlit"].mean() > 0  # photosynthesis


def device_stage(c):
    return lambda name, req: getattr(vk, f"_execute_turbid_{name}_vulkan")(c.scene, c.domain, req)


@pytest.mark.parametrize("iterations, tolerance, device_runs", [(1, 1e-7, False), (6, 1e-5, True)])
def test_static_physiology_refuses_an_owner_without_a_converged_leaf(canopy, iterations, tolerance, device_runs):
    c = canopy(2.0, budget=16, owners=2)
    assert_static_physiology_convergence_rules(
        c, "Vulkan", device_stage(c), lambda token: vk._validate_turbid_state_token_vulkan(c.scene, token), iterations,
        tolerance, device_runs, rays=2)


# --- energy balance --------------------------------------------------------------------------------


@pytest.mark.parametrize("emissivity", [1.0, 0.9])
def test_an_isothermal_canopy_stays_at_air_temperature(canopy, emissivity):
    # Kirchhoff: at Ta every face sees sigma Ta^4, so Ta balances whatever
    # the emissivity, and sensible heat pulls every leaf there.
    c = canopy(3.0, budget=64, ground=None, repetitions=2)
    dark = c.radiation(radiation_request(c, rays=1))
    req = energy_balance_request(c, dark[0]["state_token"], emissivity, 2.0, rays=8)
    pair = c.energy_balance(req, dark[1]["state_token"])
    assert_same_identity(pair)
    device = pair[1]
    assert device["converged"] and 1 < device["iterations"] < 60
    (group,) = device["groups"]
    assert group["converged"] == group["support"] == 64
    _, dv = c.values(pair, ["temperature", "absorbed_lw_top"])
    t = dv["temperature"]["sunlit"].astype(float)
    if emissivity == 1.0:
        assert np.abs(t - TA).max() < 1e-3
        np.testing.assert_allclose(dv["absorbed_lw_top"]["sunlit"], 2.0 * SIGMA * TA ** 4, rtol=1e-5)
    else:
        error = np.std(t) / math.sqrt(len(t))
        assert abs(np.mean(t) - TA) < 4.5 * error and np.std(t) < 2.0


def test_energy_balance_agrees_with_the_cpu_stage(canopy):
    c = canopy(2.0, budget=64, ground=0.1)
    z = math.radians(40.0)
    lit = c.radiation(radiation_request(c, direct=[400.0], sky=[30.0], sun=(math.sin(z), 0.0, math.cos(z)),
                                        optics=(0.3, 0.3, 0.2), rays=8, seed=9))
    req = energy_balance_request(c, lit[0]["state_token"], emissivity=0.95, rays=8, max_iterations=30)
    pair = c.energy_balance(req, lit[1]["state_token"])
    assert_same_identity(pair)
    host, device = pair
    assert device["converged"] == host["converged"] and abs(device["iterations"] - host["iterations"]) <= 2
    assert [r["state_token"]["state_revision"] for r in pair] == [2, 2]
    hv, dv = c.values(pair, ["temperature", "absorbed_lw_top", "sensible_heat"])
    for f in ("temperature", "absorbed_lw_top", "sensible_heat"):
        for side in ("sunlit", "shaded"):
            assert_within_standard_errors(pair, hv[f][side], dv[f][side], (f, side), abs(hv[f][side]).mean())
    assert dv["temperature"]["sunlit"].mean() > TA + 1.0  # warmed by the sun


def test_an_energy_balance_from_an_unlit_state_is_refused_up_front_or_gives_finite_values(canopy):
    c = canopy(3.0, budget=16, ground=None, repetitions=2)
    assert_unlit_energy_balance_rules(c, device_stage(c), rays=2)


# --- all or nothing --------------------------------------------------------------------------------


def prepared(c, stage):
    """A run of `stage` on the Vulkan scene that would make a new state,
    after a dark radiation state made now (the later stages' source)."""
    token = vk._execute_turbid_radiation_field_vulkan(c.scene, c.domain, radiation_request(c, rays=1))["state_token"]
    if stage == "radiation":
        req = radiation_request(c, sky=[5.0], rays=2, seed=2)
        return lambda: vk._execute_turbid_radiation_field_vulkan(c.scene, c.domain, req)
    if stage == "energy_balance":
        req = energy_balance_request(c, token, max_iterations=2, rays=2)
        return lambda: vk._execute_turbid_energy_balance_vulkan(c.scene, c.domain, req)
    return lambda: vk._execute_turbid_static_physiology_vulkan(c.scene, c.domain, physiology_stage_request(token))


@pytest.mark.parametrize("stage", ["radiation", "energy_balance", "static_physiology"])
def test_an_injected_packaging_failure_keeps_the_previous_state_resident(canopy, stage):
    c = canopy(2.0, budget=16)
    run = prepared(c, stage)
    before = c.residency()
    (previous,) = before["states"]
    vk._set_turbid_commit_failure_vulkan(c.scene, "state_packaging")
    with pytest.raises(RuntimeError, match="^" + INJECTED + "$"):
        run()
    assert c.residency() == before
    result = run()  # the failure was one-shot
    after = c.residency()
    assert after["states"] == [dict(previous, state_revision=previous["state_revision"] + 1,
                                    buffer_generation_id=previous["buffer_generation_id"] + 1)]
    assert result["state_token"]["state_revision"] == previous["state_revision"] + 1
    assert after["aggregate_download_count"] == before["aggregate_download_count"] + 1
    assert after["allocation_count"] - before["allocation_count"] == (4 if stage == "radiation" else 2)
    # The stage made its state on the device and handed its buffers over:
    # nothing uploaded, one device reduction.
    assert after["upload_count"] == before["upload_count"]
    assert after["device_reduction_count"] == before["device_reduction_count"] + 1
