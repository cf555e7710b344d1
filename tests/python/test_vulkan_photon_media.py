"""Photon runs of _engine_vk through optical media on lavapipe: a black
turbid slab against Beer's law and the CPU module's photon runs, planophile
leaves under a nadir sun, a grey canopy under sun and sky, homogeneous
absorbing and scattering slabs, and reruns. Each slab fills the periodic
cell over a ground at z = 0 (media_scenes.slab_scene): the ground is
instance 0, the slab z in [0.2, 1.2]."""
import math

import numpy as np
import pytest

from lavapipe import requires_lavapipe
from media_scenes import CELL, SUN, nested_boxes_scene, slab_scene
from plane_scenes import assert_maps_agree

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

pytestmark = requires_lavapipe
F = np.float32
MU = SUN[2]  # cosine of the sun zenith, 30 degrees
INCIDENT = MU * CELL * CELL  # sun irradiance 1 on the cell
HALVES = F([0.2, 0.7, 1.2])  # the slab's lower and upper half as two layers
PLANOPHILE = 1
# Photons: a share p of them is absorbed somewhere with standard error
# sqrt(p (1 - p) / N) < 0.0036, so the 3-sigma checks hold to about 1 %.
N = 20000


def photon_slab(s, **kwargs):
    """slab_scene in the empty scene manager s, its photons starting at the
    slab's top."""
    s = slab_scene(s=s, **kwargs)
    s.set_measurement_plane(1.2)
    s.build()
    return s


def vk_slab(ctx, shader, **kwargs):
    return photon_slab(vk.VulkanSceneManager(ctx, shader), **kwargs)


def pair(ctx, shader, **kwargs):
    """The same slab on both modules."""
    return vk_slab(ctx, shader, **kwargs), photon_slab(cpu.EmbreeSceneManager(), **kwargs)


def binomial_sigma(p, n=N):
    return math.sqrt(p * (1 - p) / n)


def assert_share(value, p, what):
    """A tally that is share p of the incident power, as n photons give it."""
    share = float(np.sum(value)) / INCIDENT
    assert abs(share - p) <= 3 * binomial_sigma(p), (what, share, p)


def assert_closes(res, photon=0.0):
    """Grid, terrain and escaped power add up to the incident power in every
    band: to the rounding of the tallies where every photon ends absorbed or
    escaped whole, else within 3 standard errors of N photons whose deposits
    miss their power by at most `photon` each (Russian roulette keeps energy
    only on average)."""
    grid = res["grid"].astype(np.float64)
    total = grid.reshape(-1, grid.shape[-1]).sum(axis=0) + res.get("terrain", 0.0) + res["escaped"]
    incident = res["incident"].astype(np.float64)
    assert np.all(np.abs(total - incident) <= 3 * math.sqrt(N) * photon + 1e-4 * incident)


BLACK = dict(sun=SUN, irradiance=1.0, sky=[0.0], leaf=(0.0, 0.0), lai=2.0, ground=0.0)


def test_black_turbid_slab_follows_beers_law_and_the_cpu_module(vulkan_context, vulkan_shader):
    # Black leaves and ground: a photon is absorbed where it first meets a
    # leaf or the ground. Spherical leaves (G = 0.5) absorb 1 - exp(-tau) of
    # the sun, tau = 0.5 LAI / mu, the upper half 1 - exp(-tau / 2) and the
    # lower half what passes the upper one times that again.
    gpu, host = pair(vulkan_context, vulkan_shader, **BLACK)
    res = gpu.simulate_forward_radiation(2, 2, HALVES, N, 1, per_leaf=True, terrain_instance_id=0)
    tau = 0.5 * 2.0 / MU
    half = 1 - math.exp(-tau / 2)
    np.testing.assert_allclose(res["incident"], [INCIDENT], rtol=1e-5)
    assert_share(res["grid"][1], half, "upper half")
    assert_share(res["grid"][0], (1 - half) * half, "lower half")
    assert_share(res["grid"], 1 - math.exp(-tau), "canopy")
    assert_share(res["terrain"], math.exp(-tau), "ground")
    assert_closes(res)
    # The medium's row (after the two triangle rows of the ground) holds the
    # canopy's absorption; the grid splits it by source.
    assert res["leaf"].shape == (2 + 12 + 1, 1)
    np.testing.assert_allclose(res["leaf"][-1], res["grid"].sum(axis=(0, 1, 2)), rtol=1e-4)
    np.testing.assert_array_equal(res["grid_direct"], res["grid"])
    assert not res["grid_diffuse"].any()

    ref = cpu.simulate_forward_cpu(host, 2, 2, HALVES, N, 1, per_leaf=True, terrain_instance_id=0)
    photon = INCIDENT / N
    assert_maps_agree(res["grid"], ref["grid"], photon)
    assert_maps_agree(res["terrain"], ref["terrain"], photon)


