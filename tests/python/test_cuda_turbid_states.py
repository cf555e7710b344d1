"""Turbid states of a CUDA scene: the CPU module's state functions over
device-resident values, reduced per owner on the device; commits that fail at
any labelled step or device call leave the scene as it was and free what
they allocated; a domain rebuild drops the state and its buffers."""
import numpy as np
import pytest

cu = pytest.importorskip("_engine_cuda")
cpu = pytest.importorskip("_engine_cpu")

from optix_platform import SAMPLING_PTX, context, fresh_platform  # noqa: F401,E402 (fixtures)
from test_turbid_domains import config, two_owner_request  # noqa: E402
from test_turbid_states import BUDGET, FIELDS, STALE, values  # noqa: E402

N = 2 * BUDGET


def varied(n, seed=3):
    """Values that differ per sample, side and field, sunlit fractions over
    [0, 1] with both ends, and some sides not converged."""
    rng = np.random.default_rng(seed)
    v = values(n)
    v["p_sun"] = rng.choice(np.float32([0, 0.2, 0.5, 0.9, 1]), n).astype(np.float32)
    for side in ("sunlit", "shaded"):
        for f in FIELDS:
            v[side][f] = rng.normal(290, 30, n).astype(np.float32)
        v[side]["converged"] = (rng.random(n) < 0.7).astype(np.uint8)
    return v


def state_functions(module, suffix):
    names = list(vars(module))
    first, last = names.index("_build_turbid_state" + suffix), names.index("_test_turbid_weighted_reduction" + suffix)
    return [n[: -len(suffix)] for n in names[first: last + 1]]


def test_the_functions_are_the_cpu_modules_in_its_order():
    assert state_functions(cu, "_optix") == state_functions(cpu, "_embree")
    names = list(vars(cu))
    assert names.index("_debug_turbid_scene_relations_optix") < names.index("_build_turbid_state_optix")
    # The Turbid stage functions too, each where the CPU module has its twin
    # among the functions both modules have (the CUDA module registers its
    # water-column check after its classes).
    stages = ["_execute_turbid_energy_balance", "_execute_turbid_radiation_field", "_execute_turbid_static_physiology"]
    late = {"_debug_homogeneous_water_lidar"}
    # The joint functions come in each module's own order.
    own_order = {"_debug_joint_thermo_physiology", "_debug_joint_thermal_publication",
                 "_fail_next_joint_result_validation", "_execute_joint_thermo_physiology"}
    twins = [n[: -len("_optix")] for n in names if n.endswith("_optix")]
    shared = [n for n in twins if hasattr(cpu, n + "_embree") and n not in late | own_order]
    host = [n[: -len("_embree")] for n in vars(cpu) if n.endswith("_embree") and n[: -len("_embree")] in set(shared)]
    assert shared == host
    assert shared[shared.index(stages[0]):][:3] == stages
    # The six field functions, together and in the CPU module's order.
    fields = ["_build_turbid_field", "_lookup_turbid_field", "_debug_turbid_field", "_debug_turbid_field_residency",
              "_build_turbid_thermal_source", "_build_turbid_sif_source"]
    assert shared[shared.index(fields[0]):][:6] == fields


def build_domain(context, scene, req=None):
    return cu._build_turbid_domain_optix(context, scene, SAMPLING_PTX, req or two_owner_request(),
                                         config(budget=BUDGET))["domain_id"]


def without(d, keys=("backend", "executor")):
    return {k: v for k, v in d.items() if k not in keys}


