"""Turbid domains of a Vulkan scene: the CPU module's functions and lifecycle
over device-resident sample tables, sampled by the compute shader; commits
that fail at any labelled step leave the scene as it was and free what they
allocated."""
import numpy as np
import pytest

from lavapipe import requires_lavapipe, sampling_shader
from test_turbid_domains import LIFECYCLE_KEYS, STALE, config, two_owner_request

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

pytestmark = requires_lavapipe

DEVICE_ONLY = {"domain_id", "backend", "executor", "residency"}


def domain_functions(module, suffix):
    names = list(vars(module))
    first, last = names.index("_preflight_turbid_sampling" + suffix), names.index("_debug_turbid_scene_relations" + suffix)
    return [n[: -len(suffix)] for n in names[first: last + 1]]


def test_the_functions_are_the_cpu_modules_in_its_order():
    assert domain_functions(vk, "_vulkan") == domain_functions(cpu, "_embree")
    names = list(vars(vk))
    assert names.index("_test_turbid_domain_id_exhaustion") + 1 == names.index("_preflight_turbid_sampling_vulkan")
    # The state functions follow the domain functions, as in the CPU module.
    assert names.index("_debug_turbid_scene_relations_vulkan") < names.index("_build_turbid_state_vulkan")


# The functions that sample, which the GPU modules bind as
# (context, scene, artifact, ...).
SAMPLING = ("_build_turbid_domain", "_build_turbid_domains", "_extend_turbid_samples")


class Pair:
    """The same calls on a CPU and a Vulkan scene; the Vulkan sampling calls
    on the context with the sampling shader."""

    def __init__(self, ctx, shader):
        self.scenes = {"_embree": (cpu, cpu.EmbreeSceneManager()), "_vulkan": (vk, vk.VulkanSceneManager(ctx, shader))}
        self.leading = {"_embree": (self.scenes["_embree"][1],),
                        "_vulkan": (ctx, self.scenes["_vulkan"][1], sampling_shader(shader))}

    def __call__(self, function, *args):
        out = {}
        for suffix, (module, scene) in self.scenes.items():
            leading = self.leading[suffix] if function in SAMPLING else (scene,)
            out[suffix] = getattr(module, function + suffix)(*leading, *args)
        return out["_embree"], out["_vulkan"]

    def extend(self, host_id, device_id, cfg):
        """Domain ids are each module's own."""
        return (cpu._extend_turbid_samples_embree(*self.leading["_embree"], host_id, cfg),
                vk._extend_turbid_samples_vulkan(*self.leading["_vulkan"], device_id, cfg))


def sampling(ctx, shader, scene):
    """The leading arguments of the Vulkan sampling functions on `scene`."""
    return ctx, scene, sampling_shader(shader)


def assert_same_lifecycle(host, device):
    assert list(device) == LIFECYCLE_KEYS
    assert {k: v for k, v in host.items() if k not in DEVICE_ONLY} == \
        {k: v for k, v in device.items() if k not in DEVICE_ONLY}
    assert (device["backend"], device["executor"], device["residency"]) == (
        "vulkan", "vulkan.slang.turbid_domain", "vulkan.buffer.device_resident")


def assert_same_pool(pair, host_id, device_id):
    host = cpu._debug_turbid_domain_samples_embree(pair.scenes["_embree"][1], host_id)
    device = vk._debug_turbid_domain_samples_vulkan(pair.scenes["_vulkan"][1], device_id)
    assert list(device) == list(host)
    for key, value in host.items():
        if key == "normal":  # the shader's normals may differ in the last bits
            np.testing.assert_array_max_ulp(device[key], value, maxulp=4)
        elif isinstance(value, np.ndarray):
            np.testing.assert_array_equal(device[key], value, err_msg=key)
        elif key != "_execution":
            assert device[key] == value, key
    return device


def counters(scene):
    return vk._debug_turbid_residency_vulkan(scene)["counters"]


def assert_same_residency(pair):
    """Entries, generations and commit counts as the CPU module keeps them."""
    host = cpu._debug_turbid_residency_embree(pair.scenes["_embree"][1])
    device = vk._debug_turbid_residency_vulkan(pair.scenes["_vulkan"][1])
    strip = lambda r: [{k: v for k, v in e.items() if k != "domain_id"} for e in r["domains"]]  # noqa: E731
    assert strip(device) == strip(host)
    for key in ("generation_count", "commit_count"):
        assert device["counters"][key] == host["counters"][key], key


