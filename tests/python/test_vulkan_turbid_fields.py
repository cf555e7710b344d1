"""Turbid fields of a Vulkan scene: the CPU module's field functions over a
resident state, giving the CPU's octree in buffers of the planned device
capacity, lookups that find the cell, bin and populated ancestor on the
device (only with the pinned shader) and agree with the CPU's,
thermal, fluorescence and integrated sources read back from the device,
commits that fail at any labelled step or on the budget and leave the
fields as they were, and a source attached again with the same parameters
re-assembled at the next revision, as on the CPU."""
import math
import shutil

import numpy as np
import pytest

from lavapipe import requires_lavapipe, sampling_shader
from media_scenes import CELL, NO_NORMALS, box
from test_turbid_domains import config, two_owner_request
from test_turbid_fields import CHANNELS, cube_request, state_values
from test_turbid_sampling import CUBE_VERTICES, component, cube_triangles, request
from test_turbid_stages import OWNER, fingerprint, physiology_stage_request, radiation_request
from test_vulkan_energy_balance import VulkanScene
from test_vulkan_turbid_stages import Canopy as StageCanopy
from turbid_relation_scenes import relations_of
from turbid_stage_pairs import owner_requests

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

pytestmark = requires_lavapipe

F = np.float32
BIG = 10**9
STALE = "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed."
# What the device records take: a cell's record and 32 bins, and per owner
# its bounds and its 16-byte range; per scene instance one int32.
CELL_BYTES, OWNER_BYTES, INSTANCE_BYTES = 1048, 32, 4
# The cell arrays and summary values of the octree, which are the CPU's.
TOPOLOGY = ["cell_count", "morton_code", "parent_index", "depth", "sample_count", "owner_cell_offsets",
            "max_leaf_samples", "ancestor_fallback_count", "fallback_probe_position", "fallback_probe_normal"]


def assert_device_built(d, samples):
    """The octree came from the device's assembly: one key generation, sort
    and split, a key and a scan step for every sample and a fill for every
    bin of the planned cells."""
    assert d["topology_source"] == "vulkan.slang.device"
    assert (d["device_key_generation_count"], d["device_sort_count"], d["device_split_count"]) == (1, 1, 1)
    assert d["device_classify_invocation_count"] == samples
    assert d["device_scan_invocation_count"] == samples * math.ceil(math.log2(samples))
    assert d["device_fill_invocation_count"] == 32 * d["cell_count"]
    # No host plan is made beside the device's.
    assert d["host_plan_cell_count"] == 0


def field_functions(module, suffix):
    names = list(vars(module))
    first = names.index("_build_turbid_field" + suffix)
    last = names.index("_build_turbid_sif_source" + suffix)
    return [n[: -len(suffix)] for n in names[first: last + 1]]


def test_the_field_functions_are_the_cpu_modules_in_its_order():
    assert field_functions(vk, "_vulkan") == field_functions(cpu, "_embree")
    assert len(field_functions(vk, "_vulkan")) == 6
    # Among every function both modules have, where the CPU module has them
    # (the two diagnostics each module registers apart from its
    # capabilities aside).
    late = {"_debug_homogeneous_water_lidar", "_debug_turbid_samples"}
    # The joint functions come in each module's own order.
    own_order = {"_debug_joint_thermo_physiology", "_debug_joint_thermal_publication",
                 "_fail_next_joint_result_validation", "_execute_joint_thermo_physiology"}
    shared = [n[: -len("_vulkan")] for n in vars(vk) if n.endswith("_vulkan")]
    shared = [n for n in shared if hasattr(cpu, n + "_embree") and n not in late | own_order]
    host = [n[: -len("_embree")] for n in vars(cpu) if n.endswith("_embree") and n[: -len("_embree")] in set(shared)]
    assert shared == host


class Twins:
    """The same domain (built as a batch, so that its relations exist) and
    the same state values in a CPU and a Vulkan scene."""

    def __init__(self, ctx, shader, req, budget=600, cap=20, instances=0, theta_bins=4):
        cfg = config(budget=budget, theta_bins=theta_bins)
        cfg["max_samples_per_leaf_cell"] = cap
        self.host, self.scene = cpu.EmbreeSceneManager(), vk.VulkanSceneManager(ctx, shader)
        for k in range(instances):
            # The scene's instance count sizes the map.
            hull, tris = box((20.0 * k, 50.0, 0.0), (20.0 * k + 1, 51.0, 1.0))
            self.scene.add_instance(self.scene.add_mesh(hull, NO_NORMALS, tris, 0), 0.0, 0.0, 0.0)
        self.instances = instances
        item = [{"request": req, "config": cfg}]
        self.host_domain = cpu._build_turbid_domains_embree(self.host, item)[0]["domain_id"]
        self.domain = vk._build_turbid_domains_vulkan(ctx, self.scene, sampling_shader(shader), item)[0]["domain_id"]
        host_pool = cpu._debug_turbid_domain_samples_embree(self.host, self.host_domain)
        self.pool = vk._debug_turbid_domain_samples_vulkan(self.scene, self.domain)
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
        self.state = vk._build_turbid_state_vulkan(self.scene, self.domain, v)

    def fields(self, channels=CHANNELS, budget=BIG):
        return (cpu._build_turbid_field_embree(self.host, self.host_state, channels, budget),
                vk._build_turbid_field_vulkan(self.scene, self.state, channels, budget))

    def lookups(self, tokens, positions, normals, kind):
        p, q = F(positions), F(normals)
        return (cpu._lookup_turbid_field_embree(self.host, tokens[0], p, q, kind),
                vk._lookup_turbid_field_vulkan(self.scene, tokens[1], p, q, kind))


