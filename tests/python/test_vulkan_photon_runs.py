"""simulate_flux and simulate_forward_radiation of _engine_vk on lavapipe: a
Lambertian plane under the sun and under the sky against closed forms, energy
closure under a tabulated sky, a small canopy against the CPU module's photon
runs on the same scene, and the refusals."""
import math

import numpy as np
import pytest

from lavapipe import pass_reports, requires_lavapipe
from field_scenes import REFLECTANCE, add_texture, set_requirements, textured_canopy
from plane_scenes import CELL, assert_maps_agree, canopy_scene, plane_scene
from test_photon_runs import assert_leading_bands

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

pytestmark = requires_lavapipe
F = np.float32
N = 20000  # photons: a cell of four holds ~5000, so its count is known to ~1.2 %


def cell_tolerance(per_cell, cells, n):
    """Five standard errors of a cell that receives a binomial share of n
    photons of equal power (per_cell is the cell's expected value)."""
    p = 1.0 / cells
    return 5.0 * per_cell * math.sqrt((1 - p) / (n * p))


# (reflectance, sun irradiance, sky radiance, prob_sun): the sun alone, or the sky alone.
PLANES = [
    ([0.3, 0.6], [1.0, 2.0], None, 1.0),
    ([0.2, 0.7], [0.0, 0.0], [0.1, 0.05], 0.0),
]


@pytest.mark.parametrize("rho, e, sky, prob_sun", PLANES)
def test_lambertian_plane_flux_maps(vulkan_context, vulkan_shader, rho, e, sky, prob_sun):
    # Every photon lands on the plane once: down is the source's irradiance
    # (E cos s from the sun, pi L from the sky) times the cell area, up is rho
    # times that, and the plane absorbs the rest.
    zenith = 30.0
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), rho, e, zenith, sky=sky)
    calls = []
    # The plane (instance 0) would be terrain by default: with none, its
    # absorption is booked in the grid and per triangle.
    res = s.simulate_flux(2, 2, N, 2, prob_sun=prob_sun, decompose=True,
                          progress=lambda done, total, ms: calls.append((done, total)), terrain_instance_id=-1)
    rho = np.asarray(rho)
    source = (np.asarray(e) * math.cos(math.radians(zenith)) if sky is None else math.pi * np.asarray(sky))
    per_cell = source * (CELL / 2) ** 2
    assert res["downwelling"].shape == (2, 2, 2) and res["downwelling"].dtype == np.float32
    down, up = res["downwelling"].astype(np.float64), res["upwelling"].astype(np.float64)
    np.testing.assert_allclose(down.sum(axis=(0, 1)), 4 * per_cell, rtol=1e-4)
    assert np.all(np.abs(down - per_cell) <= cell_tolerance(per_cell, 4, N))
    # Each photon leaves upwards out of the cell it landed in.
    np.testing.assert_allclose(up, rho * down, rtol=1e-4)
    np.testing.assert_allclose(res["grid"], (1 - rho) * down, rtol=1e-4)
    direct, diffuse = (res["downwelling_direct"], res["downwelling_diffuse"])
    np.testing.assert_array_equal(direct if sky is None else diffuse, res["downwelling"])
    assert not (diffuse if sky is None else direct).any()
    np.testing.assert_allclose(res["incident"], 4 * per_cell, rtol=1e-5)
    np.testing.assert_allclose(res["escaped"], rho * 4 * per_cell, rtol=1e-4)
    # One row per triangle of the plane: the two hold the whole absorption.
    assert res["leaf"].shape == (2, 2)
    np.testing.assert_allclose(res["leaf"].sum(axis=0), res["grid"].sum(axis=(0, 1)), rtol=1e-5)
    assert pass_reports(calls) == [(N, N)]
    ex = res["_execution"]
    assert ex["executor"] == "vulkan.ray_query.optical_flux" and ex["field_program_profile"] == "constant"
    assert ex["dispatch_seconds"] >= 0 and ex["pipeline_create_jit_seconds"] >= 0


