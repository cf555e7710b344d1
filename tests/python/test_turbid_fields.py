"""Turbid fields of a CPU scene: the octree over a domain's leaf samples
(checked against Morton paths, sample counts and leaf areas recomputed here),
lookups by point and leaf normal, the byte budget, revisions and stale
tokens, all-or-nothing field commits and the pruning that domain and state
commits bring."""

import numpy as np
import pytest

engine = pytest.importorskip("_engine_cpu")

from test_turbid_domains import config, scene_state, supplied_relations, two_owner_request  # noqa: E402
from test_turbid_sampling import CUBE_VERTICES, component, cube_triangles, request  # noqa: E402
from test_turbid_states import FIELDS, values  # noqa: E402

STALE = "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed."
CHANNELS = {"source": "temperature", "direct": "apar", "diffuse": "absorbed_sw_direct"}
BIG = 10**9  # bytes: a budget that never binds
DEBUG_KEYS = [
    "cell_count", "morton_code", "parent_index", "depth", "sample_count", "owner_cell_offsets", "max_leaf_samples",
    "ancestor_fallback_count", "integrated_source", "resident_bytes", "minimum_resident_bytes",
    "fallback_probe_position", "fallback_probe_normal", "allocation_count", "upload_count", "free_count",
    "generation_count", "commit_count", "device_assembly_count", "device_lookup_count", "topology_source",
    "host_plan_cell_count", "device_key_generation_count", "device_sort_count", "device_split_count",
    "device_classify_invocation_count", "device_scan_invocation_count", "device_fill_invocation_count",
    "spectral_band_count", "spectral_source_front", "spectral_source_back", "spectral_source_resident",
    "device_spectral_source_required", "buffer_generation_id",
]
RESULT_KEYS = [
    "field_id", "domain_id", "field_revision", "state_id", "stage", "workflow_revision", "domain_revision",
    "geometry_revision", "transport_revision", "property_revision", "illumination_revision", "microclimate_revision",
    "sampling_revision", "state_revision", "scientific_fingerprint", "orientation_theta_bins", "orientation_phi_bins",
    "backend", "workflow", "executor", "native",
]
UP = np.array([[0.0, 0.0, 1.0]], np.float32)
SIDE = np.array([[1.0, 0.2, 0.1]], np.float32)  # a bin that many leaves fall in


def cube_request(lad=2.0, scale=1.0, key=41):
    """One owner: a box [0, scale]^3 of leaf area density `lad`."""
    vertices = (CUBE_VERTICES * np.float32(scale)).astype(np.float32)
    req = request([component(1, vertices, lad=lad)], vertices, cube_triangles())
    req["domain_key"] = key
    return req


def canopy(req=None, budget=600, cap=64, theta_bins=4):
    """A scene with one domain built as a batch (so that its relations exist)."""
    scene = engine.EmbreeSceneManager()
    cfg = config(budget=budget, theta_bins=theta_bins)
    cfg["max_samples_per_leaf_cell"] = cap
    built = engine._build_turbid_domains_embree(scene, [{"request": req or cube_request(), "config": cfg}])
    return scene, built[0]["domain_id"]


def samples(scene, domain_id):
    return engine._debug_turbid_domain_samples_embree(scene, domain_id)


def state_values(n, sunlit=None, shaded=None, p_sun=0.25):
    """values() of the state tests with the given per-field overrides."""
    v = values(n, p_sun=p_sun)
    for side, changes in (("sunlit", sunlit or {}), ("shaded", shaded or {})):
        for name, value in changes.items():
            v[side][name] = np.broadcast_to(np.float32(value), (n,)).astype(np.float32)
    return v


def build_state(scene, domain_id, vals):
    return engine._build_turbid_state_embree(scene, domain_id, vals)


def build_field(scene, token, channels=None, budget=BIG):
    return engine._build_turbid_field_embree(scene, token, channels or CHANNELS, budget)


def debug(scene, token):
    return engine._debug_turbid_field_embree(scene, token)


def residency(scene):
    return engine._debug_turbid_field_residency_embree(scene)


def lookup(scene, token, positions, normals, kind="source", **selectors):
    return engine._lookup_turbid_field_embree(scene, token, np.asarray(positions, np.float32),
                                              np.asarray(normals, np.float32), kind, **selectors)


def bin_of(n):
    """The orientation bin of a leaf normal, written out: a normal and its
    opposite share the bin of the one pointing up; four zenith bins of 22.5
    degrees, eight azimuth bins of 45 degrees."""
    x, y, z = (float(c) for c in n)
    if z < 0:
        x, y, z = -x, -y, -z
    r = np.sqrt(x * x + y * y + z * z)
    theta = np.arccos(min(max(z / r, 0.0), 1.0))
    phi = np.arctan2(y, x)
    if phi < 0:
        phi += 2 * np.pi
    return min(int(theta / (np.pi / 2) * 4), 3) * 8 + min(int(phi / (2 * np.pi) * 8), 7)


