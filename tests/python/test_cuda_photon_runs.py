"""Simulator.simulate_forward, simulate_flux and simulate_four_component of
_engine_cuda on the emulated platform: a periodic Lambertian plane under the
sun and the sky against rho, E mu_s and pi L; a black turbid slab against
Beer's law and energy closure; a leaf canopy against the CPU module's runs on
the same scene; the sunlit and shaded ground beside an opaque strip; what
the runs refuse before any device step, and failed device steps."""
import math
import os

import numpy as np
import pytest

from media_scenes import box
from test_photon_runs import (CELL, DIRS, QUAD, SHA, UP4, ZENITH, assert_leading_bands, backward_radiance, cell_quad,
                              forward_radiance, periodic_scene, random_leaves, slab_scene, sun_direction)

cu = pytest.importorskip("_engine_cuda")
cpu = pytest.importorskip("_engine_cpu")

from optix_platform import fresh_platform  # noqa: F401,E402 (autouse)

PROGRAMS = os.path.join(os.path.dirname(cu.__file__), "programs") + os.sep
F = np.float32
MU = math.cos(math.radians(ZENITH))
TILE = CELL * CELL


@pytest.fixture
def context():
    return cu.OptiXContext()


@pytest.fixture
def sim(context):
    return cu.Simulator(context, PROGRAMS)


def platform_memory():
    state = cu._test_platform_state_optix()
    return state["allocations"], state["bytes"]


def test_lambertian_plane_gives_rho_in_every_direction_and_e_mu_per_unit_area(context, sim):
    rho, e, sky = F([0.3, 0.6]), F([1.0, 2.0]), [0.2, 0.4]
    s = periodic_scene(rho, e, sky=sky, s=cu.SceneManager(context))
    n, calls = 20000, []
    res = sim.simulate_forward(s, 2, 2, F([-1, 1]), n, 2, brf_directions=DIRS.reshape(-1), num_brf_dirs=len(DIRS),
                               terrain_instance_id=0, track_incident=True, progress=lambda *a: calls.append(a))
    assert list(res) == ["grid", "brf", "albedo", "terrain", "escaped", "incident", "_execution"]
    # Sun photons only (prob_sun 1), each of the same power: exact budgets.
    incident = e * MU * TILE
    np.testing.assert_allclose(res["incident"], incident, rtol=1e-5)
    np.testing.assert_allclose(res["albedo"], rho * incident, rtol=1e-5)
    np.testing.assert_allclose(res["terrain"], (1 - rho) * incident, rtol=1e-5)
    np.testing.assert_array_equal(res["escaped"], res["albedo"])
    assert not res["grid"].any()  # the floor is terrain
    # BRF = pi (power sent towards v per unit cosine) / incident power = rho.
    cos_v = DIRS[:, 2] / np.linalg.norm(DIRS, axis=1)
    np.testing.assert_allclose(math.pi * res["brf"] / (cos_v[:, None] * incident), np.tile(rho, (len(DIRS), 1)),
                               rtol=1e-4)
    ref = cpu.simulate_forward_cpu(periodic_scene(rho, e, sky=sky), 2, 2, F([-1, 1]), n, 2, brf_directions=DIRS,
                                   num_brf_dirs=len(DIRS), terrain_instance_id=0)
    np.testing.assert_allclose(res["brf"], ref["brf"], rtol=1e-5)
    # Batches of launch_batch_shape: 1024 x 19 photons, then the rest.
    assert [c[:2] for c in calls] == [(19456, n), (n, n)] and calls[1][2] >= calls[0][2] >= 0
    ex = res["_execution"]
    assert (ex["backend"], ex["workflow"], ex["executor"]) == ("optix", "optical_brf", "optix.cuda.optical_brf")
    assert ex["field_program_key"] == "optix:optical_surface:mesh:constant:2:v1"
    assert "pipeline_create_jit_seconds" not in ex and "dispatch_seconds" not in ex  # not measured

    nx, ny, n = 4, 2, 40000
    flux = sim.simulate_flux(s, nx, ny, n, 2, decompose=True)
    assert list(flux) == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse", "_execution"]
    # Each cell takes a binomial share of photons of equal power.
    down = flux["downwelling"].astype(np.float64) / (TILE / (nx * ny))
    sigma = math.sqrt((nx * ny - 1) / n)
    assert down.shape == (ny, nx, 2)
    np.testing.assert_allclose(down, np.broadcast_to(e * MU, down.shape), rtol=4 * sigma)
    np.testing.assert_allclose(flux["upwelling"], rho * flux["downwelling"], rtol=1e-5)
    np.testing.assert_array_equal(flux["downwelling_direct"], flux["downwelling"])
    assert not flux["downwelling_diffuse"].any()
    ex = flux["_execution"]
    assert (ex["workflow"], ex["executor"]) == ("optical_flux", "optix.cuda.optical_flux")
    assert ex["pipeline_create_jit_seconds"] >= 0 and ex["dispatch_seconds"] >= 0
    # Sky photons alone: pi L over the tile, each photon of the same power.
    sky_maps = sim.simulate_flux(s, nx, ny, n, 2, prob_sun=0.0)
    assert list(sky_maps) == ["downwelling", "upwelling", "_execution"]
    np.testing.assert_allclose(sky_maps["downwelling"].sum(axis=(0, 1)), math.pi * F(sky) * TILE, rtol=1e-4)


