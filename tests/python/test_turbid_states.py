"""Turbid states of a CPU scene: build from values, tokens, residency,
all-or-nothing commits, per-owner aggregation and the weighted reduction."""

import numpy as np
import pytest

engine = pytest.importorskip("_engine_cpu")

from test_turbid_domains import config, two_owner_request  # noqa: E402

FIELDS = [
    "absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top", "absorbed_lw_bottom",
    "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat", "emitted_longwave", "apar_total",
]
TOKEN_KEYS = [
    "state_id", "domain_id", "stage", "workflow_revision", "domain_revision", "geometry_revision",
    "transport_revision", "property_revision", "illumination_revision", "microclimate_revision", "sampling_revision",
    "state_revision", "scientific_fingerprint",
]
RESULT_KEYS = TOKEN_KEYS + ["backend", "workflow", "executor", "native"]
STALE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."
STALE_DOMAIN = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."
BUDGET = 16  # samples per owner


def domain(scene, req=None):
    return engine._build_turbid_domain_embree(scene, req or two_owner_request(), config(budget=BUDGET))["domain_id"]


def values(n, offset=0.0, p_sun=0.25):
    """Distinct finite values per field, side and sample."""
    i = np.arange(n, dtype=np.float32)
    return {
        "p_sun": np.full(n, p_sun, dtype=np.float32),
        "sunlit": {**{f: offset + k + 0.5 * i for k, f in enumerate(FIELDS)}, "converged": np.ones(n, np.uint8)},
        "shaded": {**{f: offset - k + 0.25 * i for k, f in enumerate(FIELDS)}, "converged": np.ones(n, np.uint8)},
    }


def build(scene, domain_id, vals):
    return engine._build_turbid_state_embree(scene, domain_id, vals)


def residency(scene):
    return engine._debug_turbid_state_residency_embree(scene)


def validate(scene, token):
    return engine._validate_turbid_state_token_embree(scene, token)


def aggregate(scene, token, fields, diagnostics="components", ids=None):
    return engine._aggregate_turbid_state_embree(scene, token, fields, diagnostics, ids)


@pytest.fixture
def scene_with_state():
    scene = engine.EmbreeSceneManager()
    domain_id = domain(scene)
    token = build(scene, domain_id, values(2 * BUDGET))
    return scene, domain_id, token


# --- build, tokens and residency -------------------------------------------------


def test_building_validating_and_rebuilding_a_state():
    scene = engine.EmbreeSceneManager()
    empty = residency(scene)
    assert empty["states"] == [] and empty["state_field_catalog_resource_count"] == 0
    assert list(empty) == ["states", "allocation_count", "upload_count", "free_count", "generation_count",
                           "commit_count", "aggregate_download_count", "sample_download_count",
                           "device_reduction_count", "state_field_catalog_snapshot_hash",
                           "state_field_catalog_resource_count"]
    # An empty catalog's identity is its seed, the letters TURBIDSF.
    assert empty["state_field_catalog_snapshot_hash"] == int.from_bytes(b"TURBIDSF", "big")

    domain_id = domain(scene)
    revisions = engine._turbid_domain_revisions_embree(scene, domain_id)
    first = build(scene, domain_id, values(2 * BUDGET))
    assert list(first) == RESULT_KEYS
    assert (first["stage"], first["workflow_revision"], first["state_revision"], first["scientific_fingerprint"]) == (
        "generic", 1, 1, 0)
    assert (first["backend"], first["workflow"], first["executor"], first["native"]) == (
        "embree", "turbid_state_residency", "embree.cpp.turbid_state", True)
    for key in ("domain_id", "domain_revision", "geometry_revision", "transport_revision", "property_revision",
                "illumination_revision", "microclimate_revision", "sampling_revision"):
        assert first[key] == revisions[key]

    checked = validate(scene, first)
    assert list(checked) == RESULT_KEYS
    assert {k: checked[k] for k in TOKEN_KEYS} == {k: first[k] for k in TOKEN_KEYS}
    assert (checked["workflow"], checked["executor"]) == ("turbid_state_validation",
                                                          "embree.cpp.turbid_state_validation")

    r = residency(scene)
    assert r["states"] == [{"state_id": first["state_id"], "domain_id": domain_id, "state_revision": 1,
                            "buffer_generation_id": 1}]
    assert (r["generation_count"], r["commit_count"]) == (1, 1)
    assert r["state_field_catalog_resource_count"] == 30  # a generic state publishes 15 fields, two sides each
    assert r["allocation_count"] == r["upload_count"] == r["free_count"] == r["device_reduction_count"] == 0

    # The same values: the same token, one more commit, no new generation.
    assert build(scene, domain_id, values(2 * BUDGET)) == first
    r = residency(scene)
    assert (r["generation_count"], r["commit_count"]) == (1, 2)

    # One changed value: same id, next revision; the old token is stale.
    changed = values(2 * BUDGET)
    changed["shaded"]["gs"][3] = np.nextafter(changed["shaded"]["gs"][3], np.float32(1e9))
    second = build(scene, domain_id, changed)
    assert (second["state_id"], second["state_revision"]) == (first["state_id"], 2)
    with pytest.raises(ValueError, match=STALE):
        validate(scene, first)
    r = residency(scene)
    assert r["states"] == [{"state_id": first["state_id"], "domain_id": domain_id, "state_revision": 2,
                            "buffer_generation_id": 2}]
    assert (r["generation_count"], r["commit_count"]) == (2, 3)

    # A state of another domain is listed in ascending id order.
    other = build(scene, domain(scene, two_owner_request(key=12, first_id=5)), values(2 * BUDGET))
    assert [s["state_id"] for s in residency(scene)["states"]] == sorted([first["state_id"], other["state_id"]])
    # A state belongs to its scene.
    with pytest.raises(ValueError, match=STALE):
        validate(engine.EmbreeSceneManager(), second)