@pytest.fixture
def twins(vulkan_context, vulkan_shader):
    return lambda *args, **kw: Twins(vulkan_context, vulkan_shader, *args, **kw)


def residency(scene):
    return vk._debug_turbid_field_residency_vulkan(scene)


# (request, leaf sample cap): a cap above every owner's samples keeps the
# roots alone; a small one splits the trees.
TREES = [(cube_request(), 1000), (two_owner_request(key=43, shift=3.0), 1000), (cube_request(), 20),
         (two_owner_request(key=43, shift=3.0), 20)]


@pytest.mark.parametrize("req,cap", TREES, ids=["one-roots", "two-roots", "one-split", "two-split"])
def test_a_field_over_a_resident_state_is_the_cpus_and_so_are_its_lookups(twins, req, cap):
    t = twins(req, cap=cap)
    host, device = t.fields()
    own = ("field_id", "domain_id", "state_id", "backend", "executor")
    assert list(device) == list(host)
    assert {k: v for k, v in device.items() if k not in own} == {k: v for k, v in host.items() if k not in own}
    assert (device["backend"], device["executor"]) == ("vulkan", "vulkan.slang.turbid_field")

    h, d = cpu._debug_turbid_field_embree(t.host, host), vk._debug_turbid_field_vulkan(t.scene, device)
    assert list(d) == list(h)
    for key in TOPOLOGY:
        np.testing.assert_array_equal(d[key], h[key], err_msg=key)
    assert h["topology_source"] == "native.host"
    assert_device_built(d, len(t.pool["position"]))
    owners = len(d["owner_cell_offsets"]) - 1
    if cap == 1000:
        assert d["cell_count"] == owners  # roots only
    else:
        assert d["cell_count"] > owners
    # Read back from the device's root bins.
    assert d["integrated_source"] == pytest.approx(h["integrated_source"], rel=1e-5)
    assert (d["device_assembly_count"], d["allocation_count"], d["upload_count"], d["commit_count"]) == (1, 3, 2, 1)
    assert d["buffer_generation_id"] == 1 and not d["spectral_source_resident"]
    # A generous budget plans ten cells per sample beside the roots.
    samples = len(t.pool["position"])
    fixed = OWNER_BYTES * owners
    assert d["resident_bytes"] == (owners + 10 * samples) * CELL_BYTES + fixed
    assert d["minimum_resident_bytes"] == d["cell_count"] * CELL_BYTES + fixed

    # Every sample's own position and normal, every channel; both faces of a
    # leaf share its bin.
    positions, normals = t.pool["position"], t.pool["normal"]
    for kind in ("source", "direct", "diffuse"):
        for q in (normals, -normals):
            a, b = t.lookups((host, device), positions, q, kind)
            np.testing.assert_allclose(b["values"], a["values"], rtol=2e-7)
            np.testing.assert_array_equal(b["matched_depth"], a["matched_depth"])
            np.testing.assert_array_equal(b["fallback_depth"], a["fallback_depth"])
    assert (b["backend"], b["executor"]) == ("vulkan", "vulkan.slang.turbid_field_lookup")
    assert residency(t.scene)["device_lookup_count"] == 6 * len(positions)

    # Outside every owner box both refuse, and the failed lookup is not counted.
    for module, scene, token, suffix in ((cpu, t.host, host, "_embree"), (vk, t.scene, device, "_vulkan")):
        with pytest.raises(ValueError, match="^Turbid field lookup is outside every field owner$"):
            getattr(module, "_lookup_turbid_field" + suffix)(scene, token, F([[-5, -5, -5]]), F([[0, 0, 1]]),
                                                             "source")
    assert residency(t.scene)["device_lookup_count"] == 6 * len(positions)
    # The same state, channels and budget: the same field and buffers, one more commit.
    r0 = residency(t.scene)
    assert vk._build_turbid_field_vulkan(t.scene, t.state, CHANNELS, BIG) == device
    r1 = residency(t.scene)
    assert (r1["fields"], r1["allocation_count"], r1["free_count"], r1["commit_count"]) == (
        r0["fields"], r0["allocation_count"], r0["free_count"], r0["commit_count"] + 1)


def snapshot(t, token):
    r = residency(t.scene)
    return (r["fields"], vk._debug_turbid_field_vulkan(t.scene, token)["morton_code"].tobytes(),
            vk._lookup_turbid_field_vulkan(t.scene, token, t.pool["position"][:8], t.pool["normal"][:8],
                                           "source")["values"].tobytes())


# (label, buffers allocated and uploads made before it fails) on a scene of
# three instances: the cell, bounds and bin buffers, the bounds and the
# cleared owner ranges, "field_assembly", then the instance map's buffer and
# upload.
LABELS = [("field_packaging", 0, 0), ("field_allocation:1", 0, 0), ("field_allocation:2", 1, 0),
          ("field_allocation:3", 2, 0), ("field_upload:1", 3, 0), ("field_upload:2", 3, 1),
          ("field_assembly", 3, 2), ("field_allocation:4", 3, 2), ("field_upload:3", 4, 2),
          ("field_table_stage", 4, 3), ("field_table_replace", 4, 3), ("field_removal", 4, 3)]


