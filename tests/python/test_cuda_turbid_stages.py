"""The Turbid stages of a CUDA scene (radiation, static physiology, energy
balance) on a domain resident on the device, against the CPU module's stages
on the same scene, domain and request: per-owner groups within three
combined standard errors where the leaf transfer is stochastic, within
float rounding where it is not; the same result keys, tokens and revisions;
Kirchhoff's law in an isothermal canopy; refusals before any device work;
and a stage that fails after its device work leaves the scene as it was and
frees the buffers of its new state."""
import math
import re

import numpy as np
import pytest

cu = pytest.importorskip("_engine_cuda")
cpu = pytest.importorskip("_engine_cpu")

from media_scenes import CELL, NO_NORMALS, QUAD, SPHERICAL, UP4, box  # noqa: E402
from optix_platform import PROGRAMS, SAMPLING_PTX, context, fresh_platform  # noqa: F401,E402 (fixtures)
from test_turbid_domains import config  # noqa: E402
from test_turbid_sampling import CUBE_VERTICES, component, cube_triangles, request  # noqa: E402
from test_turbid_stages import (OWNER, SIGMA, TA, energy_balance_request, fingerprint,  # noqa: E402
                                physiology_stage_request, radiation_request)
from sheet_canopy import SHEET_OPTICS, add_sheet  # noqa: E402
import turbid_stage_pairs  # noqa: E402
from turbid_stage_pairs import (assert_static_physiology_convergence_rules,  # noqa: E402
                               assert_unlit_energy_balance_rules, assert_within_standard_errors, owner_requests)

F = np.float32
INJECTED = "Injected OptiX Turbid commit failure: state_packaging"
STALE_DOMAIN = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."


class Canopy:
    """The CPU stage tests' canopy (a slab z in [0, 1] filling the periodic
    cell, spherical leaves reflecting 0.3 and transmitting 0.2, a Lambertian
    ground of reflectance `ground`, none when None), built in a CPU and a
    CUDA scene, with the same Turbid domain in both. `owners` > 1 splits the
    slab into that many owners along x, each its own component of the one
    medium and hull instance; `sheet` puts sheet_canopy.py's sheet across
    the slab at that height."""

    def __init__(self, ctx, lai, budget, ground=0.0, repetitions=1000, owners=1, bands=1, cover=None,
                 instance_tables=True, overlaps=None, sheet=None):
        self.lad = lai
        self.cover = cover
        self.sheet = sheet
        self.owners = owners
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
        if overlaps is not None:  # per owner, the medium ids of the components it overlaps
            desc["overlap_offsets"] = np.cumsum([0] + [len(o) for o in overlaps]).astype(np.uint64)
            desc["overlap_medium_ids"] = np.array([m for o in overlaps for m in o], dtype=np.uint64)
        self.sim = cu.Simulator(ctx, PROGRAMS)
        self.host = self._scene(cpu.EmbreeSceneManager(), ground, repetitions, bands)
        s = cu.SceneManager(ctx)
        s.set_populate_primitive_soa(instance_tables)
        self.scene = self._scene(s, ground, repetitions, bands)
        cfg = config(budget=budget, seed=3)
        self.host_domain = cpu._build_turbid_domain_embree(self.host, desc, cfg)["domain_id"]
        self.domain = cu._build_turbid_domain_optix(ctx, self.scene, SAMPLING_PTX, desc, cfg)["domain_id"]
        self.ids = [int(i) for i in cu._debug_turbid_domain_samples_optix(self.scene, self.domain)["sample_id"]]
        host_ids = cpu._debug_turbid_domain_samples_embree(self.host, self.host_domain)["sample_id"]
        assert self.ids == [int(i) for i in host_ids]  # the same pool

    def _scene(self, s, ground, repetitions, bands):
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

    # The stages: (CPU result, CUDA result) of the same request; a token
    # in the request is the CPU's, and the CUDA call gets its own twin.
    def radiation(self, req):
        return (cpu._execute_turbid_radiation_field_embree(self.host, self.host_domain, req),
                cu._execute_turbid_radiation_field_optix(self.sim, self.scene, self.domain, req))

    def energy_balance(self, req, device_source):
        return (cpu._execute_turbid_energy_balance_embree(self.host, self.host_domain, req),
                cu._execute_turbid_energy_balance_optix(self.sim, self.scene, self.domain,
                                                        dict(req, source_token=device_source)))

    def static_physiology(self, req, device_source):
        return (cpu._execute_turbid_static_physiology_embree(self.host, self.host_domain, req),
                cu._execute_turbid_static_physiology_optix(self.sim, self.scene, self.domain,
                                                           dict(req, radiation_token=device_source)))

    def values(self, pair, fields):
        """Per-sample values of both results' states, in pool order."""
        host, device = (r["state_token"] for r in pair)
        return (cpu._aggregate_turbid_state_embree(self.host, host, fields, "samples", self.ids)["samples"],
                cu._aggregate_turbid_state_optix(self.scene, device, fields, "samples", self.ids)["samples"])

    def residency(self):
        return cu._debug_turbid_state_residency_optix(self.scene)