def test_black_turbid_slab_closes_energy_and_absorbs_as_beers_law_says(context, sim):
    lai, n = 2.0, 20000
    s = slab_scene((0.0, 0.0), 0.0, lai=lai, s=cu.SceneManager(context))
    res = sim.simulate_forward(s, 1, 1, F([0.0, 0.2, 0.7, 1.2, 2.0]), n, 1, per_leaf=True, terrain_instance_id=0,
                               track_incident=True, decompose=True)
    assert list(res) == ["grid", "grid_direct", "grid_diffuse", "leaf", "terrain", "escaped", "incident",
                         "_execution"]
    incident = float(res["incident"][0])
    assert incident == pytest.approx(MU * TILE, rel=1e-5)
    layers = res["grid"].reshape(4).astype(np.float64)
    # Black leaves and ground: every photon ends where it is absorbed, or leaves.
    assert layers.sum() + res["terrain"][0] + res["escaped"][0] == pytest.approx(incident, rel=1e-5)
    absorbed = 1 - math.exp(-0.5 * lai / MU)  # spherical leaves: G = 1/2
    sigma = math.sqrt(absorbed * (1 - absorbed) / n)
    assert layers.sum() / incident == pytest.approx(absorbed, abs=4 * sigma)
    half = 1 - math.exp(-0.5 * lai / 2 / MU)
    assert layers[0] == layers[3] == 0  # no leaf below or above the slab
    assert layers[2] / incident == pytest.approx(half, abs=4 * sigma)
    np.testing.assert_array_equal(res["grid_direct"], res["grid"])
    assert not res["grid_diffuse"].any()
    # Leaf rows are the CPU module's: the triangles' (ground and hull; the
    # ground is the terrain, the hull absorbs nothing), then the medium's,
    # which holds every leaf the grid counts.
    host = cpu.simulate_forward_cpu(slab_scene((0.0, 0.0), 0.0, lai=lai), 1, 1, F([0.0, 0.2, 0.7, 1.2, 2.0]), n, 1,
                                    per_leaf=True, terrain_instance_id=0)
    assert res["leaf"].shape == host["leaf"].shape == (2 + 12 + 1, 1)
    assert not res["leaf"][:14].any()
    assert res["leaf"][14, 0] == pytest.approx(layers.sum(), rel=1e-5)
    assert res["_execution"]["field_program_key"] == "optix:optical_surface:turbid:reconstructed:1:v1"