def morton_paths(positions, lo, hi, depth):
    """Octant path of each point at `depth` in the box [lo, hi]: three bits a
    level, first level most significant, digit x | y << 1 | z << 2."""
    t = (positions.astype(np.float64) - lo) / (hi - lo)
    q = np.floor(np.clip(t, 0.0, np.nextafter(1.0, 0.0)) * 1024).astype(np.uint64)
    path = np.zeros(len(positions), np.uint64)
    for level in range(depth):
        bits = (q >> np.uint64(9 - level)) & np.uint64(1)
        path = (path << np.uint64(3)) | bits[:, 0] | (bits[:, 1] << np.uint64(1)) | (bits[:, 2] << np.uint64(2))
    return path


# --- the octree ------------------------------------------------------------------


@pytest.mark.parametrize("budget, cap", [(48, 64), (600, 64), (900, 20)])
def test_the_octree_partitions_the_samples_by_their_morton_paths(budget, cap):
    lad = 2.0
    scene, domain_id = canopy(cube_request(lad=lad), budget=budget, cap=cap)
    pool = samples(scene, domain_id)
    n = len(pool["position"])
    ones = state_values(n, sunlit={"temperature": 1.0}, shaded={"temperature": 1.0})
    token = build_field(scene, build_state(scene, domain_id, ones))
    assert list(token) == RESULT_KEYS
    assert (token["backend"], token["workflow"], token["executor"], token["native"]) == (
        "embree", "turbid_field_assembly", "embree.cpp.turbid_field", True)
    d = debug(scene, token)
    assert list(d) == DEBUG_KEYS

    count = d["cell_count"]
    depth = d["depth"].astype(np.int64)
    parent = d["parent_index"]
    counts = d["sample_count"].astype(np.int64)
    assert list(d["owner_cell_offsets"]) == [0, count]
    assert parent[0] == 2**32 - 1 and depth[0] == 0 and d["morton_code"][0] == 0 and counts[0] == n
    # Children's sample counts add up to their parent's.
    children = np.zeros(count, np.int64)
    has_children = np.zeros(count, bool)
    for c in range(1, count):
        children[parent[c]] += counts[c]
        has_children[parent[c]] = True
        assert parent[c] < c and depth[c] == depth[parent[c]] + 1
    assert np.all(children[has_children] == counts[has_children])
    # Every cell holds exactly the samples whose Morton path is its path.
    lo, hi = np.zeros(3), np.ones(3)
    for c in range(1, count):
        path = int(d["morton_code"][c]) >> (36 - 3 * int(depth[c]))
        assert int(d["morton_code"][c]) & 0xF == depth[c]
        assert np.count_nonzero(morton_paths(pool["position"], lo, hi, int(depth[c])) == path) == counts[c]
    leaves = counts[~has_children]
    assert d["max_leaf_samples"] == leaves.max() <= cap
    assert (count > 1) == (n > cap)
    assert d["resident_bytes"] == d["minimum_resident_bytes"] == 1576 * count + 56 * 1 + 8
    # The roots' bins hold the owner's whole leaf area: density times volume.
    assert d["integrated_source"] == pytest.approx(lad * 1.0, rel=1e-6)
    assert d["topology_source"] == "native.host"
    assert d["spectral_source_resident"] is False and d["spectral_band_count"] == 0


def test_two_owners_get_a_tree_each():
    scene, domain_id = canopy(two_owner_request(key=43), budget=200)
    n = len(samples(scene, domain_id)["position"])
    token = build_field(scene, build_state(scene, domain_id, values(n)))
    d = debug(scene, token)
    offsets = d["owner_cell_offsets"]
    assert len(offsets) == 3 and offsets[0] == 0 and offsets[2] == d["cell_count"]
    for k in range(2):
        root = offsets[k]
        assert d["parent_index"][root] == 2**32 - 1 and d["sample_count"][root] == 200
        assert np.all(d["parent_index"][root + 1: offsets[k + 1]] >= root)
    assert d["resident_bytes"] == 1576 * d["cell_count"] + 56 * 2 + 8


BUDGET_CASES = [
    # (budget, message): one owner of 48 samples is one root leaf of 1640 bytes.
    (1640, None),
    (1639, "Turbid field memory budget cannot hold mandatory roots"),
    (0, "Turbid field memory budget must be positive"),
]


@pytest.mark.parametrize("budget, message", BUDGET_CASES)
def test_the_byte_budget_is_hard(budget, message):
    scene, domain_id = canopy(budget=48)
    token = build_state(scene, domain_id, values(48))
    if message is None:
        assert debug(scene, build_field(scene, token, budget=budget))["resident_bytes"] == 1640
    else:
        with pytest.raises(ValueError, match=message):
            build_field(scene, token, budget=budget)
        assert residency(scene)["fields"] == []


def test_a_budget_that_cannot_hold_the_split_tree_is_refused():
    scene, domain_id = canopy(budget=600)
    token = build_state(scene, domain_id, values(600))
    full = debug(scene, build_field(scene, token))["resident_bytes"]
    scene, domain_id = canopy(budget=600)
    token = build_state(scene, domain_id, values(600))
    with pytest.raises(ValueError, match="Turbid field memory budget cannot (hold the next cell|satisfy leaf sample cap)"):
        build_field(scene, token, budget=full - 1)
    assert residency(scene)["fields"] == []
    for bad in (1.5, -1):
        with pytest.raises(TypeError):
            engine._build_turbid_field_embree(scene, token, CHANNELS, bad)
    with pytest.raises(TypeError):
        engine._build_turbid_field_embree(scene, token, CHANNELS, memory_budget=BIG)


