"""Turbid domains of a CUDA scene: the CPU module's functions and lifecycle
over device-resident sample tables, sampled by the CUDA kernel; commits that
fail at any labelled stage or device call leave the scene as it was and free
what they allocated."""
import numpy as np
import pytest

cu = pytest.importorskip("_engine_cuda")
cpu = pytest.importorskip("_engine_cpu")

from optix_platform import SAMPLING_PTX, context, fresh_platform  # noqa: F401,E402 (fixtures)
from test_turbid_domains import LIFECYCLE_KEYS, STALE, config, two_owner_request  # noqa: E402

DEVICE_ONLY = {"domain_id", "backend", "executor", "residency"}


def domain_functions(module, suffix):
    names = list(vars(module))
    first, last = names.index("_preflight_turbid_sampling" + suffix), names.index("_debug_turbid_scene_relations" + suffix)
    return [n[: -len(suffix)] for n in names[first: last + 1]]


def test_the_functions_are_the_cpu_modules_in_its_order():
    assert domain_functions(cu, "_optix") == domain_functions(cpu, "_embree")
    names = list(vars(cu))
    assert names.index("_test_turbid_domain_id_exhaustion") + 1 == names.index("_preflight_turbid_sampling_optix")


# The functions that sample, which the GPU modules bind as
# (context, scene, artifact, ...).
SAMPLING = ("_build_turbid_domain", "_build_turbid_domains", "_extend_turbid_samples")


class Pair:
    """The same calls on a CPU and a CUDA scene; the CUDA sampling calls on the
    context with the sampling kernel."""

    def __init__(self, ctx):
        self.scenes = {"_embree": (cpu, cpu.EmbreeSceneManager()), "_optix": (cu, cu.SceneManager(ctx))}
        self.leading = {"_embree": (self.scenes["_embree"][1],),
                        "_optix": (ctx, self.scenes["_optix"][1], SAMPLING_PTX)}

    def __call__(self, function, *args):
        out = {}
        for suffix, (module, scene) in self.scenes.items():
            leading = self.leading[suffix] if function in SAMPLING else (scene,)
            out[suffix] = getattr(module, function + suffix)(*leading, *args)
        return out["_embree"], out["_optix"]

    def extend(self, host_id, device_id, cfg):
        """Domain ids are each module's own."""
        return (cpu._extend_turbid_samples_embree(*self.leading["_embree"], host_id, cfg),
                cu._extend_turbid_samples_optix(*self.leading["_optix"], device_id, cfg))


def assert_same_lifecycle(host, device):
    assert list(device) == LIFECYCLE_KEYS
    assert {k: v for k, v in host.items() if k not in DEVICE_ONLY} == \
        {k: v for k, v in device.items() if k not in DEVICE_ONLY}
    assert (device["backend"], device["executor"], device["residency"]) == (
        "optix", "optix.cuda.turbid_domain", "optix.cuda.device")


def assert_same_pool(pair, host_id, device_id):
    host = cpu._debug_turbid_domain_samples_embree(pair.scenes["_embree"][1], host_id)
    device = cu._debug_turbid_domain_samples_optix(pair.scenes["_optix"][1], device_id)
    assert list(device) == list(host)
    for key, value in host.items():
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(device[key], value, err_msg=key)
        else:
            assert device[key] == value, key
    return device


def counters(scene):
    return cu._debug_turbid_residency_optix(scene)["counters"]