def two_slabs_scene(lais, s):
    """A black ground (instance 0, the terrain) under two slabs of black
    spherical leaves, z in [0.2, 1.2], side by side along x (instances 1 and
    2, media 0 and 1 of area index lais[0] and lais[1]), under a zenith sun of
    1 W m^-2."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.0, 0.0, 0.0, 0.0, 1.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    for _ in lais:
        s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    s.add_instance(s.add_mesh(cell_quad(0.0), UP4, QUAD, 0))
    for k in range(len(lais)):
        hull, tris = box((k * CELL / 2, 0.0, 0.2), ((k + 1) * CELL / 2, CELL, 1.2))
        s.add_instance(s.add_mesh(hull, np.tile(F([0, 0, 1]), (len(hull), 1)), tris, k + 1))
    s.set_optical_turbid_media(F(lais), np.int32([0, 0]), np.int32([1, 1]), F([0.0, 0.0]), np.int32([-1, 0, 1]))
    s.set_emitter(0, F([0.0, 0.0, 1.0]), 4)
    s.set_repetitive(1000, CELL, CELL)
    s.set_measurement_plane(1.2)
    s.set_sensor(0, 8, 8, CELL, CELL, np.float32([1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 5, 0, 0, 0, 1]))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


def test_leaf_rows_of_two_media_follow_the_triangles_in_medium_order_as_on_the_cpu(context, sim):
    # Straight down through black leaves, each slab absorbs Beer's share of
    # the half of the tile above it: (1 - exp(-G LAI)) E TILE / 2, G = 1/2.
    lais, n = (1.0, 3.0), 20000
    layers = F([0.0, 0.2, 1.2, 2.0])
    device = sim.simulate_forward(two_slabs_scene(lais, cu.SceneManager(context)), 1, 1, layers, n, 1,
                                  per_leaf=True, terrain_instance_id=0)
    host = cpu.simulate_forward_cpu(two_slabs_scene(lais, cpu.EmbreeSceneManager()), 1, 1, layers, n, 1,
                                    per_leaf=True, terrain_instance_id=0)
    triangles = 2 + 2 * 12
    for res in (host, device):
        leaf = res["leaf"][:, 0].astype(np.float64)
        assert leaf.shape == (triangles + 2,) and not leaf[:triangles].any()
        assert leaf[triangles:].sum() == pytest.approx(res["grid"].sum(), rel=1e-5)  # the leaves are the grid's
        for k, lai in enumerate(lais):
            # Each photon carries TILE / n and ends in slab k with q = p / 2.
            q = (1 - math.exp(-0.5 * lai)) / 2
            sigma = TILE * math.sqrt(q * (1 - q) / n)
            assert leaf[triangles + k] == pytest.approx(TILE * q, abs=4 * sigma), k


def canopy(s=None):
    """60 leaves of two bands over a Lambertian floor (instance 0), sun and sky."""
    return periodic_scene([0.2, 0.5], [1.0, 0.7], sky=[0.1, 0.05], sheet=[(0.45, 0.4), (0.1, 0.05)],
                          leaves=random_leaves(60), s=s)


LAYERS = F([0.0, 0.5, 1.0, 2.0])
CANOPY_FORWARD = dict(per_leaf=True, num_brf_dirs=len(DIRS), prob_sun=0.7, max_depth=1000, terrain_instance_id=0)


def cpu_tallies(photons):
    s = canopy()
    fwd = cpu.simulate_forward_cpu(s, 3, 2, LAYERS, photons, 2, brf_directions=DIRS, **CANOPY_FORWARD)
    flux = cpu.simulate_flux_cpu(s, 3, 2, photons, 2, prob_sun=0.7, max_depth=1000, decompose=True)
    return [fwd[k] for k in ("grid", "leaf", "terrain", "albedo", "brf")] + \
        [flux[k] for k in ("downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse")]


def batch_means(batch, batches):
    """Each tally of the CPU module's runs of batches x batch photons, batch by
    batch: photons are seeded by their index, so a run of k batches repeats
    the k - 1 before, and (tallies being means over the photons)
    k T_k - (k - 1) T_(k-1) is the mean of batch k. Shape [batches, ...]."""
    runs = [[t.astype(np.float64) for t in cpu_tallies(k * batch)] for k in range(1, batches + 1)]
    return [np.array([runs[0][i]] + [k * runs[k - 1][i] - (k - 1) * runs[k - 2][i] for k in range(2, batches + 1)])
            for i in range(len(runs[0]))]


def test_leaf_canopy_agrees_with_the_cpu_module_and_repeats_bit_for_bit(context, sim):
    # The tallies of 6 x 3000 photons; the CPU module's batch means give the
    # standard error of each (the two modules' estimates share it).
    batch, batches = 3000, 6
    n = batch * batches
    s = canopy(cu.SceneManager(context))

    def gpu_run():
        fwd = sim.simulate_forward(s, 3, 2, LAYERS, n, 2, brf_directions=DIRS.reshape(-1), **CANOPY_FORWARD)
        flux = sim.simulate_flux(s, 3, 2, n, 2, prob_sun=0.7, max_depth=1000, decompose=True)
        return [fwd[k] for k in ("grid", "leaf", "terrain", "albedo", "brf")] + \
            [flux[k] for k in ("downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse")]

    gpu = gpu_run()
    names = ["grid", "leaf", "terrain", "albedo", "brf", "downwelling", "upwelling", "direct", "diffuse"]
    within = []
    for name, g, b in zip(names, gpu, batch_means(batch, batches)):
        g, mean = g.astype(np.float64), b.mean(axis=0)
        assert g.shape == mean.shape, name
        # Band totals within 3.5 combined standard errors.
        totals = b.reshape(batches, -1, 2).sum(axis=1)
        combined = math.sqrt(2) * totals.std(axis=0, ddof=1) / math.sqrt(batches)
        difference = np.abs(g.reshape(-1, 2).sum(axis=0) - totals.mean(axis=0))
        assert np.all(difference <= 3.5 * combined + 1e-6 * np.abs(totals.mean(axis=0))), (name, difference, combined)
        combined = math.sqrt(2) * b.std(axis=0, ddof=1) / math.sqrt(batches)
        within.append(np.abs(g - mean) <= 3 * combined + 1e-6 * np.abs(mean))
    cells = np.concatenate([w.ravel() for w in within])
    assert cells.mean() >= 0.95
    # The leaves' rows hold the whole grid; the floor's rows nothing (it is terrain).
    assert gpu[1].shape == (2 + 2 * 60, 2) and not gpu[1][:2].any()
    np.testing.assert_allclose(gpu[1].sum(axis=0), gpu[0].sum(axis=(0, 1, 2)), rtol=1e-5)
    # The same photons again: every tally bit for bit.
    again = gpu_run()
    assert all(a.tobytes() == b.tobytes() for a, b in zip(again, gpu))


def test_forward_reflectance_of_leaves_with_a_size_has_the_backward_hotspot(context, sim):
    # The device photons book what they send towards each view through the
    # shared media walk: at a sun photon's first event the way out is
    # corrected for the leaves it shares with the way in, as the CPU module's
    # backward image corrects the sun it sees (37 % more looking along the
    # sun). 8 x 2000 photons, 256 x 64 camera samples: about 1 % each.
    views = [(0.0, 0.0, 1.0), tuple(sun_direction(ZENITH)), (-0.5, 0.3, 0.8)]

    def device_brf(s, photons, bands, v):
        return sim.simulate_forward(s, 1, 1, F([0.0, 3.0]), photons, bands, brf_directions=v.reshape(-1),
                                    num_brf_dirs=len(v), max_depth=100)["brf"]

    leaves = dict(leaf=(0.45, 0.45), ground=0.2, lai=3.0, leaf_length=0.05)
    forward, forward_se = forward_radiance(slab_scene(s=cu.SceneManager(context), **leaves), 1, views, 2000, 8,
                                           run=device_brf)
    backward, backward_se = backward_radiance(slab_scene(**leaves), views, 64)
    combined = np.sqrt(forward_se ** 2 + backward_se ** 2)
    assert np.all(np.abs(forward - backward) <= 3 * combined), (forward, backward, combined)


def test_fewer_bands_are_the_leading_bands_of_the_full_run(context, sim):
    # Both runs trace every band of the scene and return the first num_bands:
    # band 0 of a 1-band run is band 0 of the 2-band run, bit for bit.
    s = canopy(cu.SceneManager(context))
    n = 3000
    forward_args = dict(brf_directions=DIRS.reshape(-1), track_incident=True, decompose=True, **CANOPY_FORWARD)
    runs = [(sim.simulate_forward(s, 3, 2, LAYERS, n, 2, **forward_args),
             sim.simulate_forward(s, 3, 2, LAYERS, n, 1, **forward_args)),
            (sim.simulate_flux(s, 3, 2, n, 2, prob_sun=0.7, decompose=True),
             sim.simulate_flux(s, 3, 2, n, 1, prob_sun=0.7, decompose=True))]
    for full, one in runs:
        assert_leading_bands(full, one)
        assert all(full[key][..., 1].any() for key in one if key != "_execution")  # the second band holds values


def strip_scene(s):
    """A periodic Lambertian ground (instance 0) under a black opaque strip
    1 m wide across x at 2 m (instance 1) in a 4 m tile, the sun 45 degrees
    from the zenith towards +y: the strip hides a quarter of the ground from
    a nadir view and shades another quarter, 2 m away. 16 x 16 pixels of the
    orthographic view fall wholly into one of them."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3, 0.0, 1.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.lambertian")
    s.add_instance(s.add_mesh(cell_quad(0.0), UP4, QUAD, 0))
    strip = F([[0, 1.5, 2.0], [CELL, 1.5, 2.0], [CELL, 2.5, 2.0], [0, 2.5, 2.0]])
    s.add_instance(s.add_mesh(strip, UP4, QUAD, 1))
    s.set_emitter(0, F([0.0, math.sqrt(0.5), math.sqrt(0.5)]), 2)
    s.set_repetitive(1000, CELL, CELL)
    s.set_measurement_plane(2.0)
    s.set_sensor(0, 16, 16, CELL, CELL, F([1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 5, 0, 0, 0, 1]))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    return s