def test_states_and_their_aggregation_are_the_cpus(context):
    host_scene, scene = cpu.EmbreeSceneManager(), cu.SceneManager(context)
    host_domain = cpu._build_turbid_domain_embree(host_scene, two_owner_request(), config(budget=BUDGET))["domain_id"]
    domain = build_domain(context, scene)
    v = varied(N)
    host_token = cpu._build_turbid_state_embree(host_scene, host_domain, v)
    token = cu._build_turbid_state_optix(scene, domain, v)
    assert list(token) == list(host_token)
    own = ("backend", "executor", "domain_id", "state_id")  # ids are each module's own
    assert without(token, own) == without(host_token, own)
    assert (token["backend"], token["executor"]) == ("optix", "optix.cuda.turbid_state")

    fields = ["temperature", "an", "apar_total", "absorbed_sw_top"]
    host = cpu._aggregate_turbid_state_embree(host_scene, host_token, fields, "components", None)
    device = cu._aggregate_turbid_state_optix(scene, token, fields, "components", None)
    assert list(device) == list(host)
    assert (device["backend"], device["executor"]) == ("optix", "optix.cuda.turbid_state_reduction")
    assert len(device["groups"]) == 2
    for g, h in zip(device["groups"], host["groups"]):
        assert list(g) == list(h)
        assert (g["instance_id"], g["model_id"], g["support"], g["converged"]) == \
            (h["instance_id"], h["model_id"], h["support"], h["converged"])
        assert g["leaf_area"] == pytest.approx(h["leaf_area"], rel=1e-5)
        assert g["p_sun"] == pytest.approx(h["p_sun"], rel=1e-5)
        assert list(g["fields"]) == fields
        for f in fields:
            for key, value in h["fields"][f].items():
                assert g["fields"][f][key] == pytest.approx(value, rel=1e-5, abs=1e-9), (f, key)

    # Sample downloads return the stored values; a foreign id is refused.
    ids = cu._debug_turbid_domain_samples_optix(scene, domain)["sample_id"][[5, 0, N - 1]]
    d = cu._aggregate_turbid_state_optix(scene, token, ["gs", "ci"], "samples", list(ids))["samples"]
    np.testing.assert_array_equal(d["sample_id"], ids)
    np.testing.assert_array_equal(d["p_sun"], v["p_sun"][[5, 0, N - 1]])
    for f in ("gs", "ci"):
        for side in ("sunlit", "shaded"):
            np.testing.assert_array_equal(d[f][side], v[side][f][[5, 0, N - 1]])
    with pytest.raises(ValueError, match="^requested Turbid diagnostic sample ID is not resident$"):
        cu._aggregate_turbid_state_optix(scene, token, ["gs"], "samples", [int(ids[0]) ^ (1 << 40)])

    r = cu._debug_turbid_state_residency_optix(scene)
    assert r["states"] == [{"state_id": token["state_id"], "domain_id": domain, "state_revision": 1,
                            "buffer_generation_id": 1}]
    assert (r["allocation_count"], r["upload_count"], r["free_count"], r["generation_count"], r["commit_count"],
            r["aggregate_download_count"], r["sample_download_count"], r["device_reduction_count"]) == (
        2, 2, 0, 1, 1, 1, 1, 3)
    host_r = cpu._debug_turbid_state_residency_embree(host_scene)
    assert r["state_field_catalog_resource_count"] == host_r["state_field_catalog_resource_count"]

    # New values: a new revision with new buffers, the old ones freed.
    token2 = cu._build_turbid_state_optix(scene, domain, varied(N, seed=4))
    assert token2["state_revision"] == 2
    r = cu._debug_turbid_state_residency_optix(scene)
    assert (r["allocation_count"], r["free_count"], r["generation_count"]) == (4, 2, 2)
    assert cu._test_platform_state_optix()["allocations"] == 4  # two of the domain, two of the state

    # A rebuild of the domain drops the state with its buffers.
    moved = two_owner_request(shift=5.0)
    build_domain(context, scene, moved)
    r = cu._debug_turbid_state_residency_optix(scene)
    assert r["states"] == [] and r["free_count"] == 4
    assert cu._test_platform_state_optix()["allocations"] == 2
    with pytest.raises(ValueError, match=STALE):
        cu._validate_turbid_state_token_optix(scene, token2)
    with pytest.raises(ValueError, match=STALE):
        cu._aggregate_turbid_state_optix(scene, token2, ["temperature"], "components", None)


def snapshot(scene, token):
    r = cu._debug_turbid_state_residency_optix(scene)
    return (r["states"], r["state_field_catalog_snapshot_hash"], cu._validate_turbid_state_token_optix(scene, token),
            cu._aggregate_turbid_state_optix(scene, token, ["temperature"], "samples",
                                             list(cu._debug_turbid_domain_samples_optix(
                                                 scene, token["domain_id"])["sample_id"]))["samples"]["temperature"]
            ["sunlit"].tobytes())