def test_other_orientation_layouts_and_bad_channels_are_refused():
    scene, domain_id = canopy(budget=48, theta_bins=6)
    token = build_state(scene, domain_id, values(48))
    with pytest.raises(ValueError, match="^TurbidField requires the default 4 x 8 orientation layout: the domain was sampled with "
                       "orientation_theta_bins 6 and orientation_phi_bins 8; build it with 4 and 8 in its config$"):
        build_field(scene, token)
    scene, domain_id = canopy(budget=48)
    token = build_state(scene, domain_id, values(48))
    with pytest.raises(ValueError, match="Turbid field channels are missing diffuse"):
        build_field(scene, token, {"source": "no such field", "direct": "apar"})
    with pytest.raises(ValueError, match="unknown Turbid state field: Apar"):
        build_field(scene, token, {"source": "apar", "direct": "Apar", "diffuse": "apar"})
    with pytest.raises(RuntimeError, match="Unable to cast"):
        build_field(scene, token, {"source": 6, "direct": "apar", "diffuse": "apar"})
    assert residency(scene)["fields"] == []


# --- lookups ---------------------------------------------------------------------


NORMALS = [
    # The edge cases written in the rule, then a spread of others.
    ((0.6, 0.0, 0.8), 8), ((-0.6, 0.0, -0.8), 8), ((1.0, 0.0, 0.0), 24), ((-1.0, 0.0, 0.0), 28),
    ((0.0, 0.0, 1.0), 0), ((0.1, 0.1, -2.0), 5), ((0.0, 1.0, 0.0), 26), ((1.0, -1e-7, 0.0), 31),
    ((0.3, 0.3, -0.1), None), ((-0.2, 0.7, 0.4), None), ((0.05, -0.9, 0.2), None), ((-0.5, -0.5, 0.7), None),
]


@pytest.fixture(scope="module")
def binned_field():
    """A field whose source channel is each sample's own orientation bin, so
    that a lookup answers with the bin it used."""
    scene, domain_id = canopy(budget=3000, cap=20)
    pool = samples(scene, domain_id)
    n = len(pool["position"])
    bins = np.array([bin_of(v) for v in pool["normal"]], np.float32)
    assert len(np.unique(bins)) == 32  # every bin holds leaves
    vals = state_values(n, sunlit={"temperature": bins}, shaded={"temperature": bins})
    token = build_field(scene, build_state(scene, domain_id, vals))
    return scene, token


def test_orientation_bins_match_the_rule(binned_field):
    scene, token = binned_field
    normals = np.array([n for n, _ in NORMALS], np.float32)
    expected = [bin_of(n) for n in normals]
    assert [b for _, b in NORMALS if b is not None] == [e for e, (_, b) in zip(expected, NORMALS) if b is not None]
    positions = np.tile(np.float32([0.37, 0.61, 0.52]), (len(normals), 1))
    r = lookup(scene, token, positions, normals)
    assert r["values"].tolist() == expected
    assert np.all(r["fallback_depth"] <= r["matched_depth"])
    assert list(r) == ["field_token", "values", "matched_depth", "fallback_depth", "backend", "workflow",
                       "executor", "native"]
    assert r["field_token"] is token
    assert (r["backend"], r["workflow"], r["executor"], r["native"]) == (
        "embree", "turbid_field_lookup", "embree.cpp.turbid_field_lookup", True)


def test_a_bin_empty_in_its_leaf_falls_back_to_an_ancestor(binned_field):
    scene, token = binned_field
    d = debug(scene, token)
    assert d["ancestor_fallback_count"] > 0
    probe = np.array([d["fallback_probe_position"]], np.float32)
    normal = np.array([d["fallback_probe_normal"]], np.float32)
    r = lookup(scene, token, probe, normal)
    assert r["fallback_depth"][0] < r["matched_depth"][0]
    assert r["values"][0] == bin_of(normal[0])


def test_a_constant_channel_is_returned_exactly_and_a_mixed_one_by_its_sunlit_fraction():
    scene, domain_id = canopy(budget=600)
    p = 0.3
    vals = state_values(600, sunlit={"temperature": 301.25, "apar": 412.5, "absorbed_sw_direct": 7.0},
                        shaded={"temperature": 301.25, "apar": 96.0, "absorbed_sw_direct": 7.0}, p_sun=p)
    token = build_field(scene, build_state(scene, domain_id, vals))
    rng = np.random.default_rng(5)
    positions = rng.uniform(0.02, 0.98, (40, 3)).astype(np.float32)
    normals = rng.normal(size=(40, 3)).astype(np.float32)
    assert np.all(lookup(scene, token, positions, normals, "source")["values"] == np.float32(301.25))
    assert np.all(lookup(scene, token, positions, normals, "diffuse")["values"] == np.float32(7.0))
    direct = lookup(scene, token, positions, normals, "direct")["values"]
    assert np.allclose(direct, p * 412.5 + (1 - p) * 96.0, rtol=1e-6)