def test_four_components_beside_an_opaque_strip(context, sim):
    res = sim.simulate_four_component(strip_scene(cu.SceneManager(context)), num_samples=16, terrain_instance_id=0)
    assert list(res) == ["labels", "fractions", "_execution"]
    assert res["labels"].dtype == np.uint8 and res["labels"].shape == (16, 16)
    assert res["fractions"].shape == (16, 16, 4)
    # Sunlit soil, sunlit leaf (the strip's top), shaded soil, shaded leaf.
    np.testing.assert_allclose(res["fractions"].reshape(-1, 4).mean(axis=0), [0.5, 0.25, 0.25, 0.0], atol=1e-3)
    ref = cpu.simulate_four_component_cpu(strip_scene(cpu.EmbreeSceneManager()), num_samples=16,
                                          terrain_instance_id=0)
    assert np.mean(res["labels"] == ref["labels"]) >= 0.95
    ex = res["_execution"]
    assert (ex["workflow"], ex["executor"]) == ("four_component_classification", "optix.cuda.four_component")
    assert ex["pipeline_create_jit_seconds"] >= 0 and ex["dispatch_seconds"] >= 0
    assert ("Run FourComponentImager sunlit/shaded leaf/soil classification (Orthographic sensor only).\n\n"
            "Returns a dict with 'labels' uint8[height, width] (0-4; 1=sunlit soil") in cu.Simulator.simulate_four_component.__doc__


