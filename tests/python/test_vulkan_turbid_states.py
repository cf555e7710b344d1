"""Turbid states of a Vulkan scene: the CPU module's state functions over
device-resident values, reduced per owner on the pinned turbid_state shader;
commits that fail at any labelled step leave the scene as it was and free
what they allocated; a domain rebuild drops the state and its buffers."""
import numpy as np
import pytest

from lavapipe import requires_lavapipe, sampling_shader
from test_turbid_domains import config, two_owner_request
from test_turbid_states import BUDGET, FIELDS, STALE, values

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

pytestmark = requires_lavapipe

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
    assert state_functions(vk, "_vulkan") == state_functions(cpu, "_embree")


def build_domain(ctx, shader, scene, req=None):
    return vk._build_turbid_domain_vulkan(ctx, scene, sampling_shader(shader), req or two_owner_request(),
                                          config(budget=BUDGET))["domain_id"]


def without(d, keys=("backend", "executor")):
    return {k: v for k, v in d.items() if k not in keys}


def residency(scene):
    return vk._debug_turbid_state_residency_vulkan(scene)


def test_states_and_their_aggregation_are_the_cpus(vulkan_context, vulkan_shader):
    host_scene, scene = cpu.EmbreeSceneManager(), vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    host_domain = cpu._build_turbid_domain_embree(host_scene, two_owner_request(), config(budget=BUDGET))["domain_id"]
    domain = build_domain(vulkan_context, vulkan_shader, scene)
    v = varied(N)
    host_token = cpu._build_turbid_state_embree(host_scene, host_domain, v)
    token = vk._build_turbid_state_vulkan(scene, domain, v)
    assert list(token) == list(host_token)
    own = ("backend", "executor", "domain_id", "state_id")  # ids are each module's own
    assert without(token, own) == without(host_token, own)
    assert (token["backend"], token["executor"]) == ("vulkan", "vulkan.slang.turbid_state")
    assert without(vk._validate_turbid_state_token_vulkan(scene, token), own) == \
        without(cpu._validate_turbid_state_token_embree(host_scene, host_token), own)

    fields = ["temperature", "an", "apar_total", "absorbed_sw_top"]
    host = cpu._aggregate_turbid_state_embree(host_scene, host_token, fields, "components", None)
    device = vk._aggregate_turbid_state_vulkan(scene, token, fields, "components", None)
    assert list(device) == list(host)
    assert device["state_token"] is token
    assert (device["backend"], device["executor"]) == ("vulkan", "vulkan.slang.turbid_state_reduction")
    assert len(device["groups"]) == 2
    for g, h in zip(device["groups"], host["groups"]):
        assert list(g) == list(h)
        assert (g["instance_id"], g["model_id"], g["support"], g["converged"]) == \
            (h["instance_id"], h["model_id"], h["support"], h["converged"])
        assert g["leaf_area"] == pytest.approx(h["leaf_area"], rel=1e-5)
        assert g["p_sun"] == pytest.approx(h["p_sun"], rel=1e-5)
        assert list(g["fields"]) == fields
        for f in fields:
            moments = h["fields"][f]
            for key, value in moments.items():
                # The shader reports float moments: the variance, their
                # difference, is as exact as the second moment allows.
                scale = moments["second_moment"] if key == "variance" else value
                assert g["fields"][f][key] == pytest.approx(value, abs=1e-5 * abs(scale) + 1e-9), (f, key)

    # Sample readbacks return the stored values, the last sample included; a
    # foreign id is refused and moves only the reduction counter.
    picks = [5, 0, N - 1]
    ids = vk._debug_turbid_domain_samples_vulkan(scene, domain)["sample_id"][picks]
    d = vk._aggregate_turbid_state_vulkan(scene, token, ["gs", "ci"], "samples", list(ids))["samples"]
    np.testing.assert_array_equal(d["sample_id"], ids)
    np.testing.assert_array_equal(d["p_sun"], v["p_sun"][picks])
    for f in ("gs", "ci"):
        for side in ("sunlit", "shaded"):
            np.testing.assert_array_equal(d[f][side], v[side][f][picks])
    before = residency(scene)
    with pytest.raises(ValueError, match="^requested Turbid diagnostic sample ID is not resident$"):
        vk._aggregate_turbid_state_vulkan(scene, token, ["gs"], "samples", [int(ids[0]) ^ (1 << 40)])
    after = residency(scene)
    assert after["device_reduction_count"] == before["device_reduction_count"] + 1
    assert (after["aggregate_download_count"], after["sample_download_count"]) == (
        before["aggregate_download_count"], before["sample_download_count"])
    empty = vk._aggregate_turbid_state_vulkan(scene, token, ["gs"], "samples", [])["samples"]
    assert len(empty["p_sun"]) == 0 and len(empty["gs"]["sunlit"]) == 0

    r = residency(scene)
    assert r["states"] == [{"state_id": token["state_id"], "domain_id": domain, "state_revision": 1,
                            "buffer_generation_id": 1}]
    assert (r["allocation_count"], r["upload_count"], r["free_count"], r["generation_count"], r["commit_count"],
            r["aggregate_download_count"], r["sample_download_count"], r["device_reduction_count"]) == (
        2, 2, 0, 1, 1, 1, 2, 4)
    host_r = cpu._debug_turbid_state_residency_embree(host_scene)
    for key in ("state_field_catalog_resource_count", "generation_count", "commit_count"):
        assert r[key] == host_r[key], key

    # New values: a new revision with new buffers, the old ones freed.
    token2 = vk._build_turbid_state_vulkan(scene, domain, varied(N, seed=4))
    assert token2["state_revision"] == 2
    r = residency(scene)
    assert (r["allocation_count"], r["free_count"], r["generation_count"]) == (4, 2, 2)

    # A rebuild of the domain drops the state with its buffers.
    build_domain(vulkan_context, vulkan_shader, scene, two_owner_request(shift=5.0))
    r = residency(scene)
    assert r["states"] == [] and r["free_count"] == 4
    with pytest.raises(ValueError, match=STALE):
        vk._validate_turbid_state_token_vulkan(scene, token2)
    with pytest.raises(ValueError, match=STALE):
        vk._aggregate_turbid_state_vulkan(scene, token2, ["temperature"], "components", None)