@pytest.mark.parametrize("label,allocated,uploaded", LABELS)
def test_a_failed_field_commit_changes_nothing(twins, label, allocated, uploaded):
    t = twins(cube_request(), instances=3)
    token = vk._build_turbid_field_vulkan(t.scene, t.state, CHANNELS, BIG)
    before = snapshot(t, token)
    c0 = residency(t.scene)
    vk._set_turbid_commit_failure_vulkan(t.scene, label)
    with pytest.raises(RuntimeError, match="^Injected Vulkan Turbid commit failure: " + label + "$"):
        vk._build_turbid_field_vulkan(t.scene, t.state, CHANNELS, BIG + 1)  # a rebuild under the same id
    c1 = residency(t.scene)
    assert (c1["allocation_count"] - c0["allocation_count"], c1["upload_count"] - c0["upload_count"],
            c1["free_count"] - c0["free_count"]) == (allocated, uploaded, allocated)
    assert (c1["generation_count"], c1["commit_count"]) == (c0["generation_count"], c0["commit_count"])
    # A field whose buffers were all made stays counted as assembled.
    assembled = label in ("field_table_stage", "field_table_replace", "field_removal")
    assert c1["device_assembly_count"] - c0["device_assembly_count"] == int(assembled)
    assert snapshot(t, token) == before
    # It fired once: the next build succeeds, replacing the four buffers.
    again = vk._build_turbid_field_vulkan(t.scene, t.state, CHANNELS, BIG + 1)
    assert again["field_revision"] == 2
    assert residency(t.scene)["free_count"] - c1["free_count"] == 4
    with pytest.raises(ValueError, match=STALE):
        vk._debug_turbid_field_vulkan(t.scene, token)


def test_a_scene_without_instances_has_no_map_and_fields_follow_their_state(twins):
    t = twins(cube_request())
    token = vk._build_turbid_field_vulkan(t.scene, t.state, CHANNELS, BIG)
    r = residency(t.scene)
    assert r["allocation_count"] == 3 and r["upload_count"] == 2
    # A new state drops the field with its buffers.
    vk._build_turbid_state_vulkan(t.scene, t.domain, state_values(len(t.pool["position"]), p_sun=0.5))
    r = residency(t.scene)
    assert r["fields"] == [] and r["free_count"] == 3
    with pytest.raises(ValueError, match=STALE):
        vk._lookup_turbid_field_vulkan(t.scene, token, t.pool["position"][:1], t.pool["normal"][:1], "source")


def edge_normals(offset=1e-6):
    """Leaf normals a small angle either side of every zenith edge (22.5,
    45 and 67.5 degrees) and every azimuth edge (multiples of 45 degrees),
    in pairs (below, above)."""
    angles = [(k * np.pi / 8 + d, 0.3) for k in (1, 2, 3) for d in (-offset, offset)]
    angles += [(0.6, k * np.pi / 4 + d) for k in range(8) for d in (-offset, offset)]
    th, ph = np.array(angles).T
    return F(np.stack([np.sin(th) * np.cos(ph), np.sin(th) * np.sin(ph), np.cos(th)], axis=1))


def test_normals_beside_a_bins_edge_answer_from_the_cpus_bin(twins):
    # A single-precision acos or atan2 on the device is off by far more than
    # a micro-radian and puts these normals into the neighbouring bin.
    t = twins(cube_request(), cap=1000)
    host, device = t.fields()
    normals = edge_normals()
    positions = np.repeat(t.pool["position"][:1], len(normals), axis=0)
    for q in (normals, -normals):
        a, b = t.lookups((host, device), positions, q, "source")
        np.testing.assert_array_equal(b["values"], a["values"])
        np.testing.assert_array_equal(b["fallback_depth"], a["fallback_depth"])
    # The edges are real: most pairs straddle two populated bins of other means.
    assert np.mean(a["values"][0::2] != a["values"][1::2]) > 0.5


@pytest.fixture
def own_shaders(build_dir, tmp_path):
    """A shader directory of this test's own, beside its scene's trace shader."""
    shutil.copytree(build_dir / "python" / "shaders", tmp_path / "shaders")
    return tmp_path / "shaders"


LOOKUP_ARTIFACT = "Vulkan resident Turbid artifact 'turbid_field_lookup'"


def one_byte_changed(path):
    words = bytearray(path.read_bytes())
    words[-1] ^= 0x01  # still a module with the magic number, another digest
    path.write_bytes(bytes(words))


@pytest.mark.parametrize("change,message", [
    (lambda path: path.unlink(), LOOKUP_ARTIFACT + " is missing. No fallback was performed."),
    (lambda path: path.write_bytes(path.read_bytes()[:19]),
     "invalid Vulkan resident Turbid artifact 'turbid_field_lookup'. No fallback was performed."),
    (one_byte_changed, LOOKUP_ARTIFACT + " hash is stale or unpinned. No fallback was performed."),
], ids=["missing", "19 bytes", "one byte changed"])
def test_a_lookup_runs_only_the_pinned_shader_which_it_reads_per_query(vulkan_context, own_shaders, change,
                                                                        message):
    t = Twins(vulkan_context, str(own_shaders / "trace_closest.spv"), cube_request(), cap=20)
    device = t.fields()[1]
    shader = own_shaders / "turbid_field_lookup.spv"
    pinned = shader.read_bytes()
    p, q = t.pool["position"][:3], t.pool["normal"][:3]
    before = vk._lookup_turbid_field_vulkan(t.scene, device, p, q, "direct")
    count = residency(t.scene)["device_lookup_count"]
    change(shader)
    with pytest.raises(RuntimeError) as info:
        vk._lookup_turbid_field_vulkan(t.scene, device, p, q, "direct")
    assert str(info.value) == message
    assert residency(t.scene)["device_lookup_count"] == count
    # Nothing of the failure is kept: with the pinned file back the same
    # lookups answer as before.
    shader.write_bytes(pinned)
    after = vk._lookup_turbid_field_vulkan(t.scene, device, p, q, "direct")
    for key in ("values", "matched_depth", "fallback_depth"):
        np.testing.assert_array_equal(after[key], before[key])
    assert residency(t.scene)["device_lookup_count"] == count + 3