def test_a_token_of_another_revision_stage_or_fingerprint_is_refused(scene_with_state):
    scene, domain_id, token = scene_with_state
    for key, value in [("state_revision", 2), ("domain_revision", 2), ("sampling_revision", 9),
                       ("stage", "energy_balance"), ("scientific_fingerprint", 7), ("workflow_revision", 3),
                       ("domain_id", domain_id + 1000), ("state_id", token["state_id"] + 1000)]:
        with pytest.raises(ValueError, match=STALE):
            validate(scene, {**token, key: value})
        with pytest.raises(ValueError, match=STALE):
            aggregate(scene, {**token, key: value}, ["apar"])

    # A rebuilt domain with a new revision takes its states with it.
    req = two_owner_request()
    req["illumination_revision"] = 2
    engine._build_turbid_domain_embree(scene, req, config(budget=BUDGET))
    assert residency(scene)["states"] == []
    assert residency(scene)["state_field_catalog_resource_count"] == 0
    with pytest.raises(ValueError, match=STALE):
        validate(scene, token)
    rebuilt = build(scene, domain_id, values(2 * BUDGET))
    assert rebuilt["illumination_revision"] == 2 and rebuilt["state_id"] != token["state_id"]


TOKEN_CASES = [
    # (change, exception, message)
    (lambda t: t.pop("scientific_fingerprint"), None, None),
    (lambda t: (t.pop("scientific_fingerprint"), t.update(stage="static_physiology")), ValueError,
     "static-physiology state token scientific fingerprint is zero"),
    (lambda t: t.update(stage="Radiation"), ValueError, "reserved Turbid workflow stage"),
    (lambda t: t.update(stage="reserved"), ValueError, "reserved Turbid workflow stage"),
    (lambda t: t.pop("workflow_revision"), KeyError, "workflow_revision"),
    (lambda t: t.update(workflow_revision=0), ValueError, "workflow revision must be non-zero"),
    (lambda t: t.update(state_revision=0, domain_revision=0), ValueError, "domain revision must be non-zero"),
    (lambda t: t.update(state_id=0), ValueError, "state token id must be non-zero"),
    (lambda t: t.update(state_id=-1), RuntimeError, "Unable to cast"),
    (lambda t: t.update(domain_id=1.0), RuntimeError, "Unable to cast"),
    (lambda t: t.update(stage=1), RuntimeError, "Unable to cast"),
]


