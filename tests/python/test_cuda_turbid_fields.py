"""Turbid fields of a CUDA scene: the CPU module's field functions over a
resident state, giving the CPU's octree, lookups that read the device bins
and agree with the CPU's, thermal and integrated sources read back from the
device, commits that fail at any labelled step or device call and leave
the fields as they were, and the hard budget that also holds the instance
map."""
import re

import numpy as np
import pytest

cu = pytest.importorskip("_engine_cuda")
cpu = pytest.importorskip("_engine_cpu")

from media_scenes import CELL, NO_NORMALS, box  # noqa: E402
from optix_platform import PROGRAMS, SAMPLING_PTX, context, fresh_platform  # noqa: F401,E402 (fixtures)
from test_cuda_turbid_stages import Canopy as StageCanopy  # noqa: E402
from test_cuda_turbid_stages import owner_requests  # noqa: E402
from test_turbid_domains import config, two_owner_request  # noqa: E402
from test_turbid_fields import CHANNELS, cube_request, state_values  # noqa: E402
from test_turbid_sampling import CUBE_VERTICES, component, cube_triangles, request  # noqa: E402
from test_turbid_stages import OWNER, fingerprint, physiology_stage_request, radiation_request  # noqa: E402
from turbid_relation_scenes import relations_of  # noqa: E402

F = np.float32
BIG = 10**9
BUDGET_ERROR = "OptiX Turbid observation field exceeds its hard resident memory budget"
STALE = "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed."
TOPOLOGY = ["cell_count", "morton_code", "parent_index", "depth", "sample_count", "owner_cell_offsets",
            "max_leaf_samples", "ancestor_fallback_count", "resident_bytes", "minimum_resident_bytes",
            "fallback_probe_position", "fallback_probe_normal", "topology_source"]


class Twins:
    """The same domain (built as a batch, so that its relations exist) and
    the same state values in a CPU and a CUDA scene."""

    def __init__(self, ctx, req, budget=600, cap=20, instances=0):
        cfg = config(budget=budget)
        cfg["max_samples_per_leaf_cell"] = cap
        self.host, self.scene = cpu.EmbreeSceneManager(), cu.SceneManager(ctx)
        for k in range(instances):
            # The scene's instance count sizes the map.
            hull, tris = box((20.0 * k, 50.0, 0.0), (20.0 * k + 1, 51.0, 1.0))
            self.scene.add_instance(self.scene.add_mesh(hull, NO_NORMALS, tris, 0))
        item = [{"request": req, "config": cfg}]
        self.host_domain = cpu._build_turbid_domains_embree(self.host, item)[0]["domain_id"]
        self.domain = cu._build_turbid_domains_optix(ctx, self.scene, SAMPLING_PTX, item)[0]["domain_id"]
        host_pool = cpu._debug_turbid_domain_samples_embree(self.host, self.host_domain)
        self.pool = cu._debug_turbid_domain_samples_optix(self.scene, self.domain)
        np.testing.assert_array_equal(self.pool["position"], host_pool["position"])  # the same pool
        n = len(self.pool["position"])
        rng = np.random.default_rng(7)
        v = state_values(n, sunlit={"temperature": rng.normal(300, 5, n), "apar": rng.random(n) * 900,
                                            "absorbed_sw_direct": rng.random(n) * 400},
                                 shaded={"temperature": rng.normal(295, 5, n), "apar": rng.random(n) * 90,
                                         "absorbed_sw_direct": rng.random(n) * 4})
        v["p_sun"] = rng.choice(F([0, 0.3, 1]), n).astype(F)
        self.values = v
        self.host_state = cpu._build_turbid_state_embree(self.host, self.host_domain, v)
        self.state = cu._build_turbid_state_optix(self.scene, self.domain, v)

    def fields(self, channels=CHANNELS, budget=BIG):
        return (cpu._build_turbid_field_embree(self.host, self.host_state, channels, budget),
                cu._build_turbid_field_optix(self.scene, self.state, channels, budget))

    def lookups(self, tokens, positions, normals, kind):
        p, q = F(positions), F(normals)
        return (cpu._lookup_turbid_field_embree(self.host, tokens[0], p, q, kind),
                cu._lookup_turbid_field_optix(self.scene, tokens[1], p, q, kind))