LABELS = [("state_packaging", 0, 0), ("derived_prune_stage", 0, 0), ("state_allocation:1", 0, 0),
          ("state_allocation:2", 1, 0), ("state_upload:1", 2, 0), ("state_upload:2", 2, 1),
          ("state_table_stage", 2, 2), ("state_table_replace", 2, 2), ("state_removal", 2, 2)]
DEVICE_CALLS = [("persistent Turbid state SoA alloc", 0, 0), ("persistent Turbid convergence alloc", 1, 0),
                ("persistent Turbid state SoA upload", 2, 0), ("persistent Turbid convergence upload", 2, 1)]


@pytest.mark.parametrize("label,allocated,uploaded", LABELS + DEVICE_CALLS)
def test_a_failed_state_commit_changes_nothing(context, label, allocated, uploaded):
    scene = cu.SceneManager(context)
    domain = build_domain(context, scene)
    token = cu._build_turbid_state_optix(scene, domain, values(N))
    before = snapshot(scene, token)
    c0 = cu._debug_turbid_state_residency_optix(scene)
    live = cu._test_platform_state_optix()["allocations"]
    if (label, allocated, uploaded) in DEVICE_CALLS:
        cu._fail_next_platform_call_optix(label)
        message = "^CUDA: " + label + " - "
    else:
        cu._set_turbid_commit_failure_optix(scene, label)
        message = "^Injected OptiX Turbid commit failure: " + label + "$"
    with pytest.raises(RuntimeError, match=message):
        cu._build_turbid_state_optix(scene, domain, values(N, offset=1.0))
    assert cu._test_platform_state_optix()["allocations"] == live
    c1 = cu._debug_turbid_state_residency_optix(scene)
    assert (c1["allocation_count"] - c0["allocation_count"], c1["upload_count"] - c0["upload_count"],
            c1["free_count"] - c0["free_count"]) == (allocated, uploaded, allocated)
    assert (c1["generation_count"], c1["commit_count"]) == (c0["generation_count"], c0["commit_count"])
    assert snapshot(scene, token) == before
    # It fired once.
    assert cu._build_turbid_state_optix(scene, domain, values(N, offset=1.0))["state_revision"] == 2


@pytest.mark.parametrize("label", ["derived_prune_stage", "allocation:2", "upload:1", "removal"])
def test_a_failed_domain_commit_keeps_the_state_and_its_buffers(context, label):
    scene = cu.SceneManager(context)
    domain = build_domain(context, scene)
    token = cu._build_turbid_state_optix(scene, domain, varied(N))
    before = snapshot(scene, token)
    cu._set_turbid_commit_failure_optix(scene, label)
    with pytest.raises(RuntimeError, match=label + "$"):
        build_domain(context, scene, two_owner_request(shift=4.0))
    assert snapshot(scene, token) == before
    assert cu._debug_turbid_state_residency_optix(scene)["free_count"] == 0


@pytest.mark.parametrize("v,w", [([1, 2, 3], [1, 1, 2]), ([0.1, 7.25, -3.5, 1e3], [0.3, 2.0, 0.01, 1.0])])
def test_the_weighted_reduction_is_the_cpus(context, v, w):
    host = cpu._test_turbid_weighted_reduction_embree(cpu.EmbreeSceneManager(), v, w)
    device = cu._test_turbid_weighted_reduction_optix(cu.SceneManager(context), v, w)
    assert list(device) == list(host)
    for key in ("mean", "sunlit_mean", "shaded_mean", "second_moment", "variance"):
        assert device[key] == pytest.approx(host[key], rel=1e-12, abs=1e-12), key
    assert (device["backend"], device["workflow"], device["executor"], device["native"]) == (
        "optix", "turbid_state_weighted_reduction_test", "optix.cuda.turbid_state_weighted_test", True)
    if v == [1, 2, 3]:
        assert (device["mean"], device["second_moment"], device["variance"]) == (2.25, 5.75, 0.6875)
    assert cu._test_platform_state_optix()["allocations"] == 0


@pytest.mark.parametrize("v,w,message", [
    ([1, 2, 3], [1, 2], "weighted Turbid reduction requires equally-sized values/weights"),
    ([1, 2], [1, 0], "weighted Turbid reduction input must be finite and positive"),
])
def test_weighted_reduction_inputs_are_checked(context, v, w, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        cu._test_turbid_weighted_reduction_optix(cu.SceneManager(context), v, w)