@pytest.mark.parametrize("change,exception,message", TOKEN_CASES)
def test_token_dicts_are_read_key_by_key(scene_with_state, change, exception, message):
    scene, _, token = scene_with_state
    presented = dict(token)
    change(presented)
    if exception is None:
        assert validate(scene, presented)["state_id"] == token["state_id"]
    else:
        with pytest.raises(exception, match=message):
            validate(scene, presented)


def _without(d, key):
    return {k: v for k, v in d.items() if k != key}


def _with_side(vals, side, **changes):
    out = dict(vals)
    out[side] = {**vals[side], **changes}
    return out


N = 2 * BUDGET
BAD_VALUES = [
    (_without(values(N), "shaded"), ValueError, "Turbid state requires p_sun, sunlit, and shaded SoA values"),
    ({**values(N), "sunlit": _without(values(N)["sunlit"], "apar_total")}, ValueError,
     "sunlit Turbid state is missing apar_total"),
    ({**values(N), "shaded": _without(values(N)["shaded"], "latent_heat")}, ValueError,
     "shaded Turbid state is missing latent_heat"),
    ({**values(N), "shaded": _without(values(N)["shaded"], "converged")}, ValueError,
     "shaded Turbid state is missing converged"),
    ({**values(N), "p_sun": np.full((N, 1), 0.5)}, ValueError, "p_sun must be a one-dimensional sample array"),
    ({**values(N), "p_sun": np.full(N - 1, 0.5)}, ValueError, "p_sun must be a one-dimensional sample array"),
    ({**values(N), "p_sun": "half"}, ValueError, "p_sun must be a one-dimensional sample array"),
    (_with_side(values(N), "sunlit", apar=np.ones(N + 1)), ValueError,
     "sunlit.apar must be a one-dimensional sample array"),
    (_with_side(values(N), "shaded", converged=np.ones((N, 1))), ValueError,
     "shaded.converged must be a sample array"),
    (_with_side(values(N), "sunlit", converged=np.r_[np.zeros(N - 1), 2]), ValueError,
     "Turbid convergence flag must be zero or one"),
    (_with_side(values(N), "sunlit", gs=np.r_[np.ones(N - 1), np.nan]), ValueError,
     "non-finite Turbid state field: gs"),
    (_with_side(values(N), "shaded", temperature=np.r_[np.inf, np.ones(N - 1)]), ValueError,
     "non-finite Turbid state field: temperature"),
    ({**values(N), "p_sun": np.r_[np.full(N - 1, 0.5), np.nan]}, ValueError, r"p_sun must be within \[0, 1\]"),
    ({**values(N), "p_sun": np.r_[np.full(N - 1, 0.5), 1.0000001]}, ValueError, r"p_sun must be within \[0, 1\]"),
    ({**values(N), "sunlit": 5}, TypeError, "not iterable"),
]


@pytest.mark.parametrize("vals,exception,message", BAD_VALUES)
def test_malformed_values_are_refused_before_anything_is_committed(scene_with_state, vals, exception, message):
    scene, domain_id, token = scene_with_state
    before = residency(scene)
    with pytest.raises(exception, match=message):
        build(scene, domain_id, vals)
    assert residency(scene) == before
    assert validate(scene, token)["state_revision"] == token["state_revision"]


def test_values_convert_from_lists_booleans_and_mappings(scene_with_state):
    scene, domain_id, token = scene_with_state
    vals = values(N)
    vals["p_sun"] = [0.25] * N  # a list of numbers
    vals["sunlit"]["converged"] = np.ones(N, dtype=bool)
    vals["shaded"] = list(vals["shaded"].items())  # converted with dict()
    vals["ignored"] = object()
    assert build(scene, domain_id, vals) == token
    p = values(N)
    p["p_sun"][:2] = [-0.0, 1.0]
    assert build(scene, domain_id, p)["state_revision"] == 2


def test_an_unknown_domain_is_refused_before_the_values_are_read(scene_with_state):
    scene, domain_id, _ = scene_with_state
    for bad in (0, domain_id + 1000, 2**64 - 1):
        with pytest.raises(ValueError, match=STALE_DOMAIN):
            build(scene, bad, {})


# --- all-or-nothing commits ----------------------------------------------------------


def arm(scene, label):
    engine._set_turbid_commit_failure_embree(scene, label)


def everything(scene, token):
    return residency(scene), validate(scene, token), aggregate(scene, token, FIELDS)["groups"]