def residency(scene):
    return cu._debug_turbid_field_residency_optix(scene)


@pytest.mark.parametrize("req", [cube_request(), two_owner_request(key=43, shift=3.0)], ids=["one", "two"])
def test_a_field_over_a_resident_state_is_the_cpus_and_so_are_its_lookups(context, req):
    t = Twins(context, req)
    host, device = t.fields()
    own = ("field_id", "domain_id", "state_id", "backend", "executor")
    assert list(device) == list(host)
    assert {k: v for k, v in device.items() if k not in own} == {k: v for k, v in host.items() if k not in own}
    assert (device["backend"], device["executor"]) == ("optix", "optix.cuda.turbid_field")

    h, d = cpu._debug_turbid_field_embree(t.host, host), cu._debug_turbid_field_optix(t.scene, device)
    assert list(d) == list(h)
    for key in TOPOLOGY:
        np.testing.assert_array_equal(d[key], h[key], err_msg=key)
    assert d["cell_count"] > len(d["owner_cell_offsets"]) - 1  # the trees are split
    # Read back from the device's root bins.
    assert d["integrated_source"] == pytest.approx(h["integrated_source"], rel=1e-5)
    assert (d["device_assembly_count"], d["allocation_count"], d["upload_count"], d["commit_count"]) == (1, 3, 2, 1)
    assert d["buffer_generation_id"] == 1 and not d["spectral_source_resident"]

    # Every sample's own position and normal, every channel; both faces of a
    # leaf share its bin.
    positions, normals = t.pool["position"], t.pool["normal"]
    for kind in ("source", "direct", "diffuse"):
        for q in (normals, -normals):
            a, b = t.lookups((host, device), positions, q, kind)
            np.testing.assert_allclose(b["values"], a["values"], rtol=2e-7)
            np.testing.assert_array_equal(b["matched_depth"], a["matched_depth"])
            np.testing.assert_array_equal(b["fallback_depth"], a["fallback_depth"])
    assert (b["backend"], b["executor"]) == ("optix", "optix.cuda.turbid_field_lookup")
    assert residency(t.scene)["device_lookup_count"] == 6 * len(positions)

    # Outside every owner box both refuse, and the failed lookup is not counted.
    for module, scene, token, suffix in ((cpu, t.host, host, "_embree"), (cu, t.scene, device, "_optix")):
        with pytest.raises(ValueError, match="^Turbid field lookup is outside every field owner$"):
            getattr(module, "_lookup_turbid_field" + suffix)(scene, token, F([[-5, -5, -5]]), F([[0, 0, 1]]),
                                                             "source")
    assert residency(t.scene)["device_lookup_count"] == 6 * len(positions)
    # The same state, channels and budget: the same field and buffers, one more commit.
    r0 = residency(t.scene)
    assert cu._build_turbid_field_optix(t.scene, t.state, CHANNELS, BIG) == device
    r1 = residency(t.scene)
    assert (r1["fields"], r1["allocation_count"], r1["free_count"], r1["commit_count"]) == (
        r0["fields"], r0["allocation_count"], r0["free_count"], r0["commit_count"] + 1)


@pytest.mark.parametrize("call,step", [("cudaMalloc", "scratch allocation"),
                                       ("cudaLaunchKernel", "field lookup launch"),
                                       ("cudaMemcpy", "field lookup download")])
def test_a_failed_device_lookup_is_not_counted_and_frees_its_result(context, call, step):
    t = Twins(context, cube_request())
    token = cu._build_turbid_field_optix(t.scene, t.state, CHANNELS, BIG)
    p, q = t.pool["position"][:1], t.pool["normal"][:1]
    first = cu._lookup_turbid_field_optix(t.scene, token, p, q, "direct")
    live = cu._test_platform_state_optix()["allocations"]
    cu._fail_next_platform_call_optix(call)
    with pytest.raises(RuntimeError, match="^CUDA Turbid field: " + step + " failed: "):
        cu._lookup_turbid_field_optix(t.scene, token, p, q, "direct")
    assert cu._test_platform_state_optix()["allocations"] == live
    assert residency(t.scene)["device_lookup_count"] == 1
    assert cu._lookup_turbid_field_optix(t.scene, token, p, q, "direct")["values"] == first["values"]