class SourceCanopy(StageCanopy):
    """The stage tests' slab canopy (a ground and a hull instance) with its
    domain built as a batch in both modules, so that fields over its states
    have owner relations, and static-physiology states of dark leaves at two
    temperatures (no transport noise)."""

    def __init__(self, ctx, shader, budget=96, cap=64):
        self.lad, self.cover, self.owners, self.sheet = 2.0, None, 1, None
        xform = [CELL, 0, 0, 0, 0, CELL, 0, 0, 0, 0, 1.0, 0.0]
        desc = request([component(1, CUBE_VERTICES, xform, lad=self.lad)], CUBE_VERTICES, cube_triangles())
        desc["domain_key"] = 21
        self.host = self._scene(cpu.EmbreeSceneManager(), 0.0, 1000)
        self.scene = self._scene(VulkanScene(vk.VulkanSceneManager(ctx, shader)), 0.0, 1000)._s
        cfg = config(budget=budget, seed=3)
        cfg["max_samples_per_leaf_cell"] = cap
        item = [{"request": desc, "config": cfg}]
        # The ground is instance 0: the relation names the hull.
        relations = relations_of([desc], [self.hull])
        self.host_domain = cpu._build_turbid_domains_embree(self.host, item, relations)[0]["domain_id"]
        self.domain = vk._build_turbid_domains_vulkan(ctx, self.scene, sampling_shader(shader), item,
                                                      relations)[0]["domain_id"]
        self.ids = [int(i) for i in vk._debug_turbid_domain_samples_vulkan(self.scene, self.domain)["sample_id"]]
        owner = dict(OWNER, temperature_sunlit=303.0, temperature_shaded=291.0)
        dark = self.radiation(owner_requests(self, radiation_request(self, rays=1)))
        req = physiology_stage_request(dark[0]["state_token"], environment_fingerprint=fingerprint([owner]),
                                       owners=[owner])
        self.host_state, self.state = (r["state_token"]
                                       for r in self.static_physiology(req, dark[1]["state_token"]))

    def thermal(self, wavelengths=(8000.0, 10500.0, 12500.0), emissivity=(0.95, 0.97, 0.99), budget=BIG):
        args = (F(wavelengths), F(emissivity), budget)
        return (cpu._build_turbid_thermal_source_embree(self.host, self.host_state, *args),
                vk._build_turbid_thermal_source_vulkan(self.scene, self.state, *args))

    def sif(self, yield_override=-1.0, budget=BIG):
        args = (F([740.0, 760.0]), F([550.0]), np.ones((2, 1), F), np.full((2, 1), 0.5, F), yield_override, budget)
        return (cpu._build_turbid_sif_source_embree(self.host, self.host_state, *args),
                vk._build_turbid_sif_source_vulkan(self.scene, self.state, *args))

    def debug(self, pair):
        return cpu._debug_turbid_field_embree(self.host, pair[0]), vk._debug_turbid_field_vulkan(self.scene, pair[1])


@pytest.fixture
def source_canopy(vulkan_context, vulkan_shader):
    return lambda **kw: SourceCanopy(vulkan_context, vulkan_shader, **kw)


def test_thermal_and_fluorescence_sources_are_the_cpus_and_are_read_back_from_the_device(source_canopy):
    c = source_canopy()
    pair = c.thermal()
    host, device = pair
    assert list(device) == list(host)
    assert device["executor"] == "vulkan.slang.turbid_thermal_source"
    h, d = c.debug(pair)
    for key in TOPOLOGY:
        np.testing.assert_array_equal(d[key], h[key], err_msg=key)
    assert d["spectral_source_resident"] and d["spectral_band_count"] == 3
    assert d["spectral_source_front"].size == d["cell_count"] * 32 * 3
    np.testing.assert_allclose(d["spectral_source_front"], h["spectral_source_front"], rtol=1e-5)
    np.testing.assert_allclose(d["spectral_source_back"], h["spectral_source_back"], rtol=1e-5)
    assert d["spectral_source_front"].max() > 0
    assert d["integrated_source"] == pytest.approx(h["integrated_source"], rel=1e-5)
    # Cells, bounds, bins, the two sources and the map of the ground and hull
    # instances; the bounds, owner ranges and map uploaded.
    assert (d["allocation_count"], d["upload_count"]) == (6, 3)
    # Each planned cell carries 32 bins of two floats per band.
    samples, cell = len(c.ids), CELL_BYTES + 256 * 3
    assert d["resident_bytes"] == (1 + 10 * samples) * cell + OWNER_BYTES + 2 * INSTANCE_BYTES

    # The same source again: as on the CPU, the same field re-assembled at
    # the next revision, with new buffers.
    again = c.thermal()
    assert again[1]["field_id"] == device["field_id"] and again[0]["field_id"] == host["field_id"]
    assert again[1]["field_revision"] == again[0]["field_revision"] == device["field_revision"] + 1
    h2, d2 = c.debug(again)
    np.testing.assert_array_equal(d2["spectral_source_front"], d["spectral_source_front"])
    assert (d2["device_assembly_count"], d2["generation_count"], d2["buffer_generation_id"]) == (2, 2, 2)
    assert d2["free_count"] == 6
    with pytest.raises(ValueError, match=STALE):
        vk._debug_turbid_field_vulkan(c.scene, device)

    # A fluorescence source over the same state replaces the thermal one: new
    # buffers of its band count (dark leaves fluoresce nothing, as on the CPU).
    pair = c.sif()
    assert pair[1]["field_revision"] == pair[0]["field_revision"] > 2
    h, d = c.debug(pair)
    assert d["spectral_band_count"] == 2 and d["spectral_source_front"].size == d["cell_count"] * 32 * 2
    np.testing.assert_array_equal(d["spectral_source_front"], h["spectral_source_front"])
    np.testing.assert_array_equal(d["spectral_source_back"], h["spectral_source_back"])
    r = residency(c.scene)
    assert (r["allocation_count"], r["free_count"], r["generation_count"]) == (18, 12, 3)