LOOKUP_CASES = [
    # (positions, normals, kind, selectors, exception, message)
    (np.zeros((2, 3)), np.zeros((3, 3)), "source", {}, ValueError, r"matching \[N,3\] arrays"),
    (np.zeros(3), UP, "source", {}, ValueError, r"matching \[N,3\] arrays"),
    ([[0.5, 0.5, np.nan]], UP, "source", {}, ValueError, "position/normal must be finite"),
    ([[0.5, 0.5, 0.5]], [[0.0, np.inf, 1.0]], "source", {}, ValueError, "position/normal must be finite"),
    ([[0.5, 0.5, 0.5]], [[0.0, 0.0, 0.0]], "source", {}, ValueError, "normal must be non-zero"),
    ([[0.5, 0.5, 0.5]], UP, "Source", {}, ValueError, "unknown Turbid field source kind: Source"),
    ([[0.5, 0.5, 0.5]], UP, "source", {"owner_ids": [1]}, ValueError,
     "selector requires owner, medium, and resolved alias arrays"),
    ([[0.5, 0.5, 0.5]], UP, "source", {"owner_ids": [], "medium_ids": [], "resolved_alias_medium_ids": []},
     ValueError, "selector arrays must match query count"),
    ([[0.5, 0.5, 0.5]], UP, "source", {"owner_ids": "x", "medium_ids": [1], "resolved_alias_medium_ids": [1]},
     ValueError, "selector arrays must match query count"),
    ([[5.0, 0.5, 0.5]], UP, "source", {}, ValueError, "Turbid field lookup is outside every field owner"),
]


@pytest.mark.parametrize("positions, normals, kind, selectors, exception, message", LOOKUP_CASES)
def test_lookup_arguments_are_checked(binned_field, positions, normals, kind, selectors, exception, message):
    scene, token = binned_field
    with pytest.raises(exception, match=message):
        lookup(scene, token, positions, normals, kind, **selectors)


def test_an_empty_query_and_selectors_name_one_owner_of_two_overlapping():
    scene, domain_id = canopy(budget=48)
    token = build_field(scene, build_state(scene, domain_id, values(48)))
    r = lookup(scene, token, np.zeros((0, 3)), np.zeros((0, 3)))
    assert r["values"].shape == r["matched_depth"].shape == r["fallback_depth"].shape == (0,)

    # Two owners overlapping on [0.5, 1]^3.
    req = two_owner_request(key=44, shift=0.5)
    scene, domain_id = canopy(req, budget=200)
    n = 400
    vals = state_values(n, sunlit={"temperature": np.repeat([280.0, 290.0], 200)},
                        shaded={"temperature": np.repeat([280.0, 290.0], 200)})
    token = build_field(scene, build_state(scene, domain_id, vals))
    owners = engine._debug_turbid_scene_relations_embree(scene)["owners"]
    inside_both = [[0.75, 0.75, 0.75]]
    with pytest.raises(ValueError, match="ambiguous without a stable owner/medium selector"):
        lookup(scene, token, inside_both, SIDE)
    none = 2**64 - 1
    for k, expected in ((0, 280.0), (1, 290.0)):
        o = owners[k]
        r = lookup(scene, token, inside_both, SIDE, owner_ids=[o["owner_id"]], medium_ids=[o["medium_id"]],
                   resolved_alias_medium_ids=[none])
        assert r["values"][0] == expected
    o = owners[0]
    for ids, message in [
        ((o["owner_id"], o["medium_id"], o["medium_id"]), "requires stable owner and medium IDs"),
        ((0, o["medium_id"], none), "requires stable owner and medium IDs"),
        ((o["owner_id"], o["medium_id"] + 1, none), "selector does not belong to this domain"),
        ((o["owner_id"], o["medium_id"], 7), "resolved alias does not belong to its owner"),
    ]:
        with pytest.raises(ValueError, match=message):
            lookup(scene, token, inside_both, SIDE, owner_ids=[ids[0]], medium_ids=[ids[1]],
                   resolved_alias_medium_ids=[ids[2]])
    with pytest.raises(ValueError, match="lies outside the selected authoritative part union"):
        lookup(scene, token, [[1.4, 1.4, 1.4]], SIDE, owner_ids=[o["owner_id"]], medium_ids=[o["medium_id"]],
               resolved_alias_medium_ids=[none])


# --- revisions, stale tokens and commits -------------------------------------------


def lookup_answer(scene, token):
    r = lookup(scene, token, [[0.4, 0.5, 0.6]], [[0.1, 0.2, 0.9]])
    return r["values"].tolist(), r["matched_depth"].tolist()