def snapshot(t, token):
    r = residency(t.scene)
    return (r["fields"], cu._debug_turbid_field_optix(t.scene, token)["morton_code"].tobytes(),
            cu._lookup_turbid_field_optix(t.scene, token, t.pool["position"][:8], t.pool["normal"][:8],
                                          "source")["values"].tobytes())


# (label, fields allocated and uploaded before it fails) on a scene of three
# instances: three allocations and two uploads per field, "field_assembly",
# then the instance map's allocation and upload.
LABELS = [("field_packaging", 0, 0), ("field_allocation:1", 0, 0), ("field_allocation:2", 1, 0),
          ("field_allocation:3", 2, 0), ("field_upload:1", 3, 0), ("field_upload:2", 3, 1),
          ("field_assembly", 3, 2), ("field_allocation:4", 3, 2), ("field_upload:3", 4, 2),
          ("field_table_stage", 4, 3), ("field_table_replace", 4, 3), ("field_removal", 4, 3)]
DEVICE_CALLS = [("persistent Turbid field cell allocation", 0, 0), ("persistent Turbid field bounds allocation", 1, 0),
                ("persistent Turbid field bin allocation", 2, 0), ("persistent Turbid field cell upload", 3, 0),
                ("persistent Turbid field bounds upload", 3, 1),
                ("persistent Turbid field instance-map allocation", 3, 2),
                ("persistent Turbid field instance-map upload", 4, 2)]
# The device assembly of the bins, after the two uploads: (runtime call, how
# many such calls of the build pass first, the step the error names). Its
# scratch arrays are the build's fourth and fifth allocations; its launches
# are the keys, the reduction and ten roll-up levels.
ASSEMBLY_CALLS = [(("cudaMalloc", 3, "scratch allocation"), 3, 2), (("cudaMalloc", 4, "scratch allocation"), 3, 2),
                  (("cudaLaunchKernel", 0, "Morton/orientation key launch"), 3, 2),
                  (("cudaLaunchKernel", 1, "field reduction launch"), 3, 2),
                  (("cudaLaunchKernel", 2, "field ancestor rollup launch"), 3, 2),
                  (("cudaLaunchKernel", 11, "field ancestor rollup launch"), 3, 2),
                  (("cudaDeviceSynchronize", 0, "field assembly synchronization"), 3, 2)]


def arm(scene, label):
    """Arms `label` (a commit stage, a labelled device call or a (runtime
    call, skip, step) triple of the device assembly) and returns the error
    message it raises."""
    if isinstance(label, tuple):
        call, skip, step = label
        cu._fail_next_platform_call_optix(call, 0, skip)
        return "^CUDA Turbid field: " + re.escape(step) + " failed: "
    if " " in label:
        cu._fail_next_platform_call_optix(label)
        return "^CUDA: " + label + " - "
    cu._set_turbid_commit_failure_optix(scene, label)
    return "^Injected OptiX Turbid commit failure: " + label + "$"


@pytest.mark.parametrize("label,allocated,uploaded", LABELS + DEVICE_CALLS + ASSEMBLY_CALLS)
def test_a_failed_field_commit_changes_nothing(context, label, allocated, uploaded):
    t = Twins(context, cube_request(), instances=3)
    token = cu._build_turbid_field_optix(t.scene, t.state, CHANNELS, BIG)
    before = snapshot(t, token)
    c0 = residency(t.scene)
    live = cu._test_platform_state_optix()["allocations"]
    message = arm(t.scene, label)
    with pytest.raises(RuntimeError, match=message):
        cu._build_turbid_field_optix(t.scene, t.state, CHANNELS, BIG + 1)  # a rebuild under the same id
    assert cu._test_platform_state_optix()["allocations"] == live
    c1 = residency(t.scene)
    assert (c1["allocation_count"] - c0["allocation_count"], c1["upload_count"] - c0["upload_count"],
            c1["free_count"] - c0["free_count"]) == (allocated, uploaded, allocated)
    assert (c1["generation_count"], c1["commit_count"]) == (c0["generation_count"], c0["commit_count"])
    assert snapshot(t, token) == before
    # It fired once: the next build succeeds, replacing the buffers.
    again = cu._build_turbid_field_optix(t.scene, t.state, CHANNELS, BIG + 1)
    assert again["field_revision"] == 2
    assert cu._test_platform_state_optix()["allocations"] == live
    with pytest.raises(ValueError, match=STALE):
        cu._debug_turbid_field_optix(t.scene, token)