# (label, build, allocated, uploaded) on the canopy's two instances: the
# field's three buffers and two uploads, the two sources, then the map's
# buffer and upload.
SOURCE_LABELS = [("thermal_source_packaging", "thermal", 0, 0), ("sif_source_packaging", "sif", 0, 0),
                 ("field_assembly", "sif", 3, 2), ("field_allocation:4", "thermal", 3, 2),
                 ("field_allocation:5", "sif", 4, 2), ("field_allocation:6", "thermal", 5, 2),
                 ("field_upload:3", "sif", 6, 2), ("field_table_replace", "thermal", 6, 3)]


@pytest.mark.parametrize("label,build,allocated,uploaded", SOURCE_LABELS)
def test_a_failed_source_commit_changes_nothing(source_canopy, label, build, allocated, uploaded):
    c = source_canopy()
    _, token = c.thermal(emissivity=(0.9,))
    before = (residency(c.scene)["fields"], vk._debug_turbid_field_vulkan(c.scene, token)["spectral_source_front"])
    c0 = residency(c.scene)
    vk._set_turbid_commit_failure_vulkan(c.scene, label)
    again = (lambda: c.thermal(emissivity=(0.8,))) if build == "thermal" else (lambda: c.sif(0.02))
    with pytest.raises(RuntimeError, match="^Injected Vulkan Turbid commit failure: " + label + "$"):
        again()
    c1 = residency(c.scene)
    assert (c1["allocation_count"] - c0["allocation_count"], c1["upload_count"] - c0["upload_count"],
            c1["free_count"] - c0["free_count"]) == (allocated, uploaded, allocated)
    assert (c1["generation_count"], c1["commit_count"]) == (c0["generation_count"], c0["commit_count"])
    d = vk._debug_turbid_field_vulkan(c.scene, token)
    assert residency(c.scene)["fields"] == before[0]
    np.testing.assert_array_equal(d["spectral_source_front"], before[1])
    # The next build succeeds and replaces all six buffers.
    assert again()[1]["field_revision"] > token["field_revision"]
    assert residency(c.scene)["free_count"] - c1["free_count"] == 6


def test_the_device_capacity_is_planned_from_the_budget_before_any_buffer(source_canopy):
    # Roots only: the CPU's host field fits a budget whose device buffers
    # (a root of 32 bins of three bands, the owner's bounds and range, the
    # map of two instances) do not.
    c = source_canopy(cap=1000)
    roots = CELL_BYTES + 256 * 3 + OWNER_BYTES + 2 * INSTANCE_BYTES
    with pytest.raises(ValueError, match="^Vulkan Turbid field hard budget cannot hold mandatory roots$"):
        vk._build_turbid_thermal_source_vulkan(c.scene, c.state, F([8000.0, 10500.0, 12500.0]), F([0.97]),
                                               roots - 1)
    cpu._build_turbid_thermal_source_embree(c.host, c.host_state, F([8000.0, 10500.0, 12500.0]), F([0.97]),
                                            roots - 1)
    r = residency(c.scene)
    assert (r["fields"], r["allocation_count"], r["free_count"], r["commit_count"]) == ([], 0, 0, 0)
    # Exactly the roots: a capacity of one cell.
    _, token = c.thermal(emissivity=(0.97,), budget=roots)
    d = vk._debug_turbid_field_vulkan(c.scene, token)
    assert d["resident_bytes"] == d["minimum_resident_bytes"] == roots and d["cell_count"] == 1

    # A split tree: a budget that holds the CPU's host field but fewer device
    # cells than the tree has is refused by the device's assembly, which
    # frees the buffers it was given and commits nothing.
    s = source_canopy()
    need = s.debug(s.thermal())[0]["resident_bytes"]
    r0 = residency(s.scene)
    with pytest.raises(ValueError, match="^Vulkan Turbid field hard budget cannot hold adaptive topology$"):
        vk._build_turbid_thermal_source_vulkan(s.scene, s.state, F([8000.0, 10500.0, 12500.0]), F([0.97]), need)
    r1 = residency(s.scene)
    assert r1["fields"] == r0["fields"] and r1["commit_count"] == r0["commit_count"]
    assert r1["allocation_count"] - r0["allocation_count"] == r1["free_count"] - r0["free_count"] == 3
    assert r1["device_assembly_count"] == r0["device_assembly_count"]


# --- the device's own plan under the budget ---------------------------------------------------------

ROOTS = "^Vulkan Turbid field hard budget cannot hold mandatory roots$"
ADAPTIVE = "^Vulkan Turbid field hard budget cannot hold adaptive topology$"


def device_bytes(cells, owners, instances=0):
    """The device's byte model: each cell's record and bins, per owner its
    bounds and range, per scene instance one map entry."""
    return cells * CELL_BYTES + owners * OWNER_BYTES + instances * INSTANCE_BYTES