@pytest.mark.parametrize("spread", [0.02, 0.2])
def test_leaf_temperatures_a_fraction_of_a_kelvin_apart_keep_their_variance(vulkan_context, vulkan_shader, spread):
    # Two crowns of leaves at 290 K with a spread of `spread` K, sunlit
    # fractions over [0, 1]: each owner's variance of the sunlit/shaded
    # mixture, about its mean, as the CPU module reduces it.
    host_scene, scene = cpu.EmbreeSceneManager(), vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    budget = 256
    host_domain = cpu._build_turbid_domain_embree(host_scene, two_owner_request(), config(budget=budget))["domain_id"]
    domain = vk._build_turbid_domain_vulkan(vulkan_context, scene, sampling_shader(vulkan_shader), two_owner_request(),
                                            config(budget=budget))["domain_id"]
    n = 2 * budget
    rng = np.random.default_rng(8)
    v = values(n)
    v["p_sun"] = rng.uniform(0, 1, n).astype(np.float32)
    for side in ("sunlit", "shaded"):
        v[side]["temperature"] = (290.0 + rng.normal(0.0, spread, n)).astype(np.float32)
    host = cpu._aggregate_turbid_state_embree(host_scene, cpu._build_turbid_state_embree(host_scene, host_domain, v),
                                              ["temperature"], "components", None)["groups"]
    device = vk._aggregate_turbid_state_vulkan(scene, vk._build_turbid_state_vulkan(scene, domain, v),
                                               ["temperature"], "components", None)["groups"]
    weights = cpu._debug_turbid_domain_samples_embree(host_scene, host_domain)["weight"].astype(float)
    p = v["p_sun"].astype(float)
    a, b = (v[side]["temperature"].astype(float) for side in ("sunlit", "shaded"))
    start = 0
    for g, h in zip(device, host):
        own = slice(start, start + h["support"])
        start += h["support"]
        share = weights[own] / weights[own].sum()
        mean = share @ (p[own] * a[own] + (1 - p[own]) * b[own])
        expected = share @ (p[own] * (a[own] - mean) ** 2 + (1 - p[own]) * (b[own] - mean) ** 2)
        assert expected == pytest.approx(spread ** 2, rel=0.3)  # 256 leaves: a 9 % standard error
        assert h["fields"]["temperature"]["variance"] == pytest.approx(expected, rel=1e-6)
        assert g["fields"]["temperature"]["variance"] == pytest.approx(h["fields"]["temperature"]["variance"],
                                                                       rel=1e-6)