def test_flux_dict_keys_follow_decompose(vulkan_context, vulkan_shader):
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.4], [1.0], 20.0)
    plain = s.simulate_flux(3, 2, 1000, 1)
    assert list(plain) == ["downwelling", "upwelling", "grid", "leaf", "terrain", "escaped", "incident",
                           "grid_direct", "grid_diffuse", "_execution"]
    assert plain["downwelling"].shape == (2, 3, 1) and plain["terrain"].shape == (1,)
    split = s.simulate_flux(3, 2, 1000, 1, decompose=True)
    assert list(split)[:4] == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse"]
    # The same photons: the maps do not depend on decompose.
    np.testing.assert_array_equal(plain["downwelling"], split["downwelling"])


@pytest.mark.parametrize("terrain", [-1, 0])
def test_lambertian_plane_absorbs_in_its_layer_or_as_terrain(vulkan_context, vulkan_shader, terrain):
    rho, e, zenith = np.array([0.3, 0.6]), np.array([1.0, 2.0]), 40.0
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), rho, e, zenith)
    res = s.simulate_forward_radiation(2, 2, F([-1, -0.5, 0.5, 1]), N, 2, per_leaf=True,
                                       terrain_instance_id=terrain)
    incident = e * math.cos(math.radians(zenith)) * CELL * CELL
    absorbed = (1 - rho) * incident
    grid = res["grid"].astype(np.float64)
    assert grid.shape == (3, 2, 2, 2)
    np.testing.assert_allclose(res["incident"], incident, rtol=1e-5)
    np.testing.assert_allclose(res["escaped"], rho * incident, rtol=1e-4)
    if terrain < 0:
        # The plane at z = 0 lies in the middle layer.
        assert not grid[0].any() and not grid[2].any()
        np.testing.assert_allclose(grid[1].sum(axis=(0, 1)), absorbed, rtol=1e-4)
        assert np.all(np.abs(grid[1] - absorbed / 4) <= cell_tolerance(absorbed / 4, 4, N))
        np.testing.assert_allclose(res["leaf"].sum(axis=0), absorbed, rtol=1e-4)
        np.testing.assert_array_equal(res["grid_direct"], res["grid"])
        assert "terrain" not in res
    else:
        # The terrain instance books only terrain.
        assert not grid.any() and not res["leaf"].any()
        np.testing.assert_allclose(res["terrain"], absorbed, rtol=1e-4)
    assert list(res)[-1] == "_execution"
    ex = res["_execution"]
    assert ex["executor"] == "vulkan.ray_query.optical_forward"
    assert "dispatch_seconds" not in ex and "pipeline_create_jit_seconds" not in ex


def test_energy_closes_under_a_tabulated_sky(vulkan_context, vulkan_shader):
    # With a tabulated sky the photons count what enters and what leaves;
    # on a plane every photon is absorbed in part and leaves with the rest.
    rho, e, zenith, radiance = np.array([0.25, 0.5]), np.array([1.0, 0.5]), 30.0, np.array([0.08, 0.02])
    table = np.concatenate([np.full(512, radiance[0]), np.full(512, radiance[1])]).astype(F)
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), rho, e, zenith, directional_sky=table)
    res = s.simulate_forward_radiation(1, 1, F([-1, 1]), N, 2, prob_sun=0.5)
    absorbed = res["grid"].reshape(2).astype(np.float64)
    np.testing.assert_allclose(absorbed + res["escaped"], res["incident"], rtol=1e-4)
    np.testing.assert_allclose(res["escaped"], rho / (1 - rho) * absorbed, rtol=1e-4)
    # The sources: E cos s from the sun (half the photons), pi L from the sky
    # (the other half); the split is binomial.
    sun = e * math.cos(math.radians(zenith)) * CELL * CELL
    sky = math.pi * radiance * CELL * CELL
    se = np.abs(2 * sun - 2 * sky) * 0.5 / math.sqrt(N)
    assert np.all(np.abs(res["incident"] - (sun + sky)) <= 5 * se)