def assert_same_identity(pair):
    turbid_stage_pairs.assert_same_identity(pair, "optix", "optix.cuda.")


# --- the functions ---------------------------------------------------------------------------------


def test_the_stage_functions_take_the_simulator_first():
    for name in ("_execute_turbid_radiation_field", "_execute_turbid_energy_balance",
                 "_execute_turbid_static_physiology"):
        line = getattr(cu, name + "_optix").__doc__.splitlines()[0]
        # (The classes are registered after the capabilities' functions.)
        assert re.match(name + r"_optix\(simulator: [\w.:]*Simulator, scene: [\w.:]*SceneManager, domain_id: ", line)
        assert "request: dict, /)" in line  # positional only


def test_a_stale_domain_and_too_many_bands_are_refused_before_any_device_work(context):
    c = Canopy(context, 2.0, budget=16)
    before = cu._test_platform_state_optix()
    with pytest.raises(ValueError, match="^" + STALE_DOMAIN + "$"):
        cu._execute_turbid_radiation_field_optix(c.sim, c.scene, c.domain + 1000, radiation_request(c))
    # The scene has one band: a second would read other spectral rows.
    two = radiation_request(c, wavelengths=(550.0, 650.0), sky=[1.0, 1.0])
    with pytest.raises(ValueError, match=r"^Turbid radiation wavelengths \(2\) exceeds the scene's band count \(1\)$"):
        cu._execute_turbid_radiation_field_optix(c.sim, c.scene, c.domain, two)
    assert cu._test_platform_state_optix() == before  # nothing allocated, no pipeline made
    assert c.residency()["states"] == []


def instance_tables_message(stage):
    return (f"OptiX Turbid {stage} requires resident instance lookup tables prepared by the process scene build. "
            "No fallback was performed.")


def test_a_scene_without_instance_tables_and_an_owner_past_them_are_refused_before_any_device_work(context):
    # Built without the per-primitive tables, which the stages index by
    # the owners' instance ids.
    bare = Canopy(context, 2.0, budget=16, instance_tables=False)
    before = cu._test_platform_state_optix()
    with pytest.raises(RuntimeError, match="^" + re.escape(instance_tables_message("radiation")) + "$"):
        cu._execute_turbid_radiation_field_optix(bare.sim, bare.scene, bare.domain, radiation_request(bare))
    assert cu._test_platform_state_optix() == before
    assert bare.residency()["states"] == []
    c = Canopy(context, 2.0, budget=16)
    dark = cu._execute_turbid_radiation_field_optix(c.sim, c.scene, c.domain, radiation_request(c, rays=1))
    # An owner naming an instance past the tables (the scene has two).
    before = cu._test_platform_state_optix()
    residency = c.residency()
    rad = radiation_request(c)
    rad["owners"][0]["transport_instance_id"] = 2
    eb = energy_balance_request(c, dark["state_token"])
    eb["owners"][0]["transport_instance_id"] = 7
    # (Past the scene's instances, so the stage shell refuses it first.)
    for stage, n, call in [
            ("radiation", 2, lambda: cu._execute_turbid_radiation_field_optix(c.sim, c.scene, c.domain, rad)),
            ("energy-balance", 7, lambda: cu._execute_turbid_energy_balance_optix(c.sim, c.scene, c.domain, eb))]:
        with pytest.raises(ValueError, match=re.escape(f"Turbid {stage} owners[0].transport_instance_id = {n} names "
                                                       "no instance of the scene (2 instances)")):
            call()
    assert cu._test_platform_state_optix() == before
    assert c.residency() == residency
    # -1 names no instance: the energy balance runs.
    eb["owners"][0]["transport_instance_id"] = -1
    assert cu._execute_turbid_energy_balance_optix(c.sim, c.scene, c.domain, eb)["state_token"]["stage"] == "energy_balance"