def test_rebuilds_raise_the_revision_and_leave_old_tokens_stale():
    scene, domain_id = canopy(budget=600)
    state = build_state(scene, domain_id, values(600))
    first = build_field(scene, state)
    assert first["field_revision"] == 1 and first["state_id"] == state["state_id"]
    r = residency(scene)
    assert r["fields"] == [{"field_id": first["field_id"], "domain_id": domain_id, "field_revision": 1,
                            "buffer_generation_id": 1}]
    assert (r["generation_count"], r["commit_count"]) == (1, 1)
    # The same state, channels and budget: the same field, one more commit.
    assert build_field(scene, state) == first
    assert (residency(scene)["generation_count"], residency(scene)["commit_count"]) == (1, 2)

    second = build_field(scene, state, budget=BIG + 1)
    assert (second["field_id"], second["field_revision"]) == (first["field_id"], 2)
    assert residency(scene)["generation_count"] == 2
    for call in (lambda t: debug(scene, t), lambda t: lookup_answer(scene, t)):
        with pytest.raises(ValueError, match=STALE):
            call(first)
    for key, value in [("field_revision", 0), ("field_id", second["field_id"] + 1), ("domain_id", domain_id + 1)]:
        with pytest.raises(ValueError, match=STALE):
            debug(scene, {**second, key: value})
    with pytest.raises(KeyError):
        debug(scene, {k: v for k, v in second.items() if k != "scientific_fingerprint"})
    with pytest.raises(ValueError, match=STALE):
        debug(engine.EmbreeSceneManager(), second)

    # A new state revision of the domain takes the field with it.
    newer = values(600)
    newer["sunlit"]["apar"][0] += 1
    build_state(scene, domain_id, newer)
    assert residency(scene)["fields"] == []
    assert residency(scene)["commit_count"] == 3  # the state commit does not count as a field commit


def test_a_domain_rebuild_prunes_its_states_and_fields():
    scene = engine.EmbreeSceneManager()
    items = [{"request": cube_request(key=45), "config": config(budget=64)},
             {"request": two_owner_request(key=46, shift=5.0, first_id=3), "config": config(budget=64)}]
    ids = [d["domain_id"] for d in engine._build_turbid_domains_embree(scene, items)]
    tokens = [build_field(scene, build_state(scene, d, values(64 * k))) for d, k in zip(ids, (1, 2))]
    assert [f["field_id"] for f in residency(scene)["fields"]] == sorted(t["field_id"] for t in tokens)
    # A new illumination revision of the first domain: its state and field go, the other's stay.
    items[0]["request"]["illumination_revision"] = 2
    engine._build_turbid_domains_embree(scene, items)
    assert [f["field_id"] for f in residency(scene)["fields"]] == [tokens[1]["field_id"]]
    states = engine._debug_turbid_state_residency_embree(scene)["states"]
    assert [s["domain_id"] for s in states] == [ids[1]]
    with pytest.raises(ValueError):
        debug(scene, tokens[0])
    assert debug(scene, tokens[1])["cell_count"] >= 2


@pytest.mark.parametrize("stage", ["field_packaging", "field_table_stage", "field_table_replace", "field_removal"])
def test_an_injected_failure_leaves_the_fields_as_they_were(stage):
    scene, domain_id = canopy(budget=600)
    state = build_state(scene, domain_id, values(600))
    token = build_field(scene, state)
    before = (residency(scene), lookup_answer(scene, token), scene_state(scene, [domain_id]))
    engine._set_turbid_commit_failure_embree(scene, stage)
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: " + stage + "$"):
        build_field(scene, state, budget=BIG + 1)
    assert (residency(scene), lookup_answer(scene, token), scene_state(scene, [domain_id])) == before
    # The label fired once: the same build now succeeds.
    assert build_field(scene, state, budget=BIG + 1)["field_revision"] == 2


def test_a_batch_that_builds_one_domain_twice_is_refused():
    # Two items without a domain key over the same model and geometry share
    # their private key: one domain, built twice.
    scene = engine.EmbreeSceneManager()
    twice = cube_request(scale=2.0)
    del twice["domain_key"]
    items = [{"request": twice, "config": config(budget=32)}, {"request": twice, "config": config(budget=32)}]
    with pytest.raises(ValueError, match="^duplicate TurbidDomain in atomic commit$"):
        engine._build_turbid_domains_embree(scene, items)
    assert scene_state(scene, []) == scene_state(engine.EmbreeSceneManager(), [])
    assert len(engine._build_turbid_domains_embree(scene, items[:1])) == 1

    # The same on a scene that holds the domain, its relations and a field.
    scene = engine.EmbreeSceneManager()
    item = {"request": two_owner_request(key=31), "config": config(budget=32)}
    domain_id = engine._build_turbid_domains_embree(scene, [item], supplied_relations())[0]["domain_id"]
    token = build_field(scene, build_state(scene, domain_id, values(64)))
    before = (scene_state(scene, [domain_id]), residency(scene))
    with pytest.raises(ValueError, match="^duplicate TurbidDomain in atomic commit$"):
        engine._build_turbid_domains_embree(scene, [item, item], supplied_relations())
    assert (scene_state(scene, [domain_id]), residency(scene)) == before
    assert debug(scene, token)["cell_count"] == 2


def test_the_functions_take_their_arguments_as_declared():
    scene = engine.EmbreeSceneManager()
    assert residency(scene) == {"fields": [], "allocation_count": 0, "upload_count": 0, "free_count": 0,
                                "generation_count": 0, "commit_count": 0, "device_assembly_count": 0,
                                "device_lookup_count": 0}
    names = [n for n in dir(engine) if "turbid_field" in n or "turbid_thermal" in n or "turbid_sif" in n]
    assert sorted(names) == sorted([
        "_build_turbid_field_embree", "_lookup_turbid_field_embree", "_debug_turbid_field_embree",
        "_debug_turbid_field_residency_embree", "_build_turbid_thermal_source_embree",
        "_build_turbid_sif_source_embree"])
    with pytest.raises(TypeError):
        engine._build_turbid_field_embree(None, {}, CHANNELS, BIG)