@pytest.mark.parametrize("terrain", [0, -1])
def test_black_slab_flux_agrees_with_the_cpu_module(vulkan_context, vulkan_shader, terrain):
    gpu, host = pair(vulkan_context, vulkan_shader, **BLACK)
    res = gpu.simulate_flux(2, 2, N, 1, terrain_instance_id=terrain)
    ref = cpu.simulate_flux_cpu(host, 2, 2, N, 1, terrain_instance_id=terrain)
    photon = INCIDENT / N
    for key in ("downwelling", "upwelling", "grid"):
        assert_maps_agree(res[key], ref[key], photon)
    if terrain == 0:
        assert_maps_agree(res["terrain"], ref["terrain"], photon)
        assert_share(res["terrain"], math.exp(-0.5 * 2.0 / MU), "ground")
    else:
        # The ground books into the grid like any surface.
        assert not res["terrain"].any()
        np.testing.assert_allclose(res["grid"].sum(), INCIDENT, rtol=1e-4)
    assert_closes(res)
    assert res["_execution"]["executor"] == "vulkan.ray_query.optical_flux"


def test_flux_takes_progress_tenth_and_books_instance_0_as_terrain_by_default(vulkan_context, vulkan_shader):
    gpu, host = pair(vulkan_context, vulkan_shader, **BLACK)
    calls = []
    res = gpu.simulate_flux(2, 2, N, 1, 1.0, 0, 16, 5, False, lambda *a: calls.append(a))
    assert calls and calls[-1][:2] == (N, N)
    assert_share(res["terrain"], math.exp(-0.5 * 2.0 / MU), "ground")
    assert_share(res["grid"], 1 - math.exp(-0.5 * 2.0 / MU), "canopy")
    ref = cpu.simulate_flux_cpu(host, 2, 2, N, 1, 1.0, 0, 16, 5, False, None)
    assert_maps_agree(res["terrain"], ref["terrain"], INCIDENT / N)
    with pytest.raises(TypeError):
        gpu.simulate_flux(2, 2, N, 1, 1.0, 0, 16, 5, False, None, 0)


def test_planophile_leaves_under_a_nadir_sun(vulkan_context, vulkan_shader):
    # Horizontal-leaning leaves seen from straight above: G(0) = 0.8488.
    s = vk_slab(vulkan_context, vulkan_shader, sun=(0.0, 0.0, 1.0), irradiance=1.0, sky=[0.0], leaf=(0.0, 0.0),
                lai=2.0, ground=0.0, angle=PLANOPHILE)
    res = s.simulate_forward_radiation(1, 1, HALVES, N, 1, terrain_instance_id=0)
    canopy = float(res["grid"].sum()) / (CELL * CELL)
    p = 1 - math.exp(-0.8488 * 2.0)
    assert abs(canopy - p) <= 3 * binomial_sigma(p)


GREY = dict(sun=SUN, irradiance=1.0, sky=[0.08], leaf=(0.45, 0.35), lai=2.0, ground=0.25)