# --- radiation -------------------------------------------------------------------------------------


def test_radiation_agrees_with_the_cpu_stage_and_so_do_tokens_and_revisions(context):
    c = Canopy(context, 2.0, budget=192, ground=0.2, owners=2)
    dark = owner_requests(c, radiation_request(c, rays=1))
    first = c.radiation(dark)
    assert_same_identity(first)
    assert [r["state_token"]["state_revision"] for r in first] == [1, 1]

    z = math.radians(35.0)
    lit = owner_requests(c, radiation_request(c, direct=[300.0], sky=[20.0], sun=(math.sin(z), 0.0, math.cos(z)),
                                              optics=(0.3, 0.3, 0.2), rays=16, seed=5))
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
    assert (r["allocation_count"], r["free_count"], r["aggregate_download_count"]) == (8, 4, 2)

    # The same request again: the CPU module gives its current token back,
    # this module commits the next revision of the state, as every stage does.
    again = c.radiation(lit)
    assert again[0]["state_token"] == host["state_token"]
    assert again[1]["state_token"] == dict(device["state_token"], state_revision=3)
    assert c.residency()["states"] == [dict(r["states"][0], state_revision=3, buffer_generation_id=3)]


def test_owners_whose_media_overlap_trace_the_same_active_media_as_on_the_cpu(context):
    # Each owner's samples see its own medium and the overlapped owners'
    # (lists of two, three and one here, each with the neighbours its box
    # touches): the device expands the owner lists over the resident
    # samples as the CPU expands them on the host, so both stages meet the
    # same media.
    c = Canopy(context, 2.0, budget=96, ground=0.2, owners=3, overlaps=[[202], [201, 203], []])
    z = math.radians(30.0)
    pair = c.radiation(owner_requests(c, radiation_request(
        c, direct=[300.0], sky=[20.0], sun=(math.sin(z), 0.0, math.cos(z)), optics=(0.3, 0.3, 0.2), rays=16,
        seed=6)))
    assert_same_identity(pair)
    hv, dv = c.values(pair, ["absorbed_sw_direct"])
    for side in ("sunlit", "shaded"):
        v = hv["absorbed_sw_direct"][side]
        assert_within_standard_errors(pair, v, dv["absorbed_sw_direct"][side], side, v.mean())
    assert_within_standard_errors(pair, hv["p_sun"], dv["p_sun"], "p_sun", 1.0)


def test_a_medium_no_owner_names_keeps_its_materials_leaf_optics(context):
    # A cover of grey leaves (their material reflects 0.3 and transmits
    # 0.2) above black owner leaves: the cover's scattered light reaches
    # the slab as on the CPU, where the cover keeps its material.
    c = Canopy(context, 2.0, budget=128, ground=0.2, cover=1.5)
    z = math.radians(30.0)
    pair = c.radiation(radiation_request(c, direct=[300.0], sky=[20.0], sun=(math.sin(z), 0.0, math.cos(z)),
                                         rays=16, seed=4))
    assert_same_identity(pair)
    hv, dv = c.values(pair, ["absorbed_sw_direct"])
    for side in ("sunlit", "shaded"):
        v = hv["absorbed_sw_direct"][side]
        assert_within_standard_errors(pair, v, dv["absorbed_sw_direct"][side], side, v.mean())
    # Black cover leaves would absorb what they now scatter down.
    assert dv["absorbed_sw_direct"]["shaded"].mean() > 5.0