# --- thermal and fluorescence sources: their arguments --------------------------


def as_stage(token, stage):
    """A token dict of another stage; static physiology needs a fingerprint."""
    return {**token, "stage": stage, "scientific_fingerprint": 99}


def thermal(scene, token, wavelengths=(8000.0, 10000.0), emissivity=(0.98,), budget=BIG):
    return engine._build_turbid_thermal_source_embree(scene, token, np.asarray(wavelengths, np.float32),
                                                      np.asarray(emissivity, np.float32), budget)


def sif(scene, token, emission=(740.0, 760.0), excitation=(450.0, 650.0), first=None, second=None, override=-1.0,
        budget=BIG):
    first = np.ones((len(emission), len(excitation)), np.float32) if first is None else first
    second = np.ones((len(emission), len(excitation)), np.float32) if second is None else second
    return engine._build_turbid_sif_source_embree(scene, token, np.asarray(emission, np.float32),
                                                  np.asarray(excitation, np.float32), np.asarray(first, np.float32),
                                                  np.asarray(second, np.float32), override, budget)


THERMAL_CASES = [
    # (stage, arguments, message); a token of a state that is not resident
    # reaches the build only when every argument passed.
    ("radiation", {}, "requires a temperature-bearing static physiology or energy_balance state token"),
    ("generic", {}, "requires a temperature-bearing static physiology or energy_balance state token"),
    ("energy_balance", {"wavelengths": (8000.0, 8000.0)}, "^thermal wavelengths must be strictly increasing$"),
    ("energy_balance", {"wavelengths": ()}, "^thermal wavelengths must be a non-empty one-dimensional array$"),
    ("energy_balance", {"wavelengths": ((8000.0,),)}, "thermal wavelengths must be a non-empty one-dimensional"),
    ("energy_balance", {"wavelengths": (0.0, 1.0)}, "^thermal wavelengths contains a value outside its domain$"),
    ("energy_balance", {"emissivity": (1.01,)}, "^thermal emissivity contains a value outside its domain$"),
    ("energy_balance", {"emissivity": (0.0,)}, "^thermal emissivity contains a value outside its domain$"),
    ("static_physiology", {"wavelengths": (8, 9, 10), "emissivity": (0.9, 0.8)},
     "^thermal emissivity must be scalar or match wavelength count$"),
    ("energy_balance", {"emissivity": (1.0,)}, "^Stale TurbidState token"),
    ("static_physiology", {"wavelengths": (8, 9), "emissivity": (0.5, 1.0)}, "^Stale TurbidState token"),
]


@pytest.mark.parametrize("stage, arguments, message", THERMAL_CASES)
def test_thermal_source_arguments_are_checked_before_anything_is_built(stage, arguments, message):
    scene, domain_id = canopy(budget=48)
    token = as_stage(build_state(scene, domain_id, values(48)), stage)
    with pytest.raises(ValueError, match=message):
        thermal(scene, token, **arguments)
    assert residency(scene)["fields"] == [] and residency(scene)["commit_count"] == 0


SIF_CASES = [
    ("energy_balance", {}, "^Turbid SIF source requires a static physiology state token$"),
    ("static_physiology", {"emission": (760.0, 740.0)}, "^SIF emission wavelengths must be strictly increasing$"),
    ("static_physiology", {"excitation": (-450.0,)}, "^SIF excitation wavelengths contains a value outside"),
    ("static_physiology", {"first": np.ones((2, 3))}, r"^SIF matrices must have shape \[emission, excitation\]$"),
    ("static_physiology", {"second": np.ones(4)}, r"^SIF matrices must have shape \[emission, excitation\]$"),
    ("static_physiology", {"second": [[1, 1], [1, -1]]}, "^SIF matrices must be finite and non-negative$"),
    ("static_physiology", {"first": [[1, np.nan], [1, 1]]}, "^SIF matrices must be finite and non-negative$"),
    ("static_physiology", {"override": -0.5}, r"^static SIF yield override must be -1 or in \[0, 1\]$"),
    ("static_physiology", {"override": 1.5}, r"^static SIF yield override must be -1 or in \[0, 1\]$"),
    ("static_physiology", {"override": float("nan")}, r"^static SIF yield override must be -1 or in \[0, 1\]$"),
    ("static_physiology", {"override": 1.0}, "^Stale TurbidState token"),
    ("static_physiology", {"override": 0.0}, "^Stale TurbidState token"),
]


@pytest.mark.parametrize("stage, arguments, message", SIF_CASES)
def test_sif_source_arguments_are_checked_before_anything_is_built(stage, arguments, message):
    scene, domain_id = canopy(budget=48)
    token = as_stage(build_state(scene, domain_id, values(48)), stage)
    with pytest.raises(ValueError, match=message):
        sif(scene, token, **arguments)
    assert residency(scene)["fields"] == [] and residency(scene)["commit_count"] == 0


# --- thermal and fluorescence sources on a canopy, and in its images ----------------

from media_scenes import CELL, NO_NORMALS, QUAD, SHA, SPHERICAL, UP4, box, ortho_camera  # noqa: E402
from plane_scenes import planck  # noqa: E402
from test_plant_processes import CAPACITY  # noqa: E402
from test_turbid_stages import fingerprint  # noqa: E402