@pytest.mark.parametrize("label", ["state_packaging", "derived_prune_stage"])
def test_each_state_commit_step_fails_without_a_trace(scene_with_state, label):
    scene, domain_id, token = scene_with_state
    before = everything(scene, token)
    arm(scene, label)
    with pytest.raises(RuntimeError, match=f"^Injected Embree Turbid commit failure: {label}$"):
        build(scene, domain_id, values(N, offset=1.0))
    # The aggregation of `everything` counts one download; nothing else moved.
    after = everything(scene, token)
    before[0]["aggregate_download_count"] += 1
    assert after == before
    # The label fired once.
    assert build(scene, domain_id, values(N, offset=1.0))["state_revision"] == 2


def test_reused_values_still_pass_the_packaging_check(scene_with_state):
    scene, domain_id, token = scene_with_state
    before = residency(scene)
    arm(scene, "state_packaging")
    with pytest.raises(RuntimeError, match="state_packaging"):
        build(scene, domain_id, values(N))
    assert residency(scene) == before
    assert build(scene, domain_id, values(N)) == token


@pytest.mark.parametrize("label", ["derived_prune_stage", "table_stage", "table_replace", "removal"])
def test_a_failed_domain_commit_keeps_the_states_it_would_prune(scene_with_state, label):
    scene, _, token = scene_with_state
    before = everything(scene, token)
    req = two_owner_request()
    req["geometry_revision"] = 3
    arm(scene, label)
    with pytest.raises(RuntimeError, match=label):
        engine._build_turbid_domain_embree(scene, req, config(budget=BUDGET))
    before[0]["aggregate_download_count"] += 1
    assert everything(scene, token) == before


def test_labels_of_device_commits_never_fire_on_the_cpu(scene_with_state):
    scene, domain_id, _ = scene_with_state
    arm(scene, "state_allocation:1")
    assert build(scene, domain_id, values(N, offset=2.0))["state_revision"] == 2
    assert build(scene, domain_id, values(N, offset=3.0))["state_revision"] == 3


# --- aggregation ---------------------------------------------------------------------


def reference_moments(w, p, s, h):
    """Leaf-area weighted moments of one owner, computed here in float64."""
    w, p, s, h = (np.asarray(x, dtype=np.float64) for x in (w, p, s, h))
    l = w / w.sum()
    P = np.sum(l * p)
    mean = np.sum((s * p + h * (1 - p)) * l)
    second = np.sum((s * s * p + h * h * (1 - p)) * l)
    return {"mean": mean, "sunlit_mean": np.sum(p * l * s) / P if P > 0 else 0.0,
            "shaded_mean": np.sum(l * (1 - p) * h) / (1 - P) if P < 1 else 0.0,
            "second_moment": second, "variance": max(second - mean * mean, 0.0)}


def test_owner_groups_carry_leaf_area_weighted_moments():
    scene = engine.EmbreeSceneManager()
    domain_id = domain(scene)
    pool = engine._debug_turbid_domain_samples_embree(scene, domain_id)
    rng = np.random.default_rng(3)
    vals = values(N)
    vals["p_sun"] = rng.uniform(0, 1, N).astype(np.float32)
    for side in ("sunlit", "shaded"):
        for f in FIELDS:
            vals[side][f] = rng.normal(20, 5, N).astype(np.float32)
    vals["shaded"]["converged"][[0, 1, BUDGET + 2]] = 0
    vals["sunlit"]["converged"][[1, 5]] = 0
    token = build(scene, domain_id, vals)

    result = aggregate(scene, token, ["temperature", "apar"])
    assert list(result) == ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native"]
    assert (result["diagnostics"], result["backend"], result["workflow"], result["executor"], result["native"]) == (
        "components", "embree", "turbid_state_aggregation", "embree.cpp.turbid_state_reduction", True)
    groups = result["groups"]
    offsets = pool["owner_offsets"]
    assert len(groups) == 2
    for o, group in enumerate(groups):
        lo, hi = int(offsets[o]), int(offsets[o + 1])
        w = pool["weight"][lo:hi]
        assert (group["instance_id"], group["model_id"]) == (int(pool["instance_id"][lo]), int(pool["model_id"][lo]))
        assert group["leaf_area"] == pytest.approx(float(w.astype(np.float64).sum()), rel=1e-12)
        assert group["support"] == hi - lo
        ok = (vals["sunlit"]["converged"][lo:hi] != 0) & (vals["shaded"]["converged"][lo:hi] != 0)
        assert group["converged"] == int(ok.sum())
        p = vals["p_sun"][lo:hi]
        assert group["p_sun"] == pytest.approx(float(np.sum(w / w.sum() * p.astype(np.float64))), rel=1e-12)
        assert list(group) == ["instance_id", "model_id", "leaf_area", "support", "converged", "p_sun", "fields"]
        assert list(group["fields"]) == ["temperature", "apar"]
        for f in ("temperature", "apar"):
            want = reference_moments(w, p, vals["sunlit"][f][lo:hi], vals["shaded"][f][lo:hi])
            got = group["fields"][f]
            assert list(got) == ["mean", "sunlit_mean", "shaded_mean", "second_moment", "variance"]
            for k in want:
                assert got[k] == pytest.approx(want[k], rel=1e-9)
    assert groups[0]["converged"] == BUDGET - 3 and groups[1]["converged"] == BUDGET - 1
    assert residency(scene)["aggregate_download_count"] == 1