def test_a_sheet_in_the_canopy_passes_the_sun_on_as_diffuse_light(context):
    # As on the CPU (test_turbid_stages.py): black leaves absorb 844.2 W
    # above the sheet and 521.8 W below, from the Lambertian light it sends
    # down; and as much as on the CPU, sample by sample.
    c = Canopy(context, 3.0, budget=1024, sheet=0.5)
    turbid_stage_pairs.assert_sheet_passes_the_sun_on(c, cu._debug_turbid_domain_samples_optix(c.scene, c.domain))


# --- static physiology -----------------------------------------------------------------------------


def test_static_physiology_agrees_with_the_cpu_stage(context):
    c = Canopy(context, 2.0, budget=128, owners=2)
    owner = dict(OWNER)
    owners = [owner, dict(owner, formulation=0, jmax25=0.0, temperature_sunlit=303.0)]
    # Dark leaves respire: no transport noise, so the modules agree to rounding.
    dark = c.radiation(owner_requests(c, radiation_request(c, rays=1)))
    req = physiology_stage_request(dark[0]["state_token"], environment_fingerprint=fingerprint(owners),
                                   owners=owners, max_iterations=100)  # the Scope form's bound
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
        c, wavelengths=(550.0,), direct=[150.0], sky=[10.0], sun=(math.sin(z), 0.0, math.cos(z)),
        optics=(0.3, 0.3, 0.2), rays=16, seed=2)))
    pair = c.static_physiology(dict(req, radiation_token=lit[0]["state_token"]), lit[1]["state_token"])
    assert_same_identity(pair)
    assert [r["state_token"]["state_revision"] for r in pair] == [4, 4]
    hv, dv = c.values(pair, ["an", "gs"])
    for f in ("an", "gs"):
        for side in ("sunlit", "shaded"):
            assert_within_standard_errors(pair, hv[f][side], dv[f][side], (f, side), abs(hv[f][side]).mean())
    assert dv["an"]["sunlit"].mean() > 0  # photosynthesis


def test_static_physiology_that_converges_nowhere_is_refused_and_changes_nothing(context):
    # One solver iteration at a tolerance no leaf meets: no sample of the
    # owner converges, so the stage fails rather than publish the solver's
    # first iterate.
    c = Canopy(context, 2.0, budget=32)
    z = math.radians(30.0)
    token = cu._execute_turbid_radiation_field_optix(c.sim, c.scene, c.domain, radiation_request(
        c, direct=[150.0], sky=[10.0], sun=(math.sin(z), 0.0, math.cos(z)), rays=2, seed=2))["state_token"]
    before, live = c.residency(), live_allocations()
    with pytest.raises(RuntimeError, match="^OptiX Turbid static physiology did not converge. No fallback was "
                                           "performed.$"):
        cu._execute_turbid_static_physiology_optix(c.sim, c.scene, c.domain,
                                                   physiology_stage_request(token, max_iterations=1, tolerance=1e-9))
    assert c.residency() == before
    assert live_allocations() == live
    result = cu._execute_turbid_static_physiology_optix(c.sim, c.scene, c.domain, physiology_stage_request(token))
    assert result["groups"][0]["converged"] > 0


def device_stage(c):
    return lambda name, req: getattr(cu, f"_execute_turbid_{name}_optix")(c.sim, c.scene, c.domain, req)


@pytest.mark.parametrize("iterations, tolerance, device_runs", [(1, 1e-7, False), (6, 1e-5, True)])
def test_static_physiology_refuses_an_owner_without_a_converged_leaf(context, iterations, tolerance, device_runs):
    c = Canopy(context, 2.0, budget=32, owners=2)
    assert_static_physiology_convergence_rules(
        c, "OptiX", device_stage(c), lambda token: cu._validate_turbid_state_token_optix(c.scene, token), iterations,
        tolerance, device_runs, rays=4)


# --- energy balance --------------------------------------------------------------------------------