def test_four_component_after_runs_on_another_scene_reads_its_own_scene(context, sim):
    # Every run rebuilds the optical binding records and frees the old ones:
    # a four-component table kept from an earlier run would point at freed
    # records, or at another scene's meshes.
    strip = strip_scene(cu.SceneManager(context))
    first = sim.simulate_four_component(strip, num_samples=4, terrain_instance_id=0)
    plane = periodic_scene([0.5], [1.0], s=cu.SceneManager(context))
    sim.simulate_forward(plane, layer_heights=F([0, 2]), num_photons=100)
    other = sim.simulate_four_component(plane, num_samples=4, terrain_instance_id=0)
    assert np.all(other["labels"] == 1)
    again = sim.simulate_four_component(strip, num_samples=4, terrain_instance_id=0)
    assert again["labels"].tobytes() == first["labels"].tobytes()
    assert again["fractions"].tobytes() == first["fractions"].tobytes()


def forward(sim, s, **kw):
    args = dict(nx=2, ny=2, layer_heights=F([0, 1, 2]), num_photons=500, num_bands=1)
    return sim.simulate_forward(s, **{**args, **kw})


def flux(sim, s, **kw):
    return sim.simulate_flux(s, **{**dict(nx=2, ny=2, num_photons=500, num_bands=1), **kw})


def four(sim, s, **kw):
    return sim.simulate_four_component(s, **kw)