def read_back(build):
    """The bytes the host reads from Vulkan buffers while `build` runs, and its result."""
    before = vk._test_buffer_traffic_vulkan()["device_to_host_bytes"]
    result = build()
    return vk._test_buffer_traffic_vulkan()["device_to_host_bytes"] - before, result


@pytest.mark.parametrize("instances", [0, 3])
@pytest.mark.parametrize("short", [0, 1], ids=["minimum", "one-byte-less"])
def test_the_least_budget_is_the_devices_roots_whatever_the_cpu_needs(twins, instances, short):
    # Two owners that stay roots: the device needs two cells and its fixed
    # bytes, less than the CPU's byte model holds two roots in.
    t = twins(two_owner_request(key=43, shift=3.0), cap=1000, instances=instances)
    budget = device_bytes(2, 2, instances) - short
    with pytest.raises(ValueError, match="^Turbid field memory budget cannot hold mandatory roots$"):
        cpu._build_turbid_field_embree(t.host, t.host_state, CHANNELS, budget)
    if short:
        with pytest.raises(ValueError, match=ROOTS):
            vk._build_turbid_field_vulkan(t.scene, t.state, CHANNELS, budget)
        r = residency(t.scene)
        assert (r["fields"], r["allocation_count"], r["commit_count"]) == ([], 0, 0)
        return
    token = vk._build_turbid_field_vulkan(t.scene, t.state, CHANNELS, budget)
    d = vk._debug_turbid_field_vulkan(t.scene, token)
    h = cpu._debug_turbid_field_embree(t.host, cpu._build_turbid_field_embree(t.host, t.host_state, CHANNELS, BIG))
    for key in TOPOLOGY:
        np.testing.assert_array_equal(d[key], h[key], err_msg=key)
    assert d["cell_count"] == 2 and d["resident_bytes"] == d["minimum_resident_bytes"] == budget
    assert_device_built(d, len(t.pool["position"]))


def test_a_build_without_a_host_plan_still_refuses_other_layouts_and_no_budget(twins):
    t = twins(cube_request(), theta_bins=6)
    with pytest.raises(ValueError, match="^TurbidField requires the default 4 x 8 orientation layout: the domain was "
                                         "sampled with orientation_theta_bins 6 and orientation_phi_bins 8"):
        vk._build_turbid_field_vulkan(t.scene, t.state, CHANNELS, BIG)
    with pytest.raises(ValueError, match="^Turbid field memory budget must be positive$"):
        vk._build_turbid_field_vulkan(t.scene, t.state, CHANNELS, 0)
    r = residency(t.scene)
    assert (r["fields"], r["allocation_count"], r["commit_count"]) == ([], 0, 0)


def test_a_split_tree_is_planned_with_the_devices_bytes_per_cell(twins):
    t = twins(two_owner_request(key=43, shift=3.0), cap=20)
    h = cpu._debug_turbid_field_embree(t.host, cpu._build_turbid_field_embree(t.host, t.host_state, CHANNELS, BIG))
    cells = h["cell_count"]
    need = device_bytes(cells, 2)
    assert cells > 2 and need < h["resident_bytes"] - 1
    # Less than the CPU's build needs: the CPU refuses, the device builds the
    # same tree in its own bytes.
    with pytest.raises(ValueError, match="^Turbid field memory budget cannot"):
        cpu._build_turbid_field_embree(t.host, t.host_state, CHANNELS, h["resident_bytes"] - 1)
    for budget in (h["resident_bytes"] - 1, need):
        d = vk._debug_turbid_field_vulkan(t.scene, vk._build_turbid_field_vulkan(t.scene, t.state, CHANNELS, budget))
        for key in TOPOLOGY:
            np.testing.assert_array_equal(d[key], h[key], err_msg=key)
        assert d["minimum_resident_bytes"] == need and need <= d["resident_bytes"] <= budget
        assert d["resident_bytes"] > budget - CELL_BYTES  # every whole cell the budget holds
        assert_device_built(d, len(t.pool["position"]))
    # One cell short of the tree: the device's assembly refuses and the
    # field built before stays.
    before = snapshot(t, vk._build_turbid_field_vulkan(t.scene, t.state, CHANNELS, need))
    with pytest.raises(ValueError, match=ADAPTIVE):
        vk._build_turbid_field_vulkan(t.scene, t.state, CHANNELS, need - 1)
    assert snapshot(t, vk._build_turbid_field_vulkan(t.scene, t.state, CHANNELS, need)) == before


def test_the_host_reads_back_the_tree_not_the_capacity(twins):
    # The budget sets the capacity (from the tree's cells to ten per sample
    # beside the roots); what the build reads back is the status, the owner
    # ranges and the tree's own cells and bins.
    t = twins(two_owner_request(key=43, shift=3.0), cap=20)
    cells = cpu._debug_turbid_field_embree(
        t.host, cpu._build_turbid_field_embree(t.host, t.host_state, CHANNELS, BIG))["cell_count"]
    read = {}
    for budget in (10**7, BIG):
        read[budget], token = read_back(lambda: vk._build_turbid_field_vulkan(t.scene, t.state, CHANNELS, budget))
        d = vk._debug_turbid_field_vulkan(t.scene, token)
        assert d["cell_count"] == cells
    assert d["resident_bytes"] > 10 * d["minimum_resident_bytes"]  # a capacity far past the tree
    assert len(set(read.values())) == 1
    assert read[BIG] < device_bytes(cells + 1, 2)