def test_grey_canopy_under_sun_and_sky_closes_agrees_and_reruns_bit_for_bit(vulkan_context, vulkan_shader):
    gpu, host = pair(vulkan_context, vulkan_shader, **GREY)
    kwargs = dict(per_leaf=True, prob_sun=0.7, terrain_instance_id=0)
    res = gpu.simulate_forward_radiation(2, 2, HALVES, N, 1, **kwargs)
    # Incident: the sun's share and the sky's pi L, sampled 0.7 : 0.3.
    sun, sky = INCIDENT, math.pi * 0.08 * CELL * CELL
    photon = max(sun / 0.7, sky / 0.3) / N
    assert abs(float(res["incident"][0]) - (sun + sky)) <= 3 * abs(sun / 0.7 - sky / 0.3) * math.sqrt(0.21 / N)
    assert_closes(res, photon)
    assert res["grid_diffuse"].any() and res["grid_direct"].any()
    np.testing.assert_allclose(res["grid_direct"] + res["grid_diffuse"], res["grid"], rtol=1e-5)
    ref = cpu.simulate_forward_cpu(host, 2, 2, HALVES, N, 1, **kwargs)
    assert_maps_agree(res["grid"], ref["grid"], photon)
    assert_maps_agree(res["terrain"], ref["terrain"], photon)
    assert_maps_agree(res["escaped"], ref["escaped"], photon)
    flux = gpu.simulate_flux(2, 2, N, 1, prob_sun=0.7, terrain_instance_id=0)
    flux_ref = cpu.simulate_flux_cpu(host, 2, 2, N, 1, prob_sun=0.7, terrain_instance_id=0)
    for key in ("downwelling", "upwelling", "grid", "terrain"):
        assert_maps_agree(flux[key], flux_ref[key], photon)
    # The same photons again: the same tallies, bit for bit.
    again = gpu.simulate_forward_radiation(2, 2, HALVES, N, 1, **kwargs)
    for key in ("grid", "leaf", "terrain", "escaped", "incident", "grid_direct", "grid_diffuse"):
        np.testing.assert_array_equal(again[key], res[key])


@pytest.mark.parametrize("absorption", [[0.8], [0.8] * 64 + [0.3]])
def test_absorbing_homogeneous_slab_follows_beers_law(vulkan_context, vulkan_shader, absorption):
    # sigma_a over the slab's height 1, no scattering, black ground. 65 bands
    # run in two blocks over the same photons, the second of band 64 alone.
    bands = len(absorption)
    zeros = [0.0] * bands
    s = vk_slab(vulkan_context, vulkan_shader, sun=SUN, irradiance=1.0, sky=zeros, ground=0.0,
                homogeneous=(absorption, zeros, zeros, zeros))
    res = s.simulate_forward_radiation(1, 1, HALVES, N, bands, terrain_instance_id=0)
    # Every photon is absorbed whole at one real collision or at the ground.
    for b, sigma in enumerate(absorption):
        assert_share(res["grid"][..., b], 1 - math.exp(-sigma / MU), ("medium", b))
        assert_share(res["terrain"][b], math.exp(-sigma / MU), ("ground", b))
    assert_closes(res)


def test_scattering_fog_agrees_with_the_cpu_module(vulkan_context, vulkan_shader):
    fog = dict(sun=SUN, irradiance=1.0, sky=[0.0], ground=0.3, homogeneous=([0.2], [0.8], [0.6], [0.0]))
    gpu, host = pair(vulkan_context, vulkan_shader, **fog)
    res = gpu.simulate_forward_radiation(2, 2, HALVES, N, 1, per_leaf=True, terrain_instance_id=0)
    ref = cpu.simulate_forward_cpu(host, 2, 2, HALVES, N, 1, per_leaf=True, terrain_instance_id=0)
    photon = INCIDENT / N
    for key in ("grid", "terrain", "escaped"):
        assert_maps_agree(res[key], ref[key], photon)
    assert_closes(res, photon)
    assert res["escaped"][0] > 0.05 * INCIDENT


@pytest.mark.parametrize("run", ["forward", "flux"])
def test_a_photon_the_media_walk_cannot_follow_stops_the_run_in_both_modules(vulkan_context, vulkan_shader, run):
    # Homogeneous boxes overlapping a leaf medium, lit by a sun: a collision
    # segment in both is not validated, in either module.
    message = run + r" photon tracing could not follow a photon through the optical media \(transport error flags 8\)"

    def lit(s=None):
        s = nested_boxes_scene(2, True, overlapping_leaves=True, vertex_normals=True, s=s)
        s.set_emitter(0, F([0.3, 0.0, 1.0]), 6)
        s.build()
        return s
    gpu, host = lit(vk.VulkanSceneManager(vulkan_context, vulkan_shader)), lit()
    runs = {"forward": (lambda: gpu.simulate_forward_radiation(1, 1, F([-3, 3]), 2000, 1),
                        lambda: cpu.simulate_forward_cpu(host, 1, 1, F([-3, 3]), 2000, 1)),
            "flux": (lambda: gpu.simulate_flux(1, 1, 2000, 1), lambda: cpu.simulate_flux_cpu(host, 1, 1, 2000, 1))}
    for call in runs[run]:
        with pytest.raises(RuntimeError, match=message):
            call()