F = np.float32
LAI = 2.0
T_FIELD, T_MATERIAL = 301.5, 260.0
WAVELENGTHS = [8000.0, 10500.0, 12500.0]
SIF_EMISSION, EXCITATION = (740.0, 760.0), (450.0, 650.0)


class ThermalCanopy:
    """A box of black spherical leaves (LAI, z in [0, 1]) standing on a black
    ground at T_FIELD, filling a periodic cell, in thermal mode; the leaf
    material says T_MATERIAL. The box is scene instance 0, the relation part
    of a Turbid domain over the same box. With `sif` the scene is in
    fluorescence-only mode over the SIF_EMISSION bands instead, without light."""

    def __init__(self, budget=256, view=(0.3, 0.0, 0.95), size=8, sif=False):
        s = engine.EmbreeSceneManager()
        bands = len(SIF_EMISSION if sif else WAVELENGTHS)
        s.set_num_bands(bands)
        if sif:
            s.set_sif_only_mode(True)
            # No reflection, transmission, sun or sky in any band.
            s.upload_spectral_params(np.zeros(6 * bands, F))
        else:
            s.set_thermal_mode(True, WAVELENGTHS)
            # Emissivity (first block) 1 and no transmission: black in the thermal bands.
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
        s.set_sensor(**ortho_camera(view, size))
        s.build()
        workflow, models = ("sif", 1) if sif else ("thermal_surface", 4)
        s.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, models, 3, False, 1, SHA)
        xform = [CELL, 0, 0, 0, 0, CELL, 0, 0, 0, 0, 1.0, 0.0]
        req = request([component(1, CUBE_VERTICES, xform, lad=LAI)], CUBE_VERTICES, cube_triangles())
        req["domain_key"] = 51
        self.scene = s
        self.domain = engine._build_turbid_domains_embree(s, [{"request": req, "config": config(budget=budget)}])[0][
            "domain_id"]

    def radiation(self, wavelengths=(550.0,), direct=0.0):
        """A radiation state under a sun at the zenith of `direct` per band
        (none by default)."""
        n = len(wavelengths)
        req = {"contract_revision": 4, "workflow_revision": 1, "wavelengths": F(wavelengths),
               "band_widths": np.full(n, 10.0, F), "direct_irradiance": np.full(n, direct, F),
               "sky_radiance": np.zeros(n, F),
               "sun_direction": F([0, 0, 1]), "rays_per_sample": 1, "max_depth": 4, "seed": 0,
               "owners": [{"instance_id": 1, "model_id": 101, "medium_id": 201, "transport_medium_id": 0,
                           "transport_instance_id": self.hull, "reflectance": np.zeros(n, F),
                           "back_reflectance": np.zeros(n, F), "transmittance": np.zeros(n, F),
                           "absorption_driver_fraction": np.ones(n, F)}]}
        return engine._execute_turbid_radiation_field_embree(self.scene, self.domain, req)["state_token"]

    def physiology(self, temperature=T_FIELD, wavelengths=(550.0,), direct=0.0):
        """A static-physiology state whose leaves all sit at `temperature`."""
        owner = dict(CAPACITY, active=1, fluorescent=1, temperature_sunlit=temperature,
                     temperature_shaded=temperature, co2=400.0, relative_humidity=0.6, pressure=101325.0,
                     oxygen=209.0, vapor_pressure=1500.0)
        req = {"contract_revision": 4, "workflow_revision": 1, "radiation_token": self.radiation(wavelengths, direct),
               "max_iterations": 200, "tolerance": 1e-4, "environment_fingerprint": fingerprint([owner]),
               "owners": [owner]}
        return engine._execute_turbid_static_physiology_embree(self.scene, self.domain, req)["state_token"]


@pytest.fixture(scope="module")
def thermal_canopy():
    c = ThermalCanopy()
    return c, c.physiology()


def test_kirchhoff_a_canopy_carrying_a_field_at_the_grounds_temperature_looks_like_a_black_body(thermal_canopy):
    # Black leaves and ground: every path ends at its first leaf or at the
    # ground, so with the field at the ground's temperature every pixel is
    # B(T) whatever the material's own temperature says.
    c, state = thermal_canopy
    engine._build_turbid_thermal_source_embree(c.scene, state, F(WAVELENGTHS), F([1.0]), BIG)
    image = engine.simulate_cpu(c.scene, 4)["payload"].astype(np.float64)
    expected = np.array([planck(w, T_FIELD) for w in WAVELENGTHS])
    assert image.shape[-1] == len(WAVELENGTHS)
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-5)

    # Without the field the leaves emit at their material's temperature.
    stale = ThermalCanopy(budget=64)
    material = engine.simulate_cpu(stale.scene, 4)["payload"].astype(np.float64)
    assert np.all(material < expected)