def canopy_pair(vulkan_context, vulkan_shader, kind, bands=2):
    """The same canopy on both modules: periodic, bounded (photons through
    the faces of the scene's box, the sensor's footprint as the grid), with
    textured leaves or of meshes without normals; photons start above the
    leaves."""
    if kind == "textured":
        pair = [textured_canopy(vk.VulkanSceneManager(vulkan_context, vulkan_shader), "spectral-uv", "ortho"),
                textured_canopy(cpu.EmbreeSceneManager(), "spectral-uv", "ortho")]
    else:
        normals = kind != "no normals"
        pair = [canopy_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), normals, bands),
                canopy_scene(cpu.EmbreeSceneManager(), normals, bands)]
    for s in pair:
        if kind == "bounded":
            s.set_repetitive(0, 0.0, 0.0)
        s.set_measurement_plane(4.0)
        s.build()
    return pair


def test_a_launch_plane_under_the_canopy_top_is_refused_before_any_photon(vulkan_context, vulkan_shader):
    # Leaves up to z = 3 in a periodic cell: photons start 0.1 above the
    # measurement plane, which is 0 until set, and would miss every leaf
    # above it.
    s = canopy_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader))
    calls = []
    runs = [lambda: s.simulate_flux(1, 1, 1000, 2, progress=lambda *a: calls.append(a)),
            lambda: s.simulate_forward_radiation(1, 1, F([-1, 4]), 1000, 2, progress=lambda *a: calls.append(a))]
    for run in runs:
        with pytest.raises(ValueError, match=r"\(z = 0\).*\(max_height = \d.*set_measurement_plane"):
            run()
    assert calls == []
    s.set_measurement_plane(4.0)
    for run in runs:
        run()


@pytest.mark.parametrize("kind, max_bounces, bands", [
    ("periodic", 0, 2), ("bounded", 1, 2), ("textured", 0, 2),
    ("no normals", 0, 2),  # the geometric normal shades the tilted leaves
    ("periodic", 0, 100),  # two blocks of bands over the same photons
])
def test_canopy_agrees_with_the_cpu_module(vulkan_context, vulkan_shader, kind, max_bounces, bands):
    # Sun and sky on 30 leaves over a ground: maps and absorbed radiation
    # against the CPU module's photon runs on the same scene.
    n, nx = 40000, 4
    gpu_scene, cpu_scene = canopy_pair(vulkan_context, vulkan_shader, kind, bands)
    gpu = gpu_scene.simulate_flux(nx, nx, n, bands, prob_sun=0.7, max_bounces=max_bounces)
    ref = cpu.simulate_flux_cpu(cpu_scene, nx, nx, n, bands, prob_sun=0.7, max_bounces=max_bounces)
    # A photon carries at most its source's power (sun share 0.7, sky 0.3);
    # a bounded scene's photons also enter through the box's sides.
    cos_s = math.cos(math.radians(35.0))
    photon = 3 * max(1.2 * cos_s / 0.7, math.pi * 0.08 / 0.3) * CELL * CELL / n
    assert np.ptp(ref["downwelling"]) > 0.05 * ref["downwelling"].mean()  # the leaves shade the ground unevenly
    for key in ("downwelling", "upwelling"):
        assert_maps_agree(gpu[key], ref[key], photon)
    heights = F([-1, 0.25, 1.5, 3.5])
    fg = gpu_scene.simulate_forward_radiation(2, 2, heights, n, bands, per_leaf=True, prob_sun=0.7)
    fc = cpu.simulate_forward_cpu(cpu_scene, 2, 2, heights, n, bands, per_leaf=True, prob_sun=0.7)
    assert_maps_agree(fg["grid"], fc["grid"], photon)
    # Every absorbing surface is a leaf row (the ground is no terrain here).
    np.testing.assert_allclose(fg["leaf"].sum(axis=0), fg["grid"].sum(axis=(0, 1, 2)), rtol=1e-4)
    expected = "reconstructed" if kind == "textured" else "constant"
    assert gpu["_execution"]["field_program_profile"] == expected