def test_moments_of_pure_sides_and_equal_sides():
    scene = engine.EmbreeSceneManager()
    domain_id = domain(scene)
    vals = values(N, p_sun=0.5)
    vals["sunlit"]["temperature"] = np.full(N, 2, np.float32)
    vals["shaded"]["temperature"] = np.full(N, 4, np.float32)
    # Each sample: half at 2, half at 4.
    moments = aggregate(scene, build(scene, domain_id, vals), ["temperature"])["groups"][0]["fields"]["temperature"]
    assert moments == {"mean": 3.0, "sunlit_mean": 2.0, "shaded_mean": 4.0, "second_moment": 10.0, "variance": 1.0}

    # All shade: no sunlit leaf area, the sunlit mean stays 0.
    vals["p_sun"] = np.zeros(N, np.float32)
    group = aggregate(scene, build(scene, domain_id, vals), ["temperature"])["groups"][1]
    assert group["p_sun"] == 0.0
    assert group["fields"]["temperature"]["sunlit_mean"] == 0.0
    assert group["fields"]["temperature"]["shaded_mean"] == 4.0
    # All sun.
    vals["p_sun"] = np.ones(N, np.float32)
    group = aggregate(scene, build(scene, domain_id, vals), ["temperature"])["groups"][0]
    assert group["fields"]["temperature"]["shaded_mean"] == 0.0
    assert group["fields"]["temperature"]["sunlit_mean"] == 2.0

    # Equal sides: the weighted mean and variance of the values, never negative.
    x = (np.arange(N, dtype=np.float32) * np.float32(0.37)) % 1 + 1e3
    vals["sunlit"]["gs"] = x
    vals["shaded"]["gs"] = x
    vals["p_sun"] = np.linspace(0, 1, N).astype(np.float32)
    for o, group in enumerate(aggregate(scene, build(scene, domain_id, vals), ["gs"])["groups"]):
        part = x[o * BUDGET:(o + 1) * BUDGET].astype(np.float64)
        gs = group["fields"]["gs"]
        assert gs["mean"] == pytest.approx(part.mean(), rel=1e-12)
        assert gs["variance"] >= 0.0
        assert gs["variance"] == pytest.approx(part.var(), rel=1e-6, abs=1e-6)


AGGREGATION_ERRORS = [
    (dict(diagnostics="Components"), ValueError, "Turbid diagnostics must be 'components' or 'samples'"),
    (dict(diagnostics="sample"), ValueError, "Turbid diagnostics must be 'components' or 'samples'"),
    (dict(diagnostics="samples"), ValueError, "sample diagnostics require explicit requested sample IDs"),
    (dict(ids=[1]), ValueError, "requested sample IDs require diagnostics='samples'"),
    (dict(fields=[]), ValueError, "Turbid aggregation fields cannot be empty"),
    (dict(fields=["apar", "apar"]), ValueError, "duplicate Turbid aggregation field"),
    (dict(fields=["APAR"]), ValueError, "unknown Turbid state field: APAR"),
    (dict(fields=[3]), RuntimeError, "Unable to cast"),
    (dict(diagnostics="samples", ids=[12345]), ValueError, "requested Turbid diagnostic sample ID is not resident"),
    (dict(diagnostics="samples", ids=7), TypeError, "not an instance of 'sequence'"),
]