@pytest.mark.parametrize("run, keywords, error, message", [
    (forward, {"layer_heights": F([1.0])}, RuntimeError, r"^layer_heights needs at least 2 values$"),
    (forward, {"num_brf_dirs": 2, "brf_directions": F([0, 0, 1, 0.5, 0])}, ValueError, "brf_directions"),
    (forward, {"num_bands": 2}, ValueError, r"^num_bands \(2\) exceeds the scene's band count \(1\)$"),
    (forward, {"num_bands": 0, "per_leaf": True}, ValueError, r"^num_bands \(0\) must be at least 1$"),
    # The light the photons carry: a probability, and a count that launches some.
    (forward, {"prob_sun": 1.5}, ValueError, r"^prob_sun must be in \[0, 1\]$"),
    (forward, {"prob_sun": -0.5}, ValueError, r"^prob_sun must be in \[0, 1\]$"),
    (forward, {"prob_sun": float("nan")}, ValueError, r"^prob_sun must be in \[0, 1\]$"),
    (forward, {"num_photons": -5}, ValueError, r"^num_photons must not be negative \(got -5\)$"),
    (flux, {"prob_sun": 1.5}, ValueError, r"^prob_sun must be in \[0, 1\]$"),
    (flux, {"prob_sun": float("nan")}, ValueError, r"^prob_sun must be in \[0, 1\]$"),
    (forward, {"nx": 0}, ValueError, "^absorption grid dimensions and band count must be positive$"),
    (forward, {"nx": 65536, "ny": 65536}, OverflowError, "exceeds signed device index range"),
    (forward, {"brf_directions": F([[0, 0, 1]]), "num_brf_dirs": 1}, ValueError,
     r"^array has incorrect number of dimensions: 2; expected 1$"),
    (flux, {"num_photons": 0}, RuntimeError, r"^simulate_flux: num_photons must be > 0$"),
    (flux, {"ny": 0}, ValueError, "^irradiance-map grid dimensions and band count must be positive$"),
    (flux, {"nx": 65536, "ny": 65536}, OverflowError,
     "^irradiance-map grid element count exceeds signed device index range$"),
    (flux, {"num_bands": 3}, ValueError, r"^num_bands \(3\) exceeds the scene's band count \(1\)$"),
    (four, {"num_samples": 0}, ValueError, r"^num_samples must be > 0$"),
])
def test_refused_calls_change_nothing(context, sim, run, keywords, error, message):
    s = periodic_scene([0.4], [1.0], s=cu.SceneManager(context))
    before = [forward(sim, s, num_brf_dirs=1, brf_directions=F([0, 0, 1]), per_leaf=True), flux(sim, s),
              four(sim, s, num_samples=2)]
    memory, calls = platform_memory(), []
    progress = {"progress": lambda *a: calls.append(a)} if run is not four else {}
    with pytest.raises(error, match=message):
        run(sim, s, **keywords, **progress)
    assert calls == [] and platform_memory() == memory
    after = [forward(sim, s, num_brf_dirs=1, brf_directions=F([0, 0, 1]), per_leaf=True), flux(sim, s),
             four(sim, s, num_samples=2)]
    for a, b in zip(before, after):
        assert all(a[k].tobytes() == b[k].tobytes() for k in a if k != "_execution")


@pytest.mark.parametrize("run", [forward, flux, four])
def test_runs_refuse_an_unbuilt_scene_and_the_flux_maps_an_unsized_scene(context, sim, run):
    s = cu.SceneManager(context)
    with pytest.raises(RuntimeError, match=r"^Scene not built\.$"):
        run(sim, s)
    # Neither a periodic tile nor a sensor footprint: no extent for the maps,
    # and a perspective sensor for the four components.
    s = periodic_scene([0.4], [1.0], s=cu.SceneManager(context))
    s.set_repetitive(0, 0.0, 0.0)
    s.set_sensor(1, 8, 8, 0.0, 0.0, F([1, 0, 0, 2, 0, 1, 0, 2, 0, 0, 1, 5, 0, 0, 0, 1]), 40.0)
    if run is flux:
        with pytest.raises(ValueError, match="scene extent must be at least the minimum normalized float"):
            run(sim, s)
    elif run is four:
        with pytest.raises(ValueError, match=r"^FourComponentImager requires an orthographic sensor\.$"):
            run(sim, s)
    else:  # an unsized grid spans 30 x 30 scene units
        assert forward(sim, s, num_brf_dirs=0)["grid"].shape == (2, 2, 2, 1)


@pytest.mark.parametrize("run", [forward, flux])
def test_a_launch_plane_under_the_canopy_top_is_refused(context, sim, run):
    # A box of leaves standing on the ground, the measurement plane left unset.
    s = slab_scene((0.0, 0.0), 0.0, lai=3.0, bottom=0.0, top=1.0, plane=None, s=cu.SceneManager(context))
    with pytest.raises(ValueError, match=r"\(max_height = 1\).*set_measurement_plane"):
        run(sim, s)
    s.set_measurement_plane(1.0)
    assert run(sim, s)["_execution"]["native"]