def test_the_budget_holds_the_instance_map_and_fields_follow_their_state(context):
    t = Twins(context, cube_request(), instances=3)
    host = cpu._build_turbid_field_embree(t.host, t.host_state, CHANNELS, BIG)
    need = cpu._debug_turbid_field_embree(t.host, host)["resident_bytes"]
    live = cu._test_platform_state_optix()["allocations"]
    # The field fits, its map of three int32 does not.
    with pytest.raises(ValueError, match="^" + BUDGET_ERROR + "$"):
        cu._build_turbid_field_optix(t.scene, t.state, CHANNELS, need + 11)
    assert cu._test_platform_state_optix()["allocations"] == live
    r = residency(t.scene)
    # Refused after the cells, bounds and bins were allocated: freed again.
    assert (r["fields"], r["allocation_count"], r["free_count"], r["commit_count"]) == ([], 3, 3, 0)
    token = cu._build_turbid_field_optix(t.scene, t.state, CHANNELS, need + 12)
    assert residency(t.scene)["allocation_count"] == 3 + 4  # cells, bounds, bins, map

    # A new state drops the field with its buffers.
    cu._build_turbid_state_optix(t.scene, t.domain, state_values(len(t.pool["position"]), p_sun=0.5))
    r = residency(t.scene)
    assert r["fields"] == [] and r["free_count"] == 3 + 4
    assert cu._test_platform_state_optix()["allocations"] == live
    with pytest.raises(ValueError, match=STALE):
        cu._lookup_turbid_field_optix(t.scene, token, t.pool["position"][:1], t.pool["normal"][:1], "source")

    # A scene without instances has no map and no map to budget.
    bare = Twins(context, cube_request())
    cu._build_turbid_field_optix(bare.scene, bare.state, CHANNELS, need)
    assert residency(bare.scene)["allocation_count"] == 3


class SourceCanopy(StageCanopy):
    """The stage tests' slab canopy with its domain built as a batch in both
    modules, so that fields over its states have owner relations."""

    def __init__(self, ctx, budget=96):
        self.lad, self.cover, self.owners, self.sheet = 2.0, None, 1, None
        xform = [CELL, 0, 0, 0, 0, CELL, 0, 0, 0, 0, 1.0, 0.0]
        desc = request([component(1, CUBE_VERTICES, xform, lad=self.lad)], CUBE_VERTICES, cube_triangles())
        desc["domain_key"] = 21
        self.sim = cu.Simulator(ctx, PROGRAMS)
        self.host = self._scene(cpu.EmbreeSceneManager(), 0.0, 1000, 1)
        s = cu.SceneManager(ctx)
        s.set_populate_primitive_soa(True)
        self.scene = self._scene(s, 0.0, 1000, 1)
        item = [{"request": desc, "config": config(budget=budget, seed=3)}]
        # The ground is instance 0: the relation names the hull.
        relations = relations_of([desc], [self.hull])
        self.host_domain = cpu._build_turbid_domains_embree(self.host, item, relations)[0]["domain_id"]
        self.domain = cu._build_turbid_domains_optix(ctx, self.scene, SAMPLING_PTX, item, relations)[0]["domain_id"]
        self.ids = [int(i) for i in cu._debug_turbid_domain_samples_optix(self.scene, self.domain)["sample_id"]]