def test_builds_and_extensions_are_the_cpus_over_resident_tables(vulkan_context, vulkan_shader):
    pair = Pair(vulkan_context, vulkan_shader)
    scene = pair.scenes["_vulkan"][1]
    host, device = pair("_build_turbid_domain", two_owner_request(key=5), config(budget=40))
    assert_same_lifecycle(host, device)
    first = assert_same_pool(pair, host["domain_id"], device["domain_id"])
    resident = vk._debug_turbid_residency_vulkan(scene)
    assert resident["domains"] == [{"domain_id": device["domain_id"], "resident_revision": 1, "buffer_generation_id": 1}]
    # Two buffers per changed domain: samples and owner offsets.
    assert resident["counters"] == {"allocation_count": 2, "upload_count": 2, "free_count": 0, "generation_count": 1,
                                    "commit_count": 1}
    assert_same_residency(pair)

    # The same budget again changes nothing resident.
    host, device = pair.extend(host["domain_id"], device["domain_id"], config(budget=40))
    assert_same_lifecycle(host, device)
    assert {k: v for k, v in counters(scene).items() if k != "commit_count"} == {
        "allocation_count": 2, "upload_count": 2, "free_count": 0, "generation_count": 1}
    assert_same_residency(pair)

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
    assert_same_residency(pair)

    # A second domain and a moved rebuild of the first.
    host2, device2 = pair("_build_turbid_domain", two_owner_request(key=6, shift=6.0), config(budget=16))
    assert_same_lifecycle(host2, device2)
    host, device = pair("_build_turbid_domain", two_owner_request(key=5, shift=2.0), config(budget=72))
    assert_same_lifecycle(host, device)
    assert_same_pool(pair, host["domain_id"], device["domain_id"])
    assert_same_pool(pair, host2["domain_id"], device2["domain_id"])
    assert [e["buffer_generation_id"] for e in vk._debug_turbid_residency_vulkan(scene)["domains"]] == [4, 3]
    assert_same_residency(pair)
    with pytest.raises(ValueError, match=STALE):
        vk._extend_turbid_samples_vulkan(*sampling(vulkan_context, vulkan_shader, scene), device["domain_id"] + 1000,
                                         config())


def test_a_batch_build_is_the_cpus_and_keeps_only_its_domains(vulkan_context, vulkan_shader):
    pair = Pair(vulkan_context, vulkan_shader)
    pair("_build_turbid_domain", two_owner_request(key=1), config(budget=8))
    items = [{"request": two_owner_request(key=n, shift=3.0 * n, first_id=10 * n), "config": config(budget=8 + n)}
             for n in (7, 8)]
    host, device = pair("_build_turbid_domains", items)
    assert len(device) == 2
    for h, d in zip(host, device):
        assert_same_lifecycle(h, d)
        assert_same_pool(pair, h["domain_id"], d["domain_id"])
    # Generations in the order of the descriptions; the first domain left.
    resident = vk._debug_turbid_residency_vulkan(pair.scenes["_vulkan"][1])
    by_id = {e["domain_id"]: e["buffer_generation_id"] for e in resident["domains"]}
    assert by_id == {device[0]["domain_id"]: 2, device[1]["domain_id"]: 3}
    assert resident["counters"]["free_count"] == 2
    assert_same_residency(pair)
    host_rel, device_rel = pair("_debug_turbid_scene_relations")
    assert device_rel == host_rel


def snapshot(scene, ids):
    """What a failed call must leave as it was (the counters apart)."""
    state = {"domains": vk._debug_turbid_residency_vulkan(scene)["domains"],
             "relations": vk._debug_turbid_scene_relations_vulkan(scene), "revisions": {}}
    for domain_id in ids:
        try:
            state["revisions"][domain_id] = (
                vk._turbid_domain_revisions_vulkan(scene, domain_id),
                vk._debug_turbid_domain_samples_vulkan(scene, domain_id)["position"].tobytes())
        except ValueError as error:
            state["revisions"][domain_id] = str(error)
    return state


def test_a_pool_the_device_cannot_bind_is_refused_before_sampling(vulkan_context, vulkan_shader):
    # 2 owners x 700,000 samples of 96 bytes: more than lavapipe's 128 MiB
    # binding. Refused from the planned count, naming it (a refusal at the
    # commit would come after the whole pool was drawn); nothing changes.
    scene = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    leading = sampling(vulkan_context, vulkan_shader, scene)
    kept = vk._build_turbid_domain_vulkan(*leading, two_owner_request(key=5), config(budget=40))["domain_id"]
    before = snapshot(scene, [kept])
    message = (r"^Vulkan: the persistent Turbid sample buffer of 2 owners x 700000 samples of 96 bytes exceeds the "
               r"device's maxStorageBufferRange of \d+ bytes$")
    with pytest.raises(ValueError, match=message):
        vk._build_turbid_domain_vulkan(*leading, two_owner_request(key=6), config(budget=700_000))
    with pytest.raises(ValueError, match=message):
        vk._extend_turbid_samples_vulkan(*leading, kept, config(budget=700_000))
    assert snapshot(scene, [kept]) == before