def mixed_media_scene(s):
    """Leaves in a 0.4 m layer inside a 1 m homogeneous slab over a periodic
    ground: the media walks follow no photon through both at once."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3, 0.4, 0.4, 0.3, 1.0, 0.5, 0.5, 0.0, 0.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_instance(s.add_mesh(cell_quad(0.0), UP4, QUAD, 0))
    for k, (lo, hi) in enumerate([(0.2, 1.2), (0.5, 0.9)]):
        hull, tris = box((0.0, 0.0, lo), (CELL, CELL, hi))
        s.add_instance(s.add_mesh(hull, np.zeros((0, 3), F), tris, 2 - k))
    s.set_optical_turbid_media(F([0.0, 2.0]), np.int32([0, 0]), np.int32([1, 1]), F([0, 0]), np.int32([-1, 1, 0]))
    s.set_homogeneous_medium(0, 5, 0.0, 1.0, 0.5)
    s.set_emitter(0, sun_direction(ZENITH), 4)
    s.set_repetitive(1000, CELL, CELL)
    s.set_measurement_plane(1.2)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


@pytest.mark.parametrize("name, gpu_run, cpu_run", [
    ("forward", forward, lambda s: cpu.simulate_forward_cpu(s, 1, 1, F([0, 2]), 500, 1)),
    ("flux", flux, lambda s: cpu.simulate_flux_cpu(s, 1, 1, 500, 1)),
])
def test_photons_the_media_walks_cannot_follow_fail_the_run_as_on_the_cpu(context, sim, name, gpu_run, cpu_run):
    message = rf"^{name} photon tracing could not follow a photon through the optical media \(transport error flags 8\)$"
    with pytest.raises(RuntimeError, match=message):
        cpu_run(mixed_media_scene(cpu.EmbreeSceneManager()))
    with pytest.raises(RuntimeError, match=message):
        gpu_run(sim, mixed_media_scene(cu.SceneManager(context)))


def test_batches_progress_and_the_dict_of_each_request(context, sim, capfd):
    s = periodic_scene([0.4], [1.0], s=cu.SceneManager(context))
    res = forward(sim, s, layer_heights=F([0, 1, 2]), num_photons=0)
    assert list(res) == ["grid", "escaped", "_execution"] and res["grid"].shape == (2, 2, 2, 1)
    assert not res["grid"].any() and not res["escaped"].any()
    assert "Forward: 0 photons (0 batches), 2x2x2 grid, 1 bands = " in capfd.readouterr().out
    assert res["_execution"]["workflow"] == "optical_forward"
    # A second run with fewer layers and without the split returns nothing of the first.
    forward(sim, s, decompose=True, layer_heights=F([0, 1, 2, 3]))
    res = forward(sim, s, layer_heights=F([0, 2]))
    assert list(res) == ["grid", "escaped", "_execution"] and res["grid"].shape == (1, 2, 2, 1)
    assert res["grid"].sum() == pytest.approx(0.6 * MU * TILE, rel=1e-5)

    def stop(done, total, ms):
        raise KeyError("stop")
    memory = None
    for run in (forward, flux):
        run(sim, s)
        memory = platform_memory()
        with pytest.raises(KeyError, match="stop"):
            run(sim, s, progress=stop)
        # The run's own buffers went with it: what is left is what a run keeps.
        assert platform_memory() == memory
        with pytest.raises(TypeError):
            run(sim, s, progress=5)
    out = capfd.readouterr().out
    assert "Forward flux (GPU): 500 photons, grid 2x2, 1 bands, max_bounces_record=-1\n" in out
    assert "Forward flux (GPU): 500 photons (1 batches) = " in out


def test_max_depth_override_of_the_flux_run(context, sim, monkeypatch, capfd):
    s = periodic_scene([0.4], [1.0], s=cu.SceneManager(context))
    assert flux(sim, s)["upwelling"].sum() > 0
    monkeypatch.setenv("VORN_MAX_DEPTH", "1")
    res = flux(sim, s, max_depth=16)
    assert "[GPU flux] VORN_MAX_DEPTH=1\n" in capfd.readouterr().out
    # One segment: photons are counted where they land and go no further.
    assert res["downwelling"].sum() > 0 and not res["upwelling"].any()
    monkeypatch.setenv("VORN_MAX_DEPTH", "deep")
    assert flux(sim, s)["upwelling"].sum() > 0
    assert "VORN_MAX_DEPTH" not in capfd.readouterr().out


# (run, armed step, message)
FAILED_STEPS = [
    (forward, "sbt rg fwd upload", "CUDA: sbt rg fwd upload - "),
    (forward, "fpar zero", "CUDA: fpar zero - "),
    (forward, "fpar direct grid", "CUDA: fpar direct grid - "),
    (forward, "layers upload", "CUDA: layers upload - "),
    (forward, "leaf off", "CUDA: leaf off - "),
    (forward, "terrain zero", "CUDA: terrain zero - "),
    (forward, "brf dirs up", "CUDA: brf dirs up - "),
    (forward, "albedo zero", "CUDA: albedo zero - "),
    (forward, "forward incident buf", "CUDA: forward incident buf - "),
    (forward, "transport status reset", "CUDA: transport status reset - "),
    (forward, "params fwd", "CUDA: params fwd - "),
    (forward, "optixLaunch", r"OptiX: launch fwd \("),
    (forward, "cudaDeviceSynchronize", "CUDA: sync fwd - "),
    (forward, "download fpar diffuse", "CUDA: download fpar diffuse - "),
    (forward, "download brf", "CUDA: download brf - "),
    (forward, "download forward incident", "CUDA: download forward incident - "),
    (flux, "sbt rg flux alloc", "CUDA: sbt rg flux alloc - "),
    (flux, "flux up zero", "CUDA: flux up zero - "),
    (flux, "flux diffuse alloc", "CUDA: flux diffuse alloc - "),
    (flux, "params flux", "CUDA: params flux - "),
    (flux, "optixLaunch", r"OptiX: launch flux \("),
    (flux, "download flux diffuse", "CUDA: download flux diffuse - "),
    (four, "sbt hg", "CUDA: sbt hg - "),
    (four, "fc_params_up", "CUDA: fc_params_up - "),
    (four, "optixLaunch", r"OptiX: four_component_launch \("),
    (four, "cudaDeviceSynchronize", "CUDA: four_component_sync - "),
    (four, "fc_dl_fractions", "CUDA: fc_dl_fractions - "),
]

FULL_REQUESTS = {
    forward: dict(per_leaf=True, num_brf_dirs=2, brf_directions=DIRS[:2].reshape(-1), terrain_instance_id=0,
                  track_incident=True, decompose=True, prob_sun=0.6),
    flux: dict(decompose=True, prob_sun=0.6),
    four: dict(num_samples=3, terrain_instance_id=0),
}


@pytest.mark.parametrize("run, step, message", FAILED_STEPS)
def test_a_failed_device_step_raises_its_label_and_the_next_run_is_whole(context, sim, run, step, message):
    s = periodic_scene([0.4], [1.0], sky=[0.2], leaves=random_leaves(6), s=cu.SceneManager(context))
    request = FULL_REQUESTS[run]
    first = run(sim, s, **request)
    memory = platform_memory()
    cu._fail_next_platform_call_optix(step, 0)
    with pytest.raises(RuntimeError, match=message):
        run(sim, s, **request)
    # Nothing the run owned is left behind.
    assert platform_memory()[0] <= memory[0]
    again = run(sim, s, **request)
    assert list(again) == list(first)
    assert all(again[k].tobytes() == first[k].tobytes() for k in first if k != "_execution")
    assert platform_memory() == memory


# Runs started from a progress callback, each on the simulator that is running.
NESTED = {
    "simulate": lambda sim, s: sim.simulate(s, spp=1),
    "forward": lambda sim, s: forward(sim, s),
    "flux": lambda sim, s: flux(sim, s),
    "four_component": lambda sim, s: four(sim, s, num_samples=1),
}


@pytest.mark.parametrize("outer", ["forward", "flux"])
def test_a_run_started_during_a_run_is_refused_and_the_outer_result_is_unchanged(context, sim, outer):
    s = periodic_scene(F([0.3]), F([1.0]), sky=[0.2], s=cu.SceneManager(context))
    start = {"forward": lambda progress: forward(sim, s, num_photons=20000, prob_sun=0.5, progress=progress),
             "flux": lambda progress: flux(sim, s, num_photons=20000, prob_sun=0.5, progress=progress)}[outer]
    reference = start(None)
    refused = []

    def nested(done, total, ms):
        # Each would remake the buffers and tables the outer run still reads.
        for name, run in NESTED.items():
            with pytest.raises(RuntimeError, match="a run is already in progress on this simulator"):
                run(sim, s)
            refused.append(name)

    res = start(nested)
    assert refused and refused == list(NESTED) * (len(refused) // len(NESTED))
    for key in reference:
        if key != "_execution":
            assert res[key].tobytes() == reference[key].tobytes(), key
    # A second simulator on the same context may run meanwhile.
    other = cu.Simulator(context, PROGRAMS)
    res = start(lambda *a: NESTED["flux"](other, s))
    assert res["downwelling" if outer == "flux" else "grid"].tobytes() == \
        reference["downwelling" if outer == "flux" else "grid"].tobytes()

    # The guard ends with the run, and with a run that failed.
    def fail(done, total, ms):
        raise KeyError("stop")
    with pytest.raises(KeyError):
        start(fail)
    key = "downwelling" if outer == "flux" else "grid"
    assert start(None)[key].tobytes() == reference[key].tobytes()