@pytest.mark.parametrize("emissivity", [1.0, 0.9])
def test_an_isothermal_canopy_stays_at_air_temperature(context, emissivity):
    # Kirchhoff: at Ta every face sees sigma Ta^4, so Ta balances whatever
    # the emissivity, and sensible heat pulls every leaf there.
    c = Canopy(context, 3.0, budget=128, ground=None, repetitions=2)
    dark = c.radiation(radiation_request(c, rays=1))
    req = energy_balance_request(c, dark[0]["state_token"], emissivity, 2.0, rays=16)
    pair = c.energy_balance(req, dark[1]["state_token"])
    assert_same_identity(pair)
    host, device = pair
    assert device["converged"] and 1 < device["iterations"] < 60
    (group,) = device["groups"]
    assert group["converged"] == group["support"] == 128
    _, dv = c.values(pair, ["temperature", "absorbed_lw_top"])
    t = dv["temperature"]["sunlit"].astype(float)
    if emissivity == 1.0:
        assert np.abs(t - TA).max() < 1e-3
        np.testing.assert_allclose(dv["absorbed_lw_top"]["sunlit"], 2.0 * SIGMA * TA ** 4, rtol=1e-5)
    else:
        error = np.std(t) / math.sqrt(len(t))
        assert abs(np.mean(t) - TA) < 4.5 * error and np.std(t) < 2.0


def test_energy_balance_agrees_with_the_cpu_stage_where_owners_share_an_instance(context):
    # Two owners name the one hull instance with different emissivities:
    # the instance radiates as its last owner in owner order (decided on
    # the host, as the CPU stage does), whichever module runs the stage.
    c = Canopy(context, 2.0, budget=128, ground=0.1, owners=2)
    z = math.radians(40.0)
    lit = c.radiation(owner_requests(c, radiation_request(
        c, direct=[400.0], sky=[30.0], sun=(math.sin(z), 0.0, math.cos(z)), optics=(0.3, 0.3, 0.2), rays=8,
        seed=9)))
    req = energy_balance_request(c, lit[0]["state_token"], rays=16, max_iterations=30)
    (owner,) = req["owners"]
    req["owners"] = [dict(owner, emissivity=0.6, sensible_derivative=8.0), dict(owner, emissivity=0.97)]
    pair = c.energy_balance(req, lit[1]["state_token"])
    assert_same_identity(pair)
    host, device = pair
    assert (device["converged"], device["iterations"]) == (host["converged"], host["iterations"]) or \
        abs(device["iterations"] - host["iterations"]) <= 2
    assert [r["state_token"]["state_revision"] for r in pair] == [2, 2]
    hv, dv = c.values(pair, ["temperature", "absorbed_lw_top", "sensible_heat"])
    for f in ("temperature", "absorbed_lw_top", "sensible_heat"):
        for side in ("sunlit", "shaded"):
            assert_within_standard_errors(pair, hv[f][side], dv[f][side], (f, side), abs(hv[f][side]).mean())
    assert dv["temperature"]["sunlit"].mean() > TA + 1.0  # warmed by the sun


def test_an_energy_balance_from_an_unlit_state_is_refused_up_front_or_gives_finite_values(context):
    c = Canopy(context, 3.0, budget=32, ground=None, repetitions=2)
    assert_unlit_energy_balance_rules(c, device_stage(c), rays=4)


# --- all or nothing --------------------------------------------------------------------------------


STAGES = ["radiation", "energy_balance", "static_physiology"]


def prepared(c, stage, seed):
    """A run of `stage` on the CUDA scene that would make a new state: for
    the later stages from a dark radiation state made now."""
    if stage == "radiation":
        req = radiation_request(c, sky=[5.0], rays=2, seed=seed)
        return lambda: cu._execute_turbid_radiation_field_optix(c.sim, c.scene, c.domain, req)
    token = cu._execute_turbid_radiation_field_optix(c.sim, c.scene, c.domain,
                                                     radiation_request(c, rays=1))["state_token"]
    if stage == "energy_balance":
        req = energy_balance_request(c, token, max_iterations=2, rays=2)
        return lambda: cu._execute_turbid_energy_balance_optix(c.sim, c.scene, c.domain, req)
    return lambda: cu._execute_turbid_static_physiology_optix(c.sim, c.scene, c.domain,
                                                              physiology_stage_request(token))


def live_allocations():
    return cu._test_platform_state_optix()["allocations"]