def test_a_budget_past_what_the_device_binds_builds_the_cpus_tree(twins):
    # More than 13,107 samples plan more cells than 128 MiB of bins hold
    # (lavapipe's maxStorageBufferRange) once the budget allows them; the
    # tree itself is a few hundred cells, as on the CPU.
    t = twins(cube_request(), budget=13500, cap=64)
    samples = len(t.pool["position"])
    assert 1 + 10 * samples > 2**27 // 1024
    budget = 2 * 10**8
    h = cpu._debug_turbid_field_embree(t.host, cpu._build_turbid_field_embree(t.host, t.host_state, CHANNELS, budget))
    read, token = read_back(lambda: vk._build_turbid_field_vulkan(t.scene, t.state, CHANNELS, budget))
    d = vk._debug_turbid_field_vulkan(t.scene, token)
    for key in TOPOLOGY:
        np.testing.assert_array_equal(d[key], h[key], err_msg=key)
    assert d["minimum_resident_bytes"] <= d["resident_bytes"] <= budget
    assert read < device_bytes(d["cell_count"] + 1, 1)


# --- resident fields as emitting canopies in backward images ----------------------------------------

from emitting_canopy import held_physiology, lit_radiation  # noqa: E402
from media_scenes import QUAD, SHA, SPHERICAL, UP4, ortho_camera  # noqa: E402
from plane_scenes import assert_agree, planck  # noqa: E402
from test_turbid_fields import SIF_EMISSION, T_FIELD, T_MATERIAL, WAVELENGTHS  # noqa: E402

LAI = 2.0


class EmittingCanopy:
    """The CPU field tests' thermal canopy in both modules: a box of black
    spherical leaves (z in [0, 1]) on a black ground at T_FIELD filling a
    periodic cell, the leaf material at T_MATERIAL, the box the relation part
    of a Turbid domain; a 16 x 16 orthographic view. With `sif` the scene is
    in fluorescence-only mode over the SIF_EMISSION bands, without light."""

    def __init__(self, ctx, shader, sif=False, view=(0.3, 0.0, 0.95), budget=256):
        self.sif = sif
        self.host = self._scene(cpu.EmbreeSceneManager(), view)
        self.scene = self._scene(VulkanScene(vk.VulkanSceneManager(ctx, shader)), view)._s
        xform = [CELL, 0, 0, 0, 0, CELL, 0, 0, 0, 0, 1.0, 0.0]
        req = request([component(1, CUBE_VERTICES, xform, lad=LAI)], CUBE_VERTICES, cube_triangles())
        req["domain_key"] = 51
        item = [{"request": req, "config": config(budget=budget)}]
        self.host_domain = cpu._build_turbid_domains_embree(self.host, item)[0]["domain_id"]
        self.domain = vk._build_turbid_domains_vulkan(ctx, self.scene, sampling_shader(shader), item)[0]["domain_id"]

    def _scene(self, s, view):
        bands = len(SIF_EMISSION if self.sif else WAVELENGTHS)
        s.set_num_bands(bands)
        if self.sif:
            s.set_sif_only_mode(True)
            s.upload_spectral_params(np.zeros(6 * bands, F))
        else:
            s.set_thermal_mode(True, WAVELENGTHS)
            s.upload_spectral_params(np.repeat(F([1.0, 1.0, 1.0, 0.0, 0.0, 0.0]), bands))
        s.add_material(14, 0, scalar_params=[0, 0, T_FIELD, 0, 0, 0, 0, 0], surface_id="surface.lambertian")
        s.add_material(14, bands, scalar_params=[0, 0, T_MATERIAL, 0, 0, 0, 0, 0],
                       surface_id="surface.diffuse_transmitter")
        hull, tris = box((0.0, 0.0, 0.0), (CELL, CELL, 1.0))
        self.hull = s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, 1))
        ground = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
        s.add_instance(s.add_mesh(ground, UP4, QUAD, 0))
        s.set_optical_turbid_media(F([LAI]), np.int32([SPHERICAL]), np.int32([1]), F([0.0]), np.int32([-1, 0]))
        s.set_emitter(0, F([0.0, 0.0, 1.0]), 4 * bands)
        s.set_sky(5 * bands)
        s.set_repetitive(1000, CELL, CELL)
        sensor = ortho_camera(view, 16)
        if isinstance(s, VulkanScene):
            sensor["camera_transform"] = sensor.pop("cam_xform")
        s.set_sensor(**sensor)
        s.build()
        workflow, models = ("sif", 1) if self.sif else ("thermal_surface", 4)
        s.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, models, 3, False, 1, SHA)
        return s

    def physiology(self, sunlit=T_FIELD, shaded=T_FIELD, wavelengths=(550.0,), direct=0.0):
        """Static-physiology states of both modules (CPU token, Vulkan token):
        sunlit and shaded leaves at their temperatures, under a sun at the
        zenith of `direct` per band."""
        radiation = lit_radiation(self.hull, wavelengths, direct)
        states = []
        for module, scene, domain, suffix in ((cpu, self.host, self.host_domain, "_embree"),
                                              (vk, self.scene, self.domain, "_vulkan")):
            token = getattr(module, "_execute_turbid_radiation_field" + suffix)(scene, domain, radiation)["state_token"]
            req = held_physiology(token, sunlit, shaded)
            states.append(getattr(module, "_execute_turbid_static_physiology" + suffix)(scene, domain, req)[
                "state_token"])
        return tuple(states)

    def thermal(self, states, emissivity=(1.0,)):
        args = (F(WAVELENGTHS), F(emissivity), BIG)
        return (cpu._build_turbid_thermal_source_embree(self.host, states[0], *args),
                vk._build_turbid_thermal_source_vulkan(self.scene, states[1], *args))

    def images(self, spp, outputs=("radiance",)):
        return (cpu.simulate_cpu(self.host, spp)["payload"].astype(np.float64),
                self.scene.simulate_backward(spp=spp, max_depth=8, outputs=outputs))