@pytest.mark.parametrize("args,exception,message", AGGREGATION_ERRORS)
def test_aggregation_arguments_are_checked_and_failures_count_nothing(scene_with_state, args, exception, message):
    scene, _, token = scene_with_state
    before = residency(scene)
    call = {"fields": ["apar"], "diagnostics": "components", "ids": None, **args}
    with pytest.raises(exception, match=message):
        aggregate(scene, token, call["fields"], call["diagnostics"], call["ids"])
    assert residency(scene) == before


def test_sample_diagnostics_return_the_requested_rows(scene_with_state):
    scene, domain_id, token = scene_with_state
    pool = engine._debug_turbid_domain_samples_embree(scene, domain_id)
    ids = [int(pool["sample_id"][5]), int(pool["sample_id"][BUDGET + 1]), int(pool["sample_id"][5])]
    result = aggregate(scene, token, ["an", "apar_total"], "samples", ids)
    assert result["state_token"] is not None and result["state_token"] == token
    samples = result["samples"]
    assert list(samples) == ["sample_id", "p_sun", "an", "apar_total"]
    assert samples["sample_id"].dtype == np.uint64 and samples["sample_id"].tolist() == ids
    vals = values(N)
    rows = [5, BUDGET + 1, 5]
    assert samples["p_sun"].dtype == np.float32
    for f in ("an", "apar_total"):
        assert samples[f]["sunlit"].tolist() == vals["sunlit"][f][rows].tolist()
        assert samples[f]["shaded"].tolist() == vals["shaded"][f][rows].tolist()
    empty = aggregate(scene, token, ["an"], "samples", [])["samples"]
    assert empty["sample_id"].shape == (0,) and empty["an"]["sunlit"].shape == (0,)
    r = residency(scene)
    assert (r["sample_download_count"], r["aggregate_download_count"]) == (2, 0)
    # The token dict given is returned as it is.
    assert aggregate(scene, token, ["an"])["state_token"] is token


# --- weighted reduction ----------------------------------------------------------------


@pytest.mark.parametrize("v,w,mean,second,variance", [
    ([1, 2, 3], [1, 1, 2], 2.25, 5.75, 0.6875),
    ([1, 3], [1, 1], 2.0, 5.0, 1.0),
    ([7.5], [0.1], 7.5, 56.25, 0.0),
])
def test_weighted_reduction_moments(v, w, mean, second, variance):
    d = engine._test_turbid_weighted_reduction_embree(engine.EmbreeSceneManager(), v, w)
    assert list(d) == ["mean", "sunlit_mean", "shaded_mean", "second_moment", "variance", "backend", "workflow",
                       "executor", "native"]
    assert d["mean"] == d["sunlit_mean"] == d["shaded_mean"] == pytest.approx(mean, rel=1e-15)
    assert d["second_moment"] == pytest.approx(second, rel=1e-15)
    assert d["variance"] == pytest.approx(variance, abs=1e-14)
    assert (d["backend"], d["workflow"], d["executor"], d["native"]) == (
        "embree", "turbid_state_weighted_reduction_test", "embree.cpp.turbid_state_weighted_test", True)


@pytest.mark.parametrize("v,w,message", [
    ([1, 2], [1], "weighted Turbid reduction requires equally-sized values/weights"),
    ([], [], "weighted Turbid reduction requires equally-sized values/weights"),
    ([1, 2], [1, 0], "weighted Turbid reduction input must be finite and positive"),
    ([1, 2], [1, -1], "weighted Turbid reduction input must be finite and positive"),
    ([1, float("nan")], [1, 1], "weighted Turbid reduction input must be finite and positive"),
    ([1, 2], [1, float("inf")], "weighted Turbid reduction input must be finite and positive"),
])
def test_weighted_reduction_refusals(v, w, message):
    with pytest.raises(ValueError, match=message):
        engine._test_turbid_weighted_reduction_embree(engine.EmbreeSceneManager(), v, w)