def test_builds_and_extensions_are_the_cpus_over_resident_tables(context):
    pair = Pair(context)
    scene = pair.scenes["_optix"][1]
    host, device = pair("_build_turbid_domain", two_owner_request(key=5), config(budget=40))
    assert_same_lifecycle(host, device)
    first = assert_same_pool(pair, host["domain_id"], device["domain_id"])
    resident = cu._debug_turbid_residency_optix(scene)
    assert resident["domains"] == [{"domain_id": device["domain_id"], "resident_revision": 1, "buffer_generation_id": 1}]
    # Two allocations and two uploads per changed domain: samples and owner offsets.
    assert resident["counters"] == {"allocation_count": 2, "upload_count": 2, "free_count": 0, "generation_count": 1,
                                    "commit_count": 1}
    live = cu._test_platform_state_optix()
    assert live["allocations"] == 2 and live["bytes"] >= 96 * 80 + 8 * 3

    # The same budget again changes nothing resident.
    host, device = pair.extend(host["domain_id"], device["domain_id"], config(budget=40))
    assert_same_lifecycle(host, device)
    assert {k: v for k, v in counters(scene).items() if k != "commit_count"} == {
        "allocation_count": 2, "upload_count": 2, "free_count": 0, "generation_count": 1}

    # A larger budget: the old samples are a bit-exact prefix, the replaced
    # buffers are freed.
    host, device = pair.extend(host["domain_id"], device["domain_id"], config(budget=72))
    assert_same_lifecycle(host, device)
    more = assert_same_pool(pair, host["domain_id"], device["domain_id"])
    for owner in range(2):
        for key in ("sample_id", "position", "normal"):  # weights share the area anew
            assert more[key][72 * owner: 72 * owner + 40].tobytes() == first[key][40 * owner: 40 * owner + 40].tobytes()
    c = counters(scene)
    assert (c["allocation_count"], c["upload_count"], c["free_count"], c["generation_count"]) == (4, 4, 2, 2)
    assert cu._test_platform_state_optix()["allocations"] == 2

    # A second domain and a moved rebuild of the first.
    host2, device2 = pair("_build_turbid_domain", two_owner_request(key=6, shift=6.0), config(budget=16))
    assert_same_lifecycle(host2, device2)
    host, device = pair("_build_turbid_domain", two_owner_request(key=5, shift=2.0), config(budget=72))
    assert_same_lifecycle(host, device)
    assert_same_pool(pair, host["domain_id"], device["domain_id"])
    assert_same_pool(pair, host2["domain_id"], device2["domain_id"])
    assert [e["buffer_generation_id"] for e in cu._debug_turbid_residency_optix(scene)["domains"]] == [4, 3]
    assert cu._test_platform_state_optix()["allocations"] == 4
    with pytest.raises(ValueError, match=STALE):
        cu._extend_turbid_samples_optix(context, scene, SAMPLING_PTX, device["domain_id"] + 1000, config())


def snapshot(scene, ids):
    """What a failed call must leave as it was (the counters apart)."""
    state = {"domains": cu._debug_turbid_residency_optix(scene)["domains"],
             "relations": cu._debug_turbid_scene_relations_optix(scene), "revisions": {}}
    for domain_id in ids:
        try:
            state["revisions"][domain_id] = (cu._turbid_domain_revisions_optix(scene, domain_id),
                                             cu._debug_turbid_domain_samples_optix(scene, domain_id)["position"].tobytes())
        except ValueError as error:
            state["revisions"][domain_id] = str(error)
    return state


# Label, then the buffers the failed commit had allocated and uploaded.
LABELS = [("packaging", 0, 0), ("derived_prune_stage", 0, 0), ("allocation:1", 0, 0), ("allocation:2", 1, 0),
          ("upload:1", 2, 0), ("upload:2", 2, 1), ("table_stage", 2, 2), ("table_replace", 2, 2), ("removal", 2, 2)]


def commit_calls(context, scene, first_id, program=SAMPLING_PTX):
    sampling = (context, scene, program)
    return [
        lambda: cu._build_turbid_domain_optix(*sampling, two_owner_request(key=2, shift=6.0), config(budget=24)),
        lambda: cu._extend_turbid_samples_optix(*sampling, first_id, config(budget=48)),
        lambda: cu._build_turbid_domains_optix(
            *sampling, [{"request": two_owner_request(key=3, shift=9.0), "config": config(budget=24)}]),
    ]


def check_failed_commit(scene, ids, call, fail, message, allocated, uploaded):
    before, c0, live = snapshot(scene, ids), counters(scene), cu._test_platform_state_optix()["allocations"]
    fail()
    with pytest.raises(RuntimeError, match=message):
        call()
    assert snapshot(scene, ids) == before
    c1 = counters(scene)
    assert c1["free_count"] - c0["free_count"] == allocated
    assert c1["allocation_count"] - c0["allocation_count"] == allocated
    assert c1["upload_count"] - c0["upload_count"] == uploaded
    assert (c1["generation_count"], c1["commit_count"]) == (c0["generation_count"], c0["commit_count"])
    assert cu._test_platform_state_optix()["allocations"] == live
    # It fired once: the same call now succeeds.
    result = call()
    for item in result if isinstance(result, list) else [result]:
        ids.append(item["domain_id"])