@pytest.mark.parametrize("stage", STAGES)
def test_an_injected_packaging_failure_keeps_the_previous_state_and_frees_the_new_buffers(context, stage):
    c = Canopy(context, 2.0, budget=32)
    for seed in (1, 3):  # grow the simulator's own buffers (its leaf outputs are double-buffered)
        prepared(c, stage, seed)()
    run = prepared(c, stage, 2)
    before, live = c.residency(), live_allocations()
    cu._set_turbid_commit_failure_optix(c.scene, "state_packaging")
    with pytest.raises(RuntimeError, match="^" + INJECTED + "$"):
        run()
    assert c.residency() == before
    failed = live_allocations()
    if stage != "energy_balance":  # whose longwave passes keep instance tables on the simulator
        assert failed == live
    result = run()  # the failure was one-shot
    after = c.residency()
    (previous,) = before["states"]
    assert after["states"] == [dict(previous, state_revision=previous["state_revision"] + 1,
                                    buffer_generation_id=previous["buffer_generation_id"] + 1)]
    assert result["state_token"]["state_revision"] == previous["state_revision"] + 1
    assert after["aggregate_download_count"] == before["aggregate_download_count"] + 1
    # The new state's buffers took the place of the previous ones: the
    # failed run had left none behind. Static physiology keeps its source's
    # spectra; an energy-balance state has none, so they go.
    assert live_allocations() == failed - (2 if stage == "energy_balance" else 0)
    assert after["allocation_count"] - before["allocation_count"] == (4 if stage == "radiation" else 2)


# A failed device call of a stage's own device work, by the call it fails
# (the n + 1-th of its name) and the stage's message.
DEVICE_CALLS = [
    ("static_physiology", "cudaMalloc", 0, "OptiX resident Turbid radiation: state allocation failed"),
    ("static_physiology", "cudaMalloc", 1, "OptiX resident Turbid radiation: convergence allocation failed"),
    ("static_physiology", "cudaMemset", 0, "OptiX resident Turbid radiation: state clear failed"),
    ("static_physiology", "cudaMalloc", 2, "CUDA Turbid static physiology: cudaMalloc failed"),
    ("static_physiology", "cudaMemset", 1, "CUDA Turbid static physiology: formulation clear failed"),
    ("static_physiology", "static physiology kernel", 0, "static physiology kernel"),
    ("radiation", "radiation state assembly", 0, "radiation state assembly"),
    ("radiation", "radiation aggregate", 0, "radiation aggregate"),
    ("energy_balance", "energy-balance seed", 0, "energy-balance seed"),
    ("energy_balance", "energy-balance solve", 0, "energy-balance solve"),
    ("energy_balance", "energy-balance finish", 0, "energy-balance finish"),
]


@pytest.mark.parametrize("stage,call,skip,message", DEVICE_CALLS)
def test_a_failed_device_call_of_a_stage_frees_what_it_allocated(context, stage, call, skip, message):
    c = Canopy(context, 2.0, budget=32)
    for seed in (1, 3):
        prepared(c, stage, seed)()
    run = prepared(c, stage, 2)
    before, live = c.residency(), live_allocations()
    cu._fail_next_platform_call_optix(call, skip=skip)
    with pytest.raises(RuntimeError, match=message):
        run()
    assert c.residency() == before
    if stage != "energy_balance":  # whose longwave passes keep instance tables on the simulator
        assert live_allocations() == live
    run()
    assert c.residency()["states"][0]["state_revision"] == before["states"][0]["state_revision"] + 1


@pytest.mark.parametrize("stage", STAGES)
def test_a_stage_keeps_its_state_on_the_device(context, stage):
    # The state is assembled, reduced and committed where it lies: what
    # crosses between host and device does not grow with the samples (the
    # per-owner records, status words and tables do not depend on them), no
    # state is uploaded, and the commit counts one device reduction.
    moved = []
    for budget in (32, 256):
        c = Canopy(context, 2.0, budget=budget)
        run = prepared(c, stage, 2)
        before, copied = c.residency(), cu._test_platform_copies_optix()
        run()
        after, now = c.residency(), cu._test_platform_copies_optix()
        moved.append({k: now[k] - copied[k] for k in copied})
        assert after["upload_count"] == before["upload_count"]
        assert after["device_reduction_count"] == before["device_reduction_count"] + 1
        assert after["commit_count"] == before["commit_count"] + 1
    assert moved[0] == moved[1]