# Label, then the buffers the failed commit had allocated and uploaded.
LABELS = [("packaging", 0, 0), ("derived_prune_stage", 0, 0), ("allocation:1", 0, 0), ("allocation:2", 1, 0),
          ("upload:1", 2, 0), ("upload:2", 2, 1), ("table_stage", 2, 2), ("table_replace", 2, 2), ("removal", 2, 2)]


def commit_calls(leading, first_id):
    return [
        lambda: vk._build_turbid_domain_vulkan(*leading, two_owner_request(key=2, shift=6.0), config(budget=24)),
        lambda: vk._extend_turbid_samples_vulkan(*leading, first_id, config(budget=48)),
        lambda: vk._build_turbid_domains_vulkan(
            *leading, [{"request": two_owner_request(key=3, shift=9.0), "config": config(budget=24)}]),
    ]


@pytest.mark.parametrize("label,allocated,uploaded", LABELS)
def test_a_failure_at_any_labelled_step_changes_nothing(vulkan_context, vulkan_shader, label, allocated, uploaded):
    scene = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    leading = sampling(vulkan_context, vulkan_shader, scene)
    first = vk._build_turbid_domain_vulkan(*leading, two_owner_request(key=1), config(budget=24))
    ids = [first["domain_id"]]
    for call in commit_calls(leading, first["domain_id"]):
        before, c0 = snapshot(scene, ids), counters(scene)
        vk._set_turbid_commit_failure_vulkan(scene, label)
        with pytest.raises(RuntimeError, match="^Injected Vulkan Turbid commit failure: " + label + "$"):
            call()
        assert snapshot(scene, ids) == before
        c1 = counters(scene)
        # What the call allocated was freed with it.
        assert c1["allocation_count"] - c0["allocation_count"] == allocated
        assert c1["free_count"] - c0["free_count"] == allocated
        assert c1["upload_count"] - c0["upload_count"] == uploaded
        assert (c1["generation_count"], c1["commit_count"]) == (c0["generation_count"], c0["commit_count"])
        # It fired once: the same call now succeeds.
        result = call()
        for item in result if isinstance(result, list) else [result]:
            ids.append(item["domain_id"])


def test_item_labels_count_across_the_domains_of_a_commit(vulkan_context, vulkan_shader):
    scene = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    leading = sampling(vulkan_context, vulkan_shader, scene)
    # One changed domain reaches allocation:2 only; the label stays armed.
    vk._set_turbid_commit_failure_vulkan(scene, "allocation:3")
    vk._build_turbid_domain_vulkan(*leading, two_owner_request(key=4), config(budget=8))
    # A batch of two new domains reaches it with its second domain.
    items = [{"request": two_owner_request(key=n, shift=3.0 * n, first_id=10 * n), "config": config(budget=8)}
             for n in (7, 8)]
    with pytest.raises(RuntimeError, match="commit failure: allocation:3$"):
        vk._build_turbid_domains_vulkan(*leading, items)
    assert counters(scene)["free_count"] == 2  # the first new domain's buffers
    assert len(vk._build_turbid_domains_vulkan(*leading, items)) == 2


def test_sampling_functions_take_the_context_scene_and_the_sampling_shader(vulkan_context, vulkan_shader, tmp_path):
    scene = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    first = vk._build_turbid_domain_vulkan(context=vulkan_context, scene=scene,
                                           artifact=sampling_shader(vulkan_shader),
                                           request=two_owner_request(key=1), config=config(budget=8))
    ids = [first["domain_id"]]
    before = snapshot(scene, ids)
    # The samples come from the shader named: another path is refused by
    # every sampling function, and nothing changes.
    missing = str(tmp_path / "turbid_sampling.spv")
    for call in commit_calls((vulkan_context, scene, missing), first["domain_id"]):
        with pytest.raises(RuntimeError, match="^Vulkan Turbid sampling shader is missing: "):
            call()
    assert snapshot(scene, ids) == before
    with pytest.raises(TypeError):  # the scene alone is not enough
        vk._build_turbid_domain_vulkan(scene, two_owner_request(key=2), config(budget=8))


def test_scenes_keep_their_own_tables(vulkan_context, vulkan_shader):
    a, b = vk.VulkanSceneManager(vulkan_context, vulkan_shader), vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    d = vk._build_turbid_domain_vulkan(*sampling(vulkan_context, vulkan_shader, a), two_owner_request(key=1),
                                       config(budget=8))
    assert vk._debug_turbid_residency_vulkan(b)["domains"] == []
    with pytest.raises(ValueError, match=STALE):
        vk._debug_turbid_domain_samples_vulkan(b, d["domain_id"])
    # A scene that goes takes its resident buffers with it.
    del a
    import gc
    gc.collect()
    again = vk._build_turbid_domain_vulkan(*sampling(vulkan_context, vulkan_shader, b), two_owner_request(key=1),
                                           config(budget=8))
    assert again["resident_revision"] == 1