@pytest.mark.parametrize("label,allocated,uploaded", LABELS)
def test_a_failure_at_any_labelled_step_changes_nothing(context, label, allocated, uploaded):
    scene = cu.SceneManager(context)
    first = cu._build_turbid_domain_optix(context, scene, SAMPLING_PTX, two_owner_request(key=1), config(budget=24))
    ids = [first["domain_id"]]
    for call in commit_calls(context, scene, first["domain_id"]):
        check_failed_commit(scene, ids, call,
                            lambda: cu._set_turbid_commit_failure_optix(scene, label),
                            "^Injected OptiX Turbid commit failure: " + label + "$", allocated, uploaded)


def test_item_labels_count_across_the_domains_of_a_commit(context):
    scene = cu.SceneManager(context)
    # One changed domain reaches allocation:2 only; the label stays armed.
    cu._set_turbid_commit_failure_optix(scene, "allocation:3")
    cu._build_turbid_domain_optix(context, scene, SAMPLING_PTX, two_owner_request(key=4), config(budget=8))
    # A batch of two new domains reaches it with its second domain.
    items = [{"request": two_owner_request(key=n, shift=3.0 * n, first_id=10 * n), "config": config(budget=8)}
             for n in (7, 8)]
    with pytest.raises(RuntimeError, match="commit failure: allocation:3$"):
        cu._build_turbid_domains_optix(context, scene, SAMPLING_PTX, items)
    assert counters(scene)["free_count"] == 2  # the first new domain's buffers
    assert len(cu._build_turbid_domains_optix(context, scene, SAMPLING_PTX, items)) == 2


# The commit's cudaMalloc and cudaMemcpy calls, each armed by its step (the
# sampler's own device calls come before them).
@pytest.mark.parametrize("label,allocated,uploaded", [
    ("persistent Turbid sample buffer alloc", 0, 0),
    ("persistent Turbid owner-offset buffer alloc", 1, 0),
    ("persistent Turbid sample buffer upload", 2, 0),
    ("persistent Turbid owner-offset buffer upload", 2, 1),
])
def test_a_failed_device_call_of_a_commit_changes_nothing(context, label, allocated, uploaded):
    scene = cu.SceneManager(context)
    first = cu._build_turbid_domain_optix(context, scene, SAMPLING_PTX, two_owner_request(key=1), config(budget=24))
    ids = [first["domain_id"]]
    for commit in commit_calls(context, scene, first["domain_id"]):
        check_failed_commit(scene, ids, commit, lambda: cu._fail_next_platform_call_optix(label),
                            "^CUDA: " + label + " - ", allocated, uploaded)


def test_sampling_functions_take_the_context_scene_and_the_sampling_program(context, tmp_path):
    scene = cu.SceneManager(context)
    first = cu._build_turbid_domain_optix(context=context, scene=scene, artifact=SAMPLING_PTX,
                                          request=two_owner_request(key=1), config=config(budget=8))
    ids = [first["domain_id"]]
    before = snapshot(scene, ids)
    # The samples come from the program named: another path is refused at its
    # load by every sampling function, and nothing changes.
    missing = str(tmp_path / "turbid_sampling.ptx")
    for call in commit_calls(context, scene, first["domain_id"], missing):
        with pytest.raises(RuntimeError, match="^OptiX Turbid sampling PTX is missing: "):
            call()
    assert snapshot(scene, ids) == before
    with pytest.raises(TypeError):  # the scene alone is not enough
        cu._build_turbid_domain_optix(scene, two_owner_request(key=2), config(budget=8))
    assert cu._extend_turbid_samples_optix(context=context, scene=scene, artifact=SAMPLING_PTX,
                                           domain_id=first["domain_id"], config=config(budget=8)) == first


def test_scenes_keep_their_own_tables(context):
    a, b = cu.SceneManager(context), cu.SceneManager(context)
    d = cu._build_turbid_domain_optix(context, a, SAMPLING_PTX, two_owner_request(key=1), config(budget=8))
    assert cu._debug_turbid_residency_optix(b)["domains"] == []
    with pytest.raises(ValueError, match=STALE):
        cu._debug_turbid_domain_samples_optix(b, d["domain_id"])
    del a
    import gc
    gc.collect()
    assert cu._test_platform_state_optix()["allocations"] == 0