def test_a_thermal_field_is_emissivity_times_planck_in_every_populated_bin(thermal_canopy):
    c, state = thermal_canopy
    e = F([0.9, 0.95, 0.97])
    result = engine._build_turbid_thermal_source_embree(c.scene, state, F(WAVELENGTHS), e, BIG)
    assert list(result) == RESULT_KEYS + ["state_token", "wavelengths", "emissivity"]
    assert (result["workflow"], result["executor"]) == ("turbid_thermal_source", "embree.cpp.turbid_thermal_source")
    assert result["state_token"] is state
    d = debug(c.scene, result)
    assert d["spectral_source_resident"] and d["spectral_band_count"] == 3
    front = d["spectral_source_front"].reshape(d["cell_count"], 32, 3)
    populated = front[:, :, 0] > 0
    expected = e * F([planck(w, T_FIELD) for w in WAVELENGTHS])
    np.testing.assert_allclose(front[populated], np.broadcast_to(expected, front[populated].shape), rtol=2e-7)
    assert np.all(front[~populated] == 0)
    np.testing.assert_array_equal(d["spectral_source_back"], d["spectral_source_front"])
    # Each attachment raises the revision, so every call returns a higher one.
    again = engine._build_turbid_thermal_source_embree(c.scene, state, F(WAVELENGTHS), e, BIG)
    assert (again["field_id"], again["field_revision"]) == (result["field_id"], result["field_revision"] + 1)
    with pytest.raises(ValueError, match=STALE):
        debug(c.scene, result)


@pytest.mark.parametrize("stage", ["thermal_source_packaging", "sif_source_packaging", "field_table_replace"])
def test_an_injected_source_failure_leaves_the_fields_and_lookups_as_they_were(stage):
    c = ThermalCanopy(budget=64)
    state = c.physiology()
    token = build_field(c.scene, state)
    before = (residency(c.scene), lookup_answer_in(c.scene, token))
    calls = {
        "thermal_source_packaging": lambda: engine._build_turbid_thermal_source_embree(
            c.scene, state, F(WAVELENGTHS), F([1.0]), BIG),
        "sif_source_packaging": lambda: sif(c.scene, state, excitation=(550.0,), first=np.ones((2, 1)),
                                            second=np.ones((2, 1))),
        "field_table_replace": lambda: engine._build_turbid_thermal_source_embree(
            c.scene, state, F(WAVELENGTHS), F([1.0]), BIG),
    }
    engine._set_turbid_commit_failure_embree(c.scene, stage)
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: " + stage + "$"):
        calls[stage]()
    assert (residency(c.scene), lookup_answer_in(c.scene, token)) == before
    assert calls[stage]()["field_revision"] >= 2


def lookup_answer_in(scene, token):
    r = lookup(scene, token, [[1.0, 2.0, 0.5]], SIDE)
    return r["values"].tolist(), r["matched_depth"].tolist(), r["fallback_depth"].tolist()


def test_fluorescence_sources_need_their_excitation_bands_and_follow_the_yield(thermal_canopy):
    c, _ = thermal_canopy
    state = c.physiology(wavelengths=(450.0, 650.0))
    with pytest.raises(ValueError, match="Turbid SIF source requires matching resident radiation bands"):
        sif(c.scene, state, excitation=(450.0, 550.0, 650.0), first=np.ones((2, 3)), second=np.ones((2, 3)))
    # In the dark no excitation reaches a leaf: no fluorescence, whatever the yield.
    for override in (-1.0, 0.5):
        result = sif(c.scene, state, override=override)
        assert list(result) == RESULT_KEYS + ["state_token", "emission_wavelengths", "excitation_wavelengths",
                                              "static_yield_override"]
        assert (result["workflow"], result["executor"]) == ("turbid_sif_source", "embree.cpp.turbid_sif_source")
        assert result["static_yield_override"] == override
        d = debug(c.scene, result)
        assert d["spectral_band_count"] == 2 and d["spectral_source_resident"]
        assert not d["spectral_source_front"].any() and not d["spectral_source_back"].any()


def test_a_fluorescence_image_shows_the_field_band_by_band_and_in_proportion_to_the_yield():
    # Black leaves over a black ground without light: a sample is the field's
    # fluorescence at the first leaf it meets, or 0 at the ground. The state
    # was lit by a zenith sun in the excitation bands.
    c = ThermalCanopy(sif=True)
    state = c.physiology(wavelengths=EXCITATION, direct=500.0)
    # Rows in proportion 1 : 2 and one matrix for both faces: at every leaf,
    # front or back, the second band emits twice the first.
    m = np.array([[1.0, 0.5], [2.0, 1.0]], F) * F(1e-3)
    images = {}
    for override in (0.5, 1.0):
        field = sif(c.scene, state, emission=SIF_EMISSION, excitation=EXCITATION, first=m, second=m,
                    override=override)
        images[override] = engine.simulate_cpu(c.scene, 4)["payload"].astype(np.float64)
    full = images[1.0]
    assert full.shape[-1] == 2 and full[..., 0].mean() > 0
    np.testing.assert_allclose(full[..., 1], 2 * full[..., 0], rtol=1e-6)
    # Fluorescence is in proportion to its yield.
    np.testing.assert_allclose(images[0.5], 0.5 * full, rtol=1e-6)
    front = debug(c.scene, field)["spectral_source_front"].reshape(-1, 32, 2)
    assert full[..., 0].max() <= front[..., 0].max() * (1 + 1e-6)

    # Without a field the leaves show their own (here: no) fluorescence.
    assert not engine.simulate_cpu(ThermalCanopy(budget=64, sif=True).scene, 4)["payload"].any()