@pytest.mark.parametrize("kind", ["halves", "rgb-grey"])
def test_reflectance_texture_gives_each_half_its_upwelling(vulkan_context, vulkan_shader, kind):
    # Texel 0 covers x < 5 of the plane (reflectance 0.9), texel 1 the rest
    # (0.35): each column of the map sends back its own share.
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.3], [1.0], 20.0)
    s.set_thermal_mode(False, [550.0])
    masks, _ = add_texture(s, kind, REFLECTANCE)
    s.build()
    set_requirements(s, "optical_surface", masks, REFLECTANCE, 1, False)
    res = s.simulate_flux(2, 1, 4000, 1)
    np.testing.assert_allclose(res["upwelling"][0, :, 0] / res["downwelling"][0, :, 0], [0.9, 0.35], rtol=1e-4)
    assert res["_execution"]["field_program_profile"] == "reconstructed"


def test_progress_reports_batches_and_a_failing_callback_stops_the_run(vulkan_context, vulkan_shader):
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.4], [1.0], 20.0)
    # Batches hold at most 2^21 photons; the second starts where the first ended.
    n, calls = 2**21 + 1, []
    res = s.simulate_flux(1, 1, n, 1, progress=lambda done, total, ms: calls.append((done, total)))
    assert pass_reports(calls) == [(2**21, n), (n, n)]
    assert res["downwelling"][0, 0, 0] == pytest.approx(math.cos(math.radians(20.0)) * CELL * CELL, rel=1e-5)

    def fail(done, total, ms):
        raise KeyError("stop")
    with pytest.raises(KeyError, match="stop"):
        s.simulate_flux(1, 1, 100, 1, progress=fail)
    with pytest.raises(KeyError, match="stop"):
        s.simulate_forward_radiation(1, 1, F([-1, 1]), 100, 1, progress=fail)
    # The scene stays usable.
    assert s.simulate_flux(1, 1, 100, 1)["downwelling"].shape == (1, 1, 1)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(nx=0), ValueError, "Vulkan flux grid dimensions must be positive"),
    (dict(num_photons=0), ValueError, "Vulkan flux photon count must be positive"),
    (dict(num_photons=2**32), ValueError, r"at most 2\^32-1 photons per run"),
    (dict(num_bands=0), ValueError, "Vulkan flux band count must match the built scene"),
    (dict(num_bands=2), ValueError, r"^num_bands \(2\) exceeds the scene's band count \(1\)$"),
    (dict(nx=46341, ny=46341), OverflowError, "exceeds signed device index range"),
    (dict(max_depth=0), ValueError, "Vulkan flux path depths are invalid"),
    (dict(rr_depth=-1), ValueError, "Vulkan flux path depths are invalid"),
])
def test_flux_refusals(vulkan_context, vulkan_shader, kwargs, error, message):
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.4], [1.0], 20.0)
    args = dict(nx=1, ny=1, num_photons=10, num_bands=1)
    args.update(kwargs)
    with pytest.raises(error, match=message):
        s.simulate_flux(**args)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(layer_heights=F([0.0])), ValueError, "Vulkan radiation-field grid is invalid"),
    (dict(layer_heights=F([0, 1, 1])), ValueError, "layer heights must be strictly increasing"),
    (dict(layer_heights=F([1, 0])), ValueError, "layer heights must be strictly increasing"),
    (dict(layer_heights=F([[0, 1]])), ValueError, "layer_heights must be 1D"),
    (dict(num_photons=0), ValueError, r"photon count must be in \[1, 2\^32-1\]"),
    (dict(num_bands=0), ValueError, "Vulkan radiation-field band count must match the built scene"),
    (dict(num_bands=2), ValueError, r"^num_bands \(2\) exceeds the scene's band count \(1\)$"),
    (dict(max_depth=0), ValueError, "Vulkan radiation-field path depths are invalid"),
    (dict(terrain_instance_id=1), IndexError, "Vulkan terrain instance id is invalid"),
])
def test_forward_refusals(vulkan_context, vulkan_shader, kwargs, error, message):
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.4], [1.0], 20.0)
    args = dict(nx=1, ny=1, layer_heights=F([-1, 1]), num_photons=10, num_bands=1)
    args.update(kwargs)
    with pytest.raises(error, match=message):
        s.simulate_forward_radiation(**args)