@pytest.fixture
def emitting_canopy(vulkan_context, vulkan_shader):
    return lambda **kw: EmittingCanopy(vulkan_context, vulkan_shader, **kw)


def test_kirchhoff_a_canopy_carrying_a_field_at_the_grounds_temperature_looks_like_a_black_body(emitting_canopy):
    # Black leaves and ground: every path ends at its first leaf or at the
    # ground, so with the field at the ground's temperature every pixel is
    # B(T) whatever the material's own temperature says.
    c = emitting_canopy()
    expected = np.array([planck(w, T_FIELD) for w in WAVELENGTHS])
    # Without the field the leaves emit at their material's temperature; the
    # ground shows through gaps.
    before = c.images(2)[1]["payload"].astype(np.float64)
    assert np.all(before <= expected * (1 + 1e-6)) and np.all(before.mean(axis=(0, 1)) < 0.9 * expected)
    c.thermal(c.physiology())
    host, device = c.images(2)
    image = device["payload"].astype(np.float64)
    assert image.shape == (16, 16, len(WAVELENGTHS))
    np.testing.assert_allclose(host, np.broadcast_to(expected, host.shape), rtol=1e-5)
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-5)


def test_a_thermal_image_through_the_canopys_gaps_agrees_with_the_cpu_module(emitting_canopy):
    # Dark leaves at one temperature give both modules the same field; a
    # path sees the field's grey leaves or, through a gap, the ground at
    # T_FIELD, which is the images' noise.
    c = emitting_canopy(view=(0.0, 0.0, 1.0))
    states = c.physiology(shaded=285.0)
    host, device = c.thermal(states, emissivity=(0.9, 0.95, 0.97))
    h, d = cpu._debug_turbid_field_embree(c.host, host), vk._debug_turbid_field_vulkan(c.scene, device)
    np.testing.assert_allclose(d["spectral_source_front"], h["spectral_source_front"], rtol=1e-6)
    spp = 16
    gpu = c.scene.simulate_backward(spp=spp, max_depth=8, outputs=("radiance", "standard_error"))
    ref = cpu.simulate_cpu(c.host, spp=spp, max_depth=8, outputs=("radiance", "standard_error"))
    leaf = np.array([e * planck(w, 285.0) for w, e in zip(WAVELENGTHS, (0.9, 0.95, 0.97))])
    ground = np.array([planck(w, T_FIELD) for w in WAVELENGTHS])
    image = gpu["payload"].astype(np.float64)
    # Every pixel a mix of the two, both present.
    assert np.all(image >= leaf * (1 - 1e-5)) and np.all(image <= ground * (1 + 1e-5))
    assert np.all(image.mean(axis=(0, 1)) > leaf * 1.01) and np.all(image.mean(axis=(0, 1)) < ground * 0.99)
    assert_agree(gpu, ref, min_spread=1e-4)


def test_a_field_of_other_bands_than_the_sensors_is_refused(emitting_canopy):
    c = emitting_canopy()
    _, state = c.physiology()
    vk._build_turbid_thermal_source_vulkan(c.scene, state, F(WAVELENGTHS[:2]), F([1.0]), BIG)
    with pytest.raises(RuntimeError, match=r"^Passive Turbid observation bands do not match the sensor: the thermal "
                                           r"source's wavelengths of Turbid field \d+ hold 2 bands, the scene 3 bands "
                                           r"\(set_num_bands\)\. No fallback was performed\.$"):
        c.scene.simulate_backward(spp=1, max_depth=8)
    # The field at the sensor's bands is seen.
    vk._build_turbid_thermal_source_vulkan(c.scene, state, F(WAVELENGTHS), F([1.0]), BIG)
    image = c.scene.simulate_backward(spp=1, max_depth=8)["payload"]
    np.testing.assert_allclose(image, np.broadcast_to([planck(w, T_FIELD) for w in WAVELENGTHS], image.shape),
                               rtol=1e-5)


def test_a_fluorescence_image_of_a_lit_canopys_field_agrees_with_the_cpu_module(emitting_canopy):
    # Black leaves under a zenith sun: each sample's excitation is the sun's
    # transmittance to it, the same in both modules, and so are the fields;
    # the image's noise is which leaf, cell and bin a path meets.
    c = emitting_canopy(sif=True, view=(0.0, 0.0, 1.0))
    states = c.physiology(wavelengths=(450.0, 650.0), direct=100.0)
    args = (F(SIF_EMISSION), F([450.0, 650.0]), F([[0.5, 0.3], [0.4, 0.2]]), F([[0.25, 0.1], [0.2, 0.1]]), 0.02,
            BIG)
    host = cpu._build_turbid_sif_source_embree(c.host, states[0], *args)
    device = vk._build_turbid_sif_source_vulkan(c.scene, states[1], *args)
    h, d = cpu._debug_turbid_field_embree(c.host, host), vk._debug_turbid_field_vulkan(c.scene, device)
    np.testing.assert_allclose(d["spectral_source_front"], h["spectral_source_front"], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(d["spectral_source_back"], h["spectral_source_back"], rtol=1e-5, atol=1e-6)
    spp = 16
    gpu = c.scene.simulate_backward(spp=spp, max_depth=8, outputs=("radiance", "standard_error"))
    ref = cpu.simulate_cpu(c.host, spp=spp, max_depth=8, outputs=("radiance", "standard_error"))
    assert gpu["payload"].max() > 0  # no light but the field's
    assert_agree(gpu, ref, min_spread=1e-3)
