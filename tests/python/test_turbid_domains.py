"""Turbid domains of a CPU scene: build, refresh, extension, rebuild, batch
builds with their relation tables, and all-or-nothing commits."""

import copy
import os

import numpy as np
import pytest

engine = pytest.importorskip("_engine_cpu")

from test_turbid_sampling import CUBE_VERTICES, component, cube_triangles, request  # noqa: E402

LIFECYCLE_KEYS = [
    "domain_key", "domain_id", "domain_revision", "geometry_revision", "transport_revision", "property_revision",
    "illumination_revision", "microclimate_revision", "sampling_revision", "requested_sample_budget",
    "resident_sample_budget", "owner_count", "sample_count", "build_count", "extension_count", "resident_revision",
    "backend", "workflow", "executor", "native", "residency",
]
STALE = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."


def config(budget=64, seed=5, theta_bins=4):
    return {"quality": "preview", "sample_budget": budget, "seed": seed, "orientation_theta_bins": theta_bins,
            "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}


def two_owner_request(key=11, shift=3.0, xform=None, first_id=1):
    """Two cubes with per-owner offsets; the second is moved by `shift`."""
    tri = cube_triangles()
    second = CUBE_VERTICES + np.float32(shift)
    comps = [component(first_id, CUBE_VERTICES, xform), component(first_id + 1, second, xform)]
    req = request(comps, np.concatenate([CUBE_VERTICES, second]), np.concatenate([tri, tri + 8]).astype(np.uint32))
    req["component_vertex_offsets"] = np.array([0, 8, 16], dtype=np.uint64)
    req["component_triangle_offsets"] = np.array([0, 12, 24], dtype=np.uint64)
    req["domain_key"] = key
    return req


def build(scene, req, cfg):
    return engine._build_turbid_domain_embree(scene, req, cfg)


def samples(scene, domain_id):
    return engine._debug_turbid_domain_samples_embree(scene, domain_id)


def scene_state(scene, ids):
    """Everything a failed call must leave as it was."""
    state = {"residency": engine._debug_turbid_residency_embree(scene),
             "relations": engine._debug_turbid_scene_relations_embree(scene), "domains": {}}
    for domain_id in ids:
        try:
            state["domains"][domain_id] = (engine._turbid_domain_revisions_embree(scene, domain_id),
                                           samples(scene, domain_id)["position"].tobytes())
        except ValueError as error:
            state["domains"][domain_id] = str(error)
    return state


def test_a_new_domain_and_its_lifecycle_dict():
    scene = engine.EmbreeSceneManager()
    assert engine._debug_turbid_residency_embree(scene) == {"domains": [], "counters": {
        "allocation_count": 0, "upload_count": 0, "free_count": 0, "generation_count": 0, "commit_count": 0}}
    assert engine._debug_turbid_scene_relations_embree(scene) == {
        "relation_revision": 1, "owners": [], "parts": [], "overlaps": []}
    assert engine.TURBID_MAX_SAMPLE_BUDGET == 4194303
    assert engine._preflight_turbid_sampling_embree(scene, config()) == 4194303
    with pytest.raises(OverflowError):
        engine._preflight_turbid_sampling_embree(scene, config(budget=4194304))

    d = build(scene, two_owner_request(), config(budget=512))
    assert list(d) == LIFECYCLE_KEYS
    assert d["domain_key"] == 11
    assert (d["build_count"], d["extension_count"], d["resident_revision"]) == (1, 0, 1)
    assert (d["requested_sample_budget"], d["resident_sample_budget"]) == (512, 512)
    assert (d["owner_count"], d["sample_count"]) == (2, 1024)
    assert (d["backend"], d["workflow"], d["executor"], d["native"], d["residency"]) == (
        "embree", "_turbid_domain_lifecycle", "embree.cpp.turbid_domain", True, "embree.cpp.host")
    assert engine._turbid_domain_revisions_embree(scene, d["domain_id"]) == d
    residency = engine._debug_turbid_residency_embree(scene)
    assert residency["domains"] == [{"domain_id": d["domain_id"], "resident_revision": 1, "buffer_generation_id": 1}]
    assert residency["counters"]["commit_count"] == 1
    for bad in (0, 2**64 - 1, d["domain_id"] + 1000):
        with pytest.raises(ValueError, match=STALE):
            engine._turbid_domain_revisions_embree(scene, bad)
    # An id is bound to its scene.
    with pytest.raises(ValueError, match=STALE):
        engine._turbid_domain_revisions_embree(engine.EmbreeSceneManager(), d["domain_id"])
    # The sampling diagnostic leaves the scene alone.
    before = scene_state(scene, [d["domain_id"]])
    engine._debug_turbid_samples_embree(scene, two_owner_request(), "preview", 5, 16)
    assert scene_state(scene, [d["domain_id"]]) == before


def test_rebuilding_refreshes_extends_or_resamples_by_what_changed():
    scene = engine.EmbreeSceneManager()
    req = two_owner_request()
    first = build(scene, req, config())
    domain_id = first["domain_id"]
    old = samples(scene, domain_id)

    # Same request: nothing but a commit.
    again = build(scene, req, config())
    assert again == first
    counters = engine._debug_turbid_residency_embree(scene)["counters"]
    assert (counters["generation_count"], counters["commit_count"]) == (1, 2)

    # Smaller budget: pool kept, only the requested budget changes.
    smaller = build(scene, req, config(budget=32))
    assert (smaller["requested_sample_budget"], smaller["resident_sample_budget"]) == (32, 64)
    assert smaller["resident_revision"] == 1

    # Orientation bins only: a sampling step without re-sampling.
    bins = build(scene, req, config(theta_bins=6))
    assert bins["sampling_revision"] == 2 and bins["resident_revision"] == 1
    assert samples(scene, domain_id)["position"].tobytes() == old["position"].tobytes()

    # Property ids only: written into the samples of that owner, one
    # resident step, same positions.
    props = copy.deepcopy(req)
    props["components"][1]["property_ids"] = [7, 8, 9, 10]
    refreshed = build(scene, props, config(theta_bins=6))
    assert refreshed["resident_revision"] == 2 and refreshed["sampling_revision"] == 2
    after = samples(scene, domain_id)
    assert after["position"].tobytes() == old["position"].tobytes()
    assert np.all(after["property_ids"][64:] == [7, 8, 9, 10]) and np.all(after["property_ids"][:64] == 0)

    # A larger budget together with new property ids: the refresh is applied
    # and the pool extended, one sampling step, two resident steps.
    props["components"][0]["property_ids"] = [1, 2, 3, 4]
    grown = build(scene, props, config(budget=128, theta_bins=6))
    assert grown["domain_id"] == domain_id
    assert (grown["extension_count"], grown["build_count"]) == (1, 1)
    assert grown["sampling_revision"] == 3 and grown["resident_revision"] == 4
    big = samples(scene, domain_id)
    assert np.all(big["property_ids"][:128] == [1, 2, 3, 4]) and np.all(big["property_ids"][128:] == [7, 8, 9, 10])
    for owner in range(2):
        assert big["sample_id"][128 * owner: 128 * owner + 64].tolist() == \
            old["sample_id"][64 * owner: 64 * owner + 64].tolist()
        assert big["position"][128 * owner: 128 * owner + 64].tobytes() == \
            old["position"][64 * owner: 64 * owner + 64].tobytes()

    # Another seed: re-sampled in place, same id, domain revision raised.
    reseeded = build(scene, props, config(budget=128, seed=6, theta_bins=6))
    assert reseeded["domain_id"] == domain_id
    assert reseeded["build_count"] == 2 and reseeded["domain_revision"] == 2
    assert reseeded["geometry_revision"] == 1 and reseeded["resident_revision"] == 5
    # Moved geometry: re-sampled, geometry revision raised.
    moved = build(scene, two_owner_request(shift=4.0), config(budget=128, seed=6))
    assert moved["build_count"] == 3 and moved["geometry_revision"] == 2


def test_extension_keeps_the_prefix_and_refuses_another_seed():
    scene = engine.EmbreeSceneManager()
    d = build(scene, two_owner_request(), config())
    old = samples(scene, d["domain_id"])
    before = scene_state(scene, [d["domain_id"]])
    with pytest.raises(ValueError, match="Changing the Turbid seed requires a domain rebuild"):
        engine._extend_turbid_samples_embree(scene, d["domain_id"], config(budget=32, seed=9))
    assert scene_state(scene, [d["domain_id"]]) == before
    with pytest.raises(ValueError, match=STALE):
        engine._extend_turbid_samples_embree(scene, d["domain_id"] + 1000, config())

    same = engine._extend_turbid_samples_embree(scene, d["domain_id"], config(budget=64))
    assert same["resident_revision"] == 1
    assert engine._debug_turbid_residency_embree(scene)["counters"]["generation_count"] == 1

    e = engine._extend_turbid_samples_embree(scene, d["domain_id"], config(budget=96))
    assert (e["extension_count"], e["resident_revision"], e["sample_count"]) == (1, 2, 192)
    new = samples(scene, d["domain_id"])
    for owner in range(2):
        assert new["position"][96 * owner: 96 * owner + 64].tobytes() == \
            old["position"][64 * owner: 64 * owner + 64].tobytes()
    entry = engine._debug_turbid_residency_embree(scene)["domains"][0]
    assert entry == {"domain_id": d["domain_id"], "resident_revision": 2, "buffer_generation_id": 2}


FAILURE_STAGES = ["packaging", "derived_prune_stage", "table_stage", "table_replace", "removal"]


@pytest.mark.parametrize("stage", FAILURE_STAGES)
def test_a_failure_at_any_commit_stage_changes_nothing(stage):
    scene = engine.EmbreeSceneManager()
    first = build(scene, two_owner_request(key=1), config())
    ids = [first["domain_id"]]
    calls = [
        lambda: build(scene, two_owner_request(key=2, shift=6.0), config()),
        lambda: engine._extend_turbid_samples_embree(scene, first["domain_id"], config(budget=80)),
        lambda: engine._build_turbid_domains_embree(
            scene, [{"request": two_owner_request(key=3, shift=9.0), "config": config()}]),
    ]
    for call in calls:
        before = scene_state(scene, ids)
        engine._set_turbid_commit_failure_embree(scene, stage)
        with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: " + stage + "$"):
            call()
        assert scene_state(scene, ids) == before
        # The label fired once: the same call now succeeds.
        result = call()
        for item in result if isinstance(result, list) else [result]:
            ids.append(item["domain_id"])
    # A label that no CPU stage uses never fires.
    engine._set_turbid_commit_failure_embree(scene, "allocation:1")
    build(scene, two_owner_request(key=4), config())


def cpu_sampling(m, fixture):
    scene = m.EmbreeSceneManager()
    return scene, (scene,)


def vulkan_sampling(m, fixture):
    context, shader = fixture("vulkan_context"), fixture("vulkan_shader")
    scene = m.VulkanSceneManager(context, shader)
    return scene, (context, scene, os.path.join(os.path.dirname(shader), "turbid_sampling.spv"))


def cuda_sampling(m, fixture):
    context = m.OptiXContext()
    scene = m.SceneManager(context)
    return scene, (context, scene, os.path.join(os.path.dirname(m.__file__), "programs", "turbid_sampling.ptx"))


# Every module with Turbid domains binds the shared batch shell; the scene
# of each and the leading arguments of its sampling functions (the GPU
# modules' take the context and the sampling program first), made only when
# the module has the functions.
SCENE_MODULES = {
    "_embree": ("_engine_cpu", cpu_sampling),
    "_vulkan": ("_engine_vk", vulkan_sampling),
    "_optix": ("_engine_cuda", cuda_sampling),
}


@pytest.mark.parametrize("suffix", list(SCENE_MODULES))
def test_the_shared_batch_shell_refuses_one_domain_built_twice_before_any_commit(suffix, request):
    name, make_scene = SCENE_MODULES[suffix]
    module = pytest.importorskip(name)
    if not hasattr(module, "_build_turbid_domains" + suffix):
        pytest.skip(name + " has no Turbid domains yet")

    def call(function, *args):
        return getattr(module, function + suffix)(*args)

    scene, sampling = make_scene(module, request.getfixturevalue)
    item = {"request": two_owner_request(key=31), "config": config(budget=32)}
    before = call("_debug_turbid_residency", scene)
    # Armed at the shell's last step before the backend's commit: the
    # duplicate must be refused earlier, leaving the label armed.
    call("_set_turbid_commit_failure", scene, "packaging")
    with pytest.raises(ValueError, match="^duplicate TurbidDomain in atomic commit$"):
        call("_build_turbid_domains", *sampling, [item, item])
    assert call("_debug_turbid_residency", scene) == before
    with pytest.raises(RuntimeError, match="commit failure: packaging$"):
        call("_build_turbid_domains", *sampling, [item])
    assert call("_debug_turbid_residency", scene) == before
    assert len(call("_build_turbid_domains", *sampling, [item])) == 1


def test_batch_builds_synthesize_world_relations_and_prune():
    scene = engine.EmbreeSceneManager()
    # A scaling, moving transform: relations, part bounds and volumes are in
    # world space, like the samples.
    xform = [2, 0, 0, 1, 0, 3, 0, -1, 0, 0, 0.5, 2]
    items = [{"request": two_owner_request(key=21, xform=xform), "config": config()},
             {"request": two_owner_request(key=22, shift=10.0, first_id=3), "config": config()}]
    result = engine._build_turbid_domains_embree(scene, items)
    assert [r["domain_key"] for r in result] == [21, 22]
    rel = engine._debug_turbid_scene_relations_embree(scene)
    assert rel["relation_revision"] == 1 and rel["overlaps"] == []
    assert len(rel["owners"]) == 4
    assert [p["backend_instance_id"] for p in rel["parts"]] == [0, 1, 2, 3]
    first_part = rel["parts"][0]
    assert first_part["volume"] == pytest.approx(3.0)
    assert first_part["bounds_min"] == (1.0, -1.0, 2.0) and first_part["bounds_max"] == (3.0, 2.0, 2.5)
    assert first_part["shift"] == (0.0, 0.0, 0.0) and first_part["alias_medium_id"] is None
    pos = samples(scene, result[0]["domain_id"])["position"][:64]
    assert np.all(pos >= [1, -1, 2]) and np.all(pos <= [3, 2, 2.5])

    # The same batch again: same ids, same relation identities.
    again = engine._build_turbid_domains_embree(scene, items)
    assert [r["domain_id"] for r in again] == [r["domain_id"] for r in result]
    assert engine._debug_turbid_scene_relations_embree(scene) == rel

    # A batch that omits a domain removes it; the table no longer covers the
    # batch, so a smaller batch needs its own relations.
    with pytest.raises(ValueError, match="Turbid domain/relation owner coverage mismatch"):
        engine._build_turbid_domains_embree(scene, items[:1])
    assert engine._debug_turbid_scene_relations_embree(scene) == rel
    relations = {"contract_revision": 1, "relation_revision": 4,
                 "owners": [o for o in rel["owners"] if o["domain_key"] == 21], "overlaps": np.zeros((0, 2), np.uint64)}
    vertices = []
    parts = []
    for p in rel["parts"][:2]:
        q = dict(p)
        q.update(vertex_offset=8 * len(parts), triangle_offset=12 * len(parts), alias_medium_id=2**64 - 1)
        parts.append(q)
    world = (np.concatenate([CUBE_VERTICES, CUBE_VERTICES + np.float32(3.0)]).astype(np.float64)
             * [2, 3, 0.5] + [1, -1, 2]).astype(np.float32)
    tri = cube_triangles()
    relations.update(parts=parts, vertices=world, triangles=np.concatenate([tri, tri + 8]).astype(np.uint32))
    kept = engine._build_turbid_domains_embree(scene, items[:1], relations)
    assert kept[0]["domain_id"] == result[0]["domain_id"]
    assert engine._debug_turbid_scene_relations_embree(scene)["relation_revision"] == 4
    with pytest.raises(ValueError, match=STALE):
        engine._turbid_domain_revisions_embree(scene, result[1]["domain_id"])

    with pytest.raises(ValueError, match="Turbid scene relations must be supplied once per batch"):
        engine._build_turbid_domains_embree(scene, [dict(items[0], scene_relations=relations)], relations)
    # An empty batch on a scene whose table has owners fails the coverage.
    with pytest.raises(ValueError, match="Turbid domain/relation owner coverage mismatch"):
        engine._build_turbid_domains_embree(scene, [])
    fresh = engine.EmbreeSceneManager()
    assert engine._build_turbid_domains_embree(fresh, []) == []
    assert engine._debug_turbid_residency_embree(fresh)["domains"] == []


def supplied_relations(revision=4):
    """The relation table of a single two-cube domain under key 31, by hand."""
    tri = cube_triangles()
    second = CUBE_VERTICES + np.float32(3.0)
    owners, parts = [], []
    for k, verts in enumerate((CUBE_VERTICES, second)):
        owners.append({"owner_id": 100 + k, "instance_id": 1 + k, "model_id": 101 + k, "medium_id": 201 + k,
                       "domain_key": 31})
        parts.append({"part_id": 300 + k, "owner_id": 100 + k, "medium_id": 201 + k,
                      "alias_medium_id": 2**64 - 1, "domain_key": 31, "backend_instance_id": k,
                      "bounds_min": [float(v) for v in verts.min(axis=0)],
                      "bounds_max": [float(v) for v in verts.max(axis=0)], "volume": 1.0,
                      "vertex_offset": 8 * k, "vertex_count": 8, "triangle_offset": 12 * k, "triangle_count": 12})
    return {"contract_revision": 1, "relation_revision": revision, "owners": owners, "parts": parts,
            "overlaps": np.zeros((0, 2), np.uint64), "vertices": np.concatenate([CUBE_VERTICES, second]),
            "triangles": np.concatenate([tri, tri + 8]).astype(np.uint32)}


def test_supplied_relations_are_parsed_checked_and_revised():
    scene = engine.EmbreeSceneManager()
    items = [{"request": two_owner_request(key=31), "config": config()}]
    engine._build_turbid_domains_embree(scene, items, supplied_relations(7))
    rel = engine._debug_turbid_scene_relations_embree(scene)
    assert rel["relation_revision"] == 7 and [o["owner_id"] for o in rel["owners"]] == [100, 101]
    # Resending the same table keeps the revision whatever it says.
    engine._build_turbid_domains_embree(scene, items, supplied_relations(2))
    assert engine._debug_turbid_scene_relations_embree(scene)["relation_revision"] == 7
    # Any change raises it to at least the old one + 1.
    changed = supplied_relations(2)
    changed["parts"][1]["backend_instance_id"] = 5
    engine._build_turbid_domains_embree(scene, items, changed)
    assert engine._debug_turbid_scene_relations_embree(scene)["relation_revision"] == 8

    def swap_first_two_vertices(r):
        v, t = r["vertices"].copy(), r["triangles"].copy()
        v[[0, 1]] = v[[1, 0]]
        r.update(vertices=v, triangles=np.where(t == 0, 1, np.where(t == 1, 0, t)).astype(np.uint32))

    def edited(edit):
        r = supplied_relations()
        edit(r)
        return r

    cases = [
        (KeyError, "overlaps", lambda r: r.pop("overlaps")),
        (ValueError, r"Turbid global overlaps must have \[n,2\] shape",
         lambda r: r.update(overlaps=np.zeros(2, np.uint64))),
        (ValueError, r"Turbid scene relation geometry must have \[n,3\] shapes",
         lambda r: r.update(vertices=np.zeros((16, 4), np.float32))),
        (TypeError, "is not an instance of 'sequence'", lambda r: r.update(owners=3)),
        (RuntimeError, "Unable to cast", lambda r: r["parts"][0].update(alias_medium_id=None)),
        (ValueError, "shift must contain 3 values", lambda r: r["parts"][0].update(shift=[0, 0])),
        # The vertices of a part in another order than the component's.
        (ValueError, "Turbid domain/relation vertex mismatch", swap_first_two_vertices),
    ]
    before = scene_state(scene, [])
    for kind, message, edit in cases:
        with pytest.raises(kind, match=message):
            engine._build_turbid_domains_embree(scene, items, edited(edit))
        assert scene_state(scene, []) == before, message


ID_RULE = r"; instance_id, model_id and medium_id must be positive integers below 2\*\*64 - 1$"


@pytest.mark.parametrize("kind, message, edit", [
    (ValueError, r"^Turbid component stable identifiers are missing: components\[1\] model_id is 0" + ID_RULE,
     lambda c: c[1].update(model_id=0)),
    (ValueError, r"^Turbid component stable identifiers are missing: components\[0\] medium_id is 2\*\*64 - 1" + ID_RULE,
     lambda c: c[0].update(medium_id=2**64 - 1)),
    (KeyError, r"'instance_id': required key \(int > 0\) missing from the Turbid components\[0\] dict",
     lambda c: c[0].pop("instance_id")),
    (RuntimeError, r"'instance_id' of the Turbid components\[1\] dict must be int > 0$",
     lambda c: c[1].update(instance_id=2.0)),
    (RuntimeError, r"'instance_id' of the Turbid components\[1\] dict must be int > 0$",
     lambda c: c[1].update(instance_id=-1)),
])
def test_a_component_id_that_is_not_a_positive_integer_is_named(kind, message, edit):
    scene = engine.EmbreeSceneManager()
    req = two_owner_request()
    edit(req["components"])
    before = scene_state(scene, [])
    with pytest.raises(kind, match=message):
        engine._build_turbid_domains_embree(scene, [{"request": req, "config": config()}])
    assert scene_state(scene, []) == before