def test_fewer_bands_are_the_leading_bands_of_the_full_run(vulkan_context, vulkan_shader):
    # Both runs trace every band of the scene and return the first num_bands:
    # band 0 of a 1-band run is band 0 of the 2-band run, bit for bit.
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.3, 0.6], [1.0, 2.0], 30.0,
                    sky=[0.1, 0.05])
    runs = [lambda b: s.simulate_flux(2, 2, 2000, b, prob_sun=0.5, decompose=True),
            lambda b: s.simulate_forward_radiation(2, 2, F([-1, 0.5, 1]), 2000, b, per_leaf=True, prob_sun=0.5,
                                                   terrain_instance_id=0, decompose=True)]
    for run in runs:
        assert_leading_bands(run(2), run(1))


@pytest.mark.parametrize("bands", [64, 65, 100])
def test_bands_beyond_a_dispatch_run_in_blocks_over_the_same_photons(vulkan_context, vulkan_shader, bands):
    # A dispatch carries 64 bands of a photon; more run in further blocks
    # over the same photons. On a Lambertian plane each band sends back its
    # own reflectance and absorbs the rest, and every band's map is the same
    # photons' landing places times the band's irradiance.
    rho = np.linspace(0.05, 0.9, bands).astype(F)
    e = np.linspace(2.0, 0.5, bands).astype(F)
    zenith = 30.0
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), rho, e, zenith)
    calls = []
    res = s.simulate_flux(2, 2, N, bands, progress=lambda done, total, ms: calls.append((done, total)))
    assert pass_reports(calls) == [(N, N)]
    down, up = res["downwelling"].astype(np.float64), res["upwelling"].astype(np.float64)
    assert down.shape == (2, 2, bands)
    per_cell = e * math.cos(math.radians(zenith)) * (CELL / 2) ** 2
    np.testing.assert_allclose(down.sum(axis=(0, 1)), 4 * per_cell, rtol=1e-4)
    np.testing.assert_allclose(down / per_cell, np.broadcast_to(down[..., :1] / per_cell[0], down.shape), rtol=1e-5)
    assert np.ptp(down[..., 0] / per_cell[0]) > 1e-3  # the landing places differ from cell to cell
    np.testing.assert_allclose(up, rho * down, rtol=1e-4)
    # The plane is instance 0, the flux run's terrain by default.
    np.testing.assert_allclose(res["terrain"], (1 - rho) * down.sum(axis=(0, 1)), rtol=1e-4)
    # Fewer bands asked for are the leading bands of the same blocks.
    part = s.simulate_flux(2, 2, N, bands - 30)["downwelling"]
    assert part.tobytes() == np.ascontiguousarray(res["downwelling"][..., :bands - 30]).tobytes()
    fwd = s.simulate_forward_radiation(1, 1, F([-1, 1]), N, bands)
    incident = 4 * per_cell
    np.testing.assert_allclose(fwd["incident"], incident, rtol=1e-5)
    np.testing.assert_allclose(fwd["grid"].reshape(bands), (1 - rho) * incident, rtol=1e-4)


def test_spectra_outside_the_table_are_refused(vulkan_context, vulkan_shader):
    # The table holds reflectance and sun (two bands each); a sun or sky
    # spectrum starting at the sky's slot runs past its end.
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.4, 0.5], [1.0, 1.0], 20.0)
    s.set_emitter(0, np.float32([0, 0, -1]), 4)
    with pytest.raises(IndexError, match="Vulkan flux sun spectrum is invalid"):
        s.simulate_flux(1, 1, 10, 2)
    s.set_emitter(0, np.float32([0, 0, -1]), 2)
    s.set_sky(4)
    with pytest.raises(IndexError, match="sky spectrum is invalid"):
        s.simulate_flux(1, 1, 10, 2)
    with pytest.raises(IndexError, match="sky spectrum is invalid"):
        s.simulate_forward_radiation(1, 1, F([-1, 1]), 10, 2)


def test_unbuilt_scenes_are_refused(vulkan_context, vulkan_shader):
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    with pytest.raises(RuntimeError, match="build the scene before simulating flux"):
        s.simulate_flux(1, 1, 10, 1)
    with pytest.raises(RuntimeError, match="build the scene before simulating a radiation field"):
        s.simulate_forward_radiation(1, 1, F([0, 1]), 10, 1)