def test_a_thermal_source_is_the_cpus_and_is_read_back_from_the_device(context):
    c = SourceCanopy(context)
    # Dark leaves at two temperatures: the states carry no transport noise.
    owner = dict(OWNER, temperature_sunlit=303.0, temperature_shaded=291.0)
    dark = c.radiation(owner_requests(c, radiation_request(c, rays=1)))
    req = physiology_stage_request(dark[0]["state_token"], environment_fingerprint=fingerprint([owner]),
                                   owners=[owner])
    host_state, state = (r["state_token"] for r in c.static_physiology(req, dark[1]["state_token"]))
    wavelengths, emissivity = F([8000.0, 10500.0, 12500.0]), F([0.95, 0.97, 0.99])
    host = cpu._build_turbid_thermal_source_embree(c.host, host_state, wavelengths, emissivity, BIG)
    device = cu._build_turbid_thermal_source_optix(c.scene, state, wavelengths, emissivity, BIG)
    assert list(device) == list(host)
    assert device["executor"] == "optix.cuda.turbid_thermal_source"
    h, d = cpu._debug_turbid_field_embree(c.host, host), cu._debug_turbid_field_optix(c.scene, device)
    np.testing.assert_array_equal(d["morton_code"], h["morton_code"])
    assert d["spectral_source_resident"] and d["spectral_band_count"] == 3
    assert d["spectral_source_front"].size == d["cell_count"] * 32 * 3
    np.testing.assert_allclose(d["spectral_source_front"], h["spectral_source_front"], rtol=1e-5)
    np.testing.assert_allclose(d["spectral_source_back"], h["spectral_source_back"], rtol=1e-5)
    assert d["spectral_source_front"].max() > 0
    assert d["integrated_source"] == pytest.approx(h["integrated_source"], rel=1e-5)
    # Two more buffers (front and back source) behind the hull and ground instances' map.
    assert (d["allocation_count"], d["upload_count"]) == (6, 3)

    # A fluorescence source over the same state replaces the thermal one: new
    # buffers of its band count (dark leaves fluoresce nothing, as on the CPU).
    args = (F([740.0, 760.0]), F([550.0]), np.ones((2, 1), F), np.full((2, 1), 0.5, F), -1.0, BIG)
    host = cpu._build_turbid_sif_source_embree(c.host, host_state, *args)
    device = cu._build_turbid_sif_source_optix(c.scene, state, *args)
    assert device["field_revision"] == host["field_revision"] > 2
    h, d = cpu._debug_turbid_field_embree(c.host, host), cu._debug_turbid_field_optix(c.scene, device)
    assert d["spectral_band_count"] == 2 and d["spectral_source_front"].size == d["cell_count"] * 32 * 2
    np.testing.assert_array_equal(d["spectral_source_front"], h["spectral_source_front"])
    np.testing.assert_array_equal(d["spectral_source_back"], h["spectral_source_back"])
    r = residency(c.scene)
    assert (r["allocation_count"], r["free_count"], r["generation_count"]) == (12, 6, 2)


def physiology_states(c, sunlit=303.0, shaded=291.0):
    """Static-physiology states of dark leaves at two temperatures in both
    modules: (CPU token, CUDA token)."""
    owner = dict(OWNER, temperature_sunlit=sunlit, temperature_shaded=shaded)
    dark = c.radiation(owner_requests(c, radiation_request(c, rays=1)))
    req = physiology_stage_request(dark[0]["state_token"], environment_fingerprint=fingerprint([owner]),
                                   owners=[owner])
    return tuple(r["state_token"] for r in c.static_physiology(req, dark[1]["state_token"]))


BUILD_COUNTERS = ["host_plan_cell_count", "device_key_generation_count", "device_sort_count", "device_split_count",
                  "device_classify_invocation_count", "device_scan_invocation_count", "device_fill_invocation_count"]


def test_a_field_over_a_stage_state_is_built_from_the_device_values_alone(context):
    # A stage's state lives on the device only: the host plans the octree
    # and the device fills every bin and source (one key generation and one
    # sort each, then the reduction and the ten roll-up levels), giving the
    # CPU's tree and sums.
    c = SourceCanopy(context)
    host_state, state = physiology_states(c)
    host = cpu._build_turbid_field_embree(c.host, host_state, CHANNELS, BIG)
    device = cu._build_turbid_field_optix(c.scene, state, CHANNELS, BIG)
    h, d = cpu._debug_turbid_field_embree(c.host, host), cu._debug_turbid_field_optix(c.scene, device)
    assert (h["topology_source"], d["topology_source"]) == ("native.host", "native.host-topology.device-values")
    assert [h[k] for k in BUILD_COUNTERS] == [0] * 7
    assert [d[k] for k in BUILD_COUNTERS] == [d["cell_count"], 1, 1, 0, 0, 0, 11]
    np.testing.assert_array_equal(d["morton_code"], h["morton_code"])
    assert d["integrated_source"] == pytest.approx(h["integrated_source"], rel=1e-5)
    assert d["integrated_source"] > 0
    thermal = cu._build_turbid_thermal_source_optix(c.scene, state, F([10500.0]), F([0.97]), BIG)
    d = cu._debug_turbid_field_optix(c.scene, thermal)
    assert [d[k] for k in BUILD_COUNTERS] == [d["cell_count"], 2, 2, 0, 0, 0, 22]