def snapshot(scene, token):
    r = residency(scene)
    return (r["states"], r["state_field_catalog_snapshot_hash"], vk._validate_turbid_state_token_vulkan(scene, token),
            vk._aggregate_turbid_state_vulkan(scene, token, ["temperature"], "samples",
                                              list(vk._debug_turbid_domain_samples_vulkan(
                                                  scene, token["domain_id"])["sample_id"]))["samples"]["temperature"]
            ["sunlit"].tobytes())


LABELS = [("state_packaging", 0, 0), ("derived_prune_stage", 0, 0), ("state_allocation:1", 0, 0),
          ("state_allocation:2", 1, 0), ("state_upload:1", 2, 0), ("state_upload:2", 2, 1),
          ("state_table_stage", 2, 2), ("state_table_replace", 2, 2), ("state_removal", 2, 2)]


@pytest.mark.parametrize("label,allocated,uploaded", LABELS)
def test_a_failed_state_commit_changes_nothing(vulkan_context, vulkan_shader, label, allocated, uploaded):
    scene = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    domain = build_domain(vulkan_context, vulkan_shader, scene)
    token = vk._build_turbid_state_vulkan(scene, domain, values(N))
    before = snapshot(scene, token)
    c0 = residency(scene)
    vk._set_turbid_commit_failure_vulkan(scene, label)
    with pytest.raises(RuntimeError, match="^Injected Vulkan Turbid commit failure: " + label + "$"):
        vk._build_turbid_state_vulkan(scene, domain, values(N, offset=1.0))
    c1 = residency(scene)
    assert (c1["allocation_count"] - c0["allocation_count"], c1["upload_count"] - c0["upload_count"],
            c1["free_count"] - c0["free_count"]) == (allocated, uploaded, allocated)
    assert (c1["generation_count"], c1["commit_count"]) == (c0["generation_count"], c0["commit_count"])
    assert snapshot(scene, token) == before
    # It fired once.
    assert vk._build_turbid_state_vulkan(scene, domain, values(N, offset=1.0))["state_revision"] == 2


@pytest.mark.parametrize("label", ["derived_prune_stage", "allocation:2", "upload:1", "removal"])
def test_a_failed_domain_commit_keeps_the_state_and_its_buffers(vulkan_context, vulkan_shader, label):
    scene = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    domain = build_domain(vulkan_context, vulkan_shader, scene)
    token = vk._build_turbid_state_vulkan(scene, domain, varied(N))
    before = snapshot(scene, token)
    vk._set_turbid_commit_failure_vulkan(scene, label)
    with pytest.raises(RuntimeError, match=label + "$"):
        build_domain(vulkan_context, vulkan_shader, scene, two_owner_request(shift=4.0))
    assert snapshot(scene, token) == before
    assert residency(scene)["free_count"] == 0