def thermal_optix(c, state, emissivity):
    return cu._build_turbid_thermal_source_optix(c.scene, state, F([8000.0, 10500.0]), F([emissivity]), BIG)


def sif_optix(c, state, yield_override):
    return cu._build_turbid_sif_source_optix(c.scene, state, F([740.0, 760.0]), F([550.0]), np.ones((2, 1), F),
                                             np.ones((2, 1), F), yield_override, BIG)


# (label, build, allocated, uploaded) on the canopy's two instances: the
# field's three allocations and two uploads, the map's allocation and
# upload, then the two source allocations and their device assembly.
SOURCE_LABELS = [("thermal_source_packaging", "thermal", 0, 0), ("sif_source_packaging", "sif", 0, 0),
                 ("field_allocation:5", "thermal", 4, 3), ("field_allocation:6", "sif", 5, 3)]
SOURCE_CALLS = [("persistent Turbid front-source allocation", "thermal", 4, 3),
                ("persistent Turbid back-source allocation", "sif", 5, 3)]
# The device assembly of the sources, after both source allocations: its
# scratch arrays follow the bins' two and the field's six buffers, its
# uploads the field's three, its launches the bins' twelve.
SOURCE_ASSEMBLY_CALLS = [(("cudaMalloc", 8, "scratch allocation"), "thermal", 6, 3),
                         (("cudaMalloc", 13, "scratch allocation"), "sif", 6, 3),
                         (("cudaMemcpy", 3, "observation wavelength upload"), "thermal", 6, 3),
                         (("cudaMemcpy", 4, "observation emissivity upload"), "sif", 6, 3),
                         (("cudaMemcpy", 5, "SIF forward matrix upload"), "sif", 6, 3),
                         (("cudaMemcpy", 6, "SIF backward matrix upload"), "sif", 6, 3),
                         (("cudaLaunchKernel", 12, "observation field key launch"), "thermal", 6, 3),
                         (("cudaLaunchKernel", 13, "observation spectral reduction launch"), "sif", 6, 3),
                         (("cudaLaunchKernel", 23, "observation spectral rollup launch"), "thermal", 6, 3),
                         (("cudaDeviceSynchronize", 1, "observation source synchronization"), "sif", 6, 3)]


@pytest.mark.parametrize("label,build,allocated,uploaded", SOURCE_LABELS + SOURCE_CALLS + SOURCE_ASSEMBLY_CALLS)
def test_a_failed_source_commit_changes_nothing(context, label, build, allocated, uploaded):
    c = SourceCanopy(context)
    _, state = physiology_states(c)
    token = thermal_optix(c, state, 0.9)
    before = (residency(c.scene)["fields"], cu._debug_turbid_field_optix(c.scene, token)["spectral_source_front"])
    c0 = residency(c.scene)
    live = cu._test_platform_state_optix()["allocations"]
    again = (lambda: thermal_optix(c, state, 0.8)) if build == "thermal" else (lambda: sif_optix(c, state, 0.02))
    message = arm(c.scene, label)
    with pytest.raises(RuntimeError, match=message):
        again()
    assert cu._test_platform_state_optix()["allocations"] == live
    c1 = residency(c.scene)
    assert (c1["allocation_count"] - c0["allocation_count"], c1["upload_count"] - c0["upload_count"],
            c1["free_count"] - c0["free_count"]) == (allocated, uploaded, allocated)
    assert (c1["generation_count"], c1["commit_count"]) == (c0["generation_count"], c0["commit_count"])
    d = cu._debug_turbid_field_optix(c.scene, token)
    assert residency(c.scene)["fields"] == before[0]
    np.testing.assert_array_equal(d["spectral_source_front"], before[1])
    # The next build succeeds and replaces all six buffers.
    assert again()["field_revision"] > token["field_revision"]
    assert cu._test_platform_state_optix()["allocations"] == live
    assert residency(c.scene)["free_count"] - c1["free_count"] == 6
