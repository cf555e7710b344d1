"""RPV and water surfaces in every run of every module, against physics: an
RPV surface in its Lambertian limit is the Lambertian surface of reflectance
rho0 (image, BRF, forward tallies, energy balance, LiDAR, leaf transfer); a
rough water surface absorbs what its directional-hemispherical reflectance,
integrated here by a fine quadrature of the model, leaves, down to a low
sun; the photon runs keep over an RPV or water ground exactly what its
reflectance leaves and close their energy budget over a canopy above it; the
leaf transfer of a canopy over such a ground matches the forward run's; and
out-of-range parameters make a black surface, never NaN, with one warning
per run naming the parameter."""
import math
import re
import warnings

import numpy as np
import pytest

import _engine_cpu as cpu
from directional_models import cox_munk, rpv_reflectance, water_bihemispherical, water_reflectance
from media_scenes import CELL, QUAD, SHA, SPHERICAL, UP4, box

F = np.float32
I = np.int32
MODULES = ["cpu", "cuda", "vulkan"]
MODELS = {"surface.lambertian": 1, "surface.rpv": 2, "surface.water": 16}
ZENITH = 30.0
HEIGHT = 1.0  # of the leaf box
CANOPY_LAI = 1.5
# Red and near-infrared leaves (R = Rb, T) over a soil of each model.
LEAVES = [(0.06, 0.03), (0.45, 0.45)]
RPV_SOIL = ("surface.rpv", [[0.15, 0.3], [0.7, 0.8], [-0.15, -0.1], [0.4, 0.3]])
ROUGH_WATER = ("surface.water", [[0.02, 0.01], [0.04, 0.04], [0.027, 0.027], [30.0, 30.0], [1.34, 1.33]])

try:  # the CUDA module's fixtures
    from optix_platform import context, fresh_platform, sim  # noqa: F401
except (ImportError, pytest.skip.Exception):  # pragma: no cover - a build without _engine_cuda
    pass


def sun_vector(zenith_deg):
    z = math.radians(zenith_deg)
    return F([math.sin(z), 0.0, math.cos(z)])


def spectral_table(blocks, bands, e, sky):
    """The band blocks of scene(): the ground's, the leaves' R, Rb and T, the
    sun's irradiance and the sky's radiance."""
    leaf_r = F([LEAVES[b % 2][0] for b in range(bands)])
    leaf_t = F([LEAVES[b % 2][1] for b in range(bands)])
    return np.concatenate([np.resize(F(b), bands) for b in blocks] +
                          [leaf_r, leaf_r, leaf_t, np.full(bands, e, F), np.full(bands, sky, F)]).astype(F)


def scene(s, ground, bands=1, e=1.0, sky=0.0, zenith=ZENITH, canopy=False, lai=CANOPY_LAI):
    """A periodic ground (instance 0) of built-in surface `ground` (surface
    id, one list of band values per parameter block) filling the CELL x CELL
    tile at z = 0; with `canopy` a box of spherical leaves (LEAVES, leaf area
    index `lai`) standing on it (instance 1, medium 0). Sun of
    irradiance e at `zenith` (azimuth along +x), uniform sky radiance `sky`,
    the measurement plane at the box top and a nadir orthographic sensor
    over the tile."""
    surface, blocks = ground
    s.set_num_bands(bands)
    s.set_thermal_mode(False, [650.0, 850.0][:bands])  # the bands' wavelengths (the Vulkan LiDAR reads them)
    s.upload_spectral_params(spectral_table(blocks, bands, e, sky))
    s.add_material(14, 0, surface_id=surface)
    s.add_material(14, len(blocks) * bands, surface_id="surface.diffuse_transmitter")
    ground_v = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
    s.add_instance(s.add_mesh(ground_v, UP4, QUAD, 0), 0.0, 0.0, 0.0)
    if canopy:
        hull, tris = box((0.0, 0.0, 0.0), (CELL, CELL, HEIGHT))
        s.add_instance(s.add_mesh(hull, np.tile(F([0, 0, 1]), (len(hull), 1)), tris, 1), 0.0, 0.0, 0.0)
        s.set_optical_turbid_media(F([lai / HEIGHT]), I([SPHERICAL]), I([1]), F([0.0]), I([-1, 0]))
    s.set_emitter(0, sun_vector(zenith), (len(blocks) + 3) * bands)
    if sky > 0:
        s.set_sky((len(blocks) + 4) * bands)
    s.set_repetitive(1000, CELL, CELL)
    s.set_measurement_plane(HEIGHT)
    s.set_sensor(0, 8, 8, CELL, CELL, F([1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 5, 0, 0, 0, 1]))
    s.build()
    models = MODELS[surface] | MODELS["surface.lambertian"]  # the leaves' material is a diffuse one
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, models, 3 if canopy else 1,
                                     False, 1, SHA)
    return s


# --- each module's runs, with one face ---------------------------------------------------------

class Engine:
    """One module's scene and runs: new() gives an empty scene; the runs
    return the module's dicts, the photon runs their tallies as
    {"absorbed": ground, "leaf": medium row, "escaped": ..., "incident": ...}
    (float64 arrays of the bands)."""

    def __init__(self, name, request):
        self.name = name
        if name == "cuda":
            self.cu = pytest.importorskip("_engine_cuda")
            self.context = request.getfixturevalue("context")
            self.sim = request.getfixturevalue("sim")
        elif name == "vulkan":
            self.vk = pytest.importorskip("_engine_vk")
            self.vk_context = request.getfixturevalue("vulkan_context")
            self.vk_shader = request.getfixturevalue("vulkan_shader")

    def new(self):
        if self.name == "cpu":
            return cpu.EmbreeSceneManager()
        if self.name == "cuda":
            s = self.cu.SceneManager(self.context)
            s.set_populate_primitive_soa(True)
            return s
        return self.vk.VulkanSceneManager(self.vk_context, self.vk_shader)

    def image(self, s, spp=4):
        outputs = ("radiance", "standard_error")
        if self.name == "cpu":
            return cpu.simulate_cpu(s, spp=spp, outputs=outputs)
        if self.name == "cuda":
            return self.sim.simulate(s, spp=spp, outputs=outputs)
        return s.simulate_backward(spp=spp, outputs=outputs)

    def brf(self, s, direction, n=20000):
        """Power sent towards the unit `direction` per steradian (the BRF run;
        the CUDA module's forward run books it)."""
        d = F(direction)
        if self.name == "cpu":
            return cpu.simulate_brf_cpu(s, d, n)["brf"][0]
        if self.name == "cuda":
            return self.sim.simulate_forward(s, 1, 1, layer_heights=F([-1.0, 5.0]), num_photons=n,
                                             brf_directions=d, num_brf_dirs=1)["brf"].reshape(-1)
        return s.simulate_brf(d, n, 16)["brf"][0]

    def energy_balance(self, s, bands, **kw):
        if self.name == "cpu":
            return cpu.run_energy_balance_multiband_cpu(s, bands, **kw)["payload"]
        if self.name == "cuda":
            return self.sim.run_energy_balance_multiband(s, bands, **kw)["payload"]
        return s.run_energy_balance_multiband_gpu(bands, **kw)["payload"]

    def leaf_transfer(self, s, **kw):
        if self.name == "cpu":
            return cpu.run_turbid_leaf_rrt_cpu(s, **kw)["payload"]
        if self.name == "cuda":
            return self.sim.run_turbid_leaf_rrt(s, **kw)["payload"]
        return s.run_turbid_leaf_rrt_gpu(**kw)["payload"]

    def lidar(self, s, origins, directions, times, n, **kw):
        if self.name == "cpu":
            return cpu.simulate_lidar_cpu(s, origins, directions, times, n, **kw)
        if self.name == "cuda":
            return self.sim.simulate_lidar(s, origins, directions, times, n, **kw)
        return s.simulate_lidar(origins, directions, times, n, **kw)

    def forward(self, s, n, bands, incident):
        """The forward run's tallies (the Vulkan module's forward radiation
        run); `incident`: the sources' power per band, for the runs that do
        not book it."""
        layers = F([-1.0, 5.0])
        if self.name == "cpu":
            res = cpu.simulate_forward_cpu(s, 1, 1, layers, n, bands, per_leaf=True, brf_directions=F([0, 0, 1]),
                                           num_brf_dirs=1, terrain_instance_id=0, max_depth=400)
            escaped = res.get("escaped", res["albedo"])  # a ground alone sends everything up
        elif self.name == "cuda":
            res = self.sim.simulate_forward(s, 1, 1, layer_heights=layers, num_photons=n, num_bands=bands,
                                            per_leaf=True, terrain_instance_id=0, max_depth=400, track_incident=True)
            escaped = res["escaped"]
        else:
            res = s.simulate_forward_radiation(1, 1, layers, n, bands, per_leaf=True, max_depth=400, rr_depth=400,
                                               terrain_instance_id=0)
            escaped = res["escaped"]
        leaf = res["leaf"][-1] if res["leaf"].shape[0] > 2 else np.zeros(bands)
        return {"absorbed": np.float64(res["terrain"]), "leaf": np.float64(leaf), "escaped": np.float64(escaped),
                "incident": np.float64(res.get("incident", incident))}

    def flux(self, s, n, bands):
        """The flux run's tallies where it books them (the CUDA module's maps
        alone: their upwelling is what escapes, after a ground's one bounce)."""
        if self.name == "cpu":
            res = cpu.simulate_flux_cpu(s, 1, 1, n, bands, max_depth=400, rr_depth=400)
        elif self.name == "cuda":
            res = self.sim.simulate_flux(s, 1, 1, n, bands, max_depth=400, rr_depth=400)
        else:
            res = s.simulate_flux(1, 1, n, bands, max_depth=400, rr_depth=400)
        if "terrain" not in res:
            return {"escaped": np.float64(res["upwelling"].reshape(-1, bands).sum(axis=0))}
        return {"absorbed": np.float64(res["terrain"]), "leaf": np.float64(res["leaf"][-1]),
                "escaped": np.float64(res["escaped"]), "incident": np.float64(res["incident"])}


@pytest.fixture(params=MODULES)
def engine(request):
    return Engine(request.param, request)


def sun_power(e=1.0, zenith=ZENITH):
    return e * math.cos(math.radians(zenith)) * CELL * CELL


def upwind_of(zenith_deg, wind_direction_deg):
    """The sun's direction (towards it) in the frame of a horizontal ground
    whose wind direction is `wind_direction_deg`: the wind blows along the
    world direction (sin a, -cos a, 0); the sun lies at azimuth 0 (+x)."""
    z = math.radians(zenith_deg)
    a = math.radians(wind_direction_deg)
    return np.array([math.sin(z), 0.0, math.cos(z)]), (math.sin(a), -math.cos(a))


# --- (a) the Lambertian limit ------------------------------------------------------------------------

def test_rpv_in_its_lambertian_limit_is_the_lambertian_surface_in_every_run(engine):
    # k = 1, Theta = 0 and rho_c = 1: a Lambertian ground of reflectance
    # rho0 under the sun alone, whose every run has a closed form.
    rho0, e, zenith = 0.2, 1.0, ZENITH
    mu = math.cos(math.radians(zenith))
    rpv = ("surface.rpv", [[rho0], [1.0], [0.0], [1.0]])
    s = scene(engine.new(), rpv, e=e, zenith=zenith)
    # Image: radiance rho0 E mu / pi over the whole ground.
    img = engine.image(s)
    np.testing.assert_allclose(img["payload"], rho0 * e * mu / math.pi, rtol=1e-4)
    # Forward photons: the ground keeps 1 - rho0 and sends rho0 up, every photon alike.
    power = sun_power(e, zenith)
    fwd = engine.forward(s, 20000, 1, [power])
    np.testing.assert_allclose(fwd["absorbed"], (1 - rho0) * power, rtol=1e-4)
    np.testing.assert_allclose(fwd["escaped"], rho0 * power, rtol=1e-4)
    # BRF: pi times the power sent per steradian towards nadir, over the incident power, is rho0.
    np.testing.assert_allclose(math.pi * engine.brf(s, [0, 0, 1]) / power, rho0, rtol=1e-4)
    # Energy balance: the ground's face absorbs (1 - rho0) E mu.
    top = engine.energy_balance(s, 1, n_samples=8, sun_irradiance=F([e]), sky_diffuse_radiance=F([0.0]),
                                two_sided=False, sun_dir_x=math.sin(math.radians(zenith)), sun_dir_y=0.0,
                                sun_dir_z=mu)[0]
    np.testing.assert_allclose(top, (1 - rho0) * e * mu, rtol=1e-4)
    # Leaf transfer (over an empty leaf box: the run wants media): a black
    # sample outside them facing the ground sees it all, at radiance
    # rho0 E mu / pi: its lower face takes rho0 E mu.
    empty = np.zeros(0, F)
    payload = engine.leaf_transfer(
        scene(engine.new(), rpv, e=e, zenith=zenith, canopy=True, lai=0.0), positions=F([[1.0, 2.0, 1.5]]), normals=F([[0, 0, 1]]), medium_ids=I([-1]), instance_ids=I([-1]),
        active_medium_offsets=np.zeros(2, I), active_medium_ids=np.zeros(0, I), active_instance_ids=np.zeros(0, I),
        n_bands=1, rays_per_sample=16, max_depth=4, sun_irradiance=F([e]), sky_diffuse_radiance=F([0.0]),
        medium_reflectance=empty, medium_back_reflectance=empty, medium_transmittance=empty,
        instance_lw_radiance=empty, instance_emissivity=empty, sun_dir_x=math.sin(math.radians(zenith)),
        sun_dir_y=0.0, sun_dir_z=mu)
    np.testing.assert_allclose(payload[1][0, 0], rho0 * e * mu, rtol=1e-4)
    # LiDAR: the echo of the Lambertian plane, rho0 / pi per steradian.
    s.set_field_program_requirements("lidar", "constant", 0, 0, 0, 0, 0, 0, 3, 1, False, 1, SHA)
    height, area = 50.0, 0.1
    res = engine.lidar(s, F([1.0, 2.0, height]), F([0, 0, -1]), np.zeros(1), 1, direct_mode=True,
                       sensor_area=area, min_range=1.0, max_range=100.0)
    assert res["num_returns"] == 1
    assert res["points"][0, 3] == pytest.approx(rho0 / math.pi * area / height ** 2, rel=1e-4)


# --- (b) rough water absorbs what its reflectances leave ---------------------------------------------

@pytest.mark.parametrize("wind, zenith, wind_direction", [(5.0, 50.0, 30.0), (12.0, 81.37, 90.0),
                                                          (12.0, 72.5, 0.0)])
def test_lone_rough_water_absorbs_what_its_reflectances_leave(engine, wind, zenith, wind_direction):
    # top = (1 - R(sun)) E mu_s + (1 - R_bh) pi L: the sun term is exact, the
    # sky term a mean over cosine-drawn rays of pi L (1 - R). At a sun
    # cosine of 0.15 (81.37 degrees) a fixed rule over all facet slopes was
    # off by 0.024 (12 m/s, sun upwind).
    albedo, n, e, sky, samples = 0.02, 1.34, 800.0, 30.0, 4096
    up, cross = cox_munk(wind)
    water = ("surface.water", [[albedo], [up], [cross], [wind_direction], [n]])
    s = scene(engine.new(), water, e=e, sky=sky, zenith=zenith)
    w, wind_vector = upwind_of(zenith, wind_direction)
    top, _, direct_top = engine.energy_balance(s, 1, n_samples=samples, max_depth=4, sun_irradiance=F([e]),
                                               sky_diffuse_radiance=F([sky]), two_sided=False,
                                               sun_dir_x=w[0], sun_dir_y=w[1], sun_dir_z=w[2])[:3]
    direct = (1 - water_reflectance(albedo, n, up, cross, wind_vector, w)) * e * w[2]
    np.testing.assert_allclose(direct_top[0], direct, rtol=2e-3)
    # The sky part; the spread of 1 - R over cosine-drawn rays is below 0.15.
    r_bh = water_bihemispherical(albedo, n, up, cross)
    diffuse = top[0].astype(np.float64) - direct_top[0]
    se = math.pi * sky * 0.15 / math.sqrt(samples * diffuse.size)
    assert abs(diffuse.mean() - (1 - r_bh) * math.pi * sky) <= 3 * se + 2e-3 * math.pi * sky, (diffuse.mean(), r_bh)


# --- (c) the photon runs close over RPV and water -----------------------------------------------------

def batch_means(tallies, n, batches=16):
    """Each tally of the first n photons in `batches` batches of n / batches,
    as the run of n photons would book them: an array (batch, band) per key.
    A photon's power is the sources' power over the run's photon count, and
    photons are seeded by their index, so the runs of j n / batches photons,
    scaled by their counts, share their first photons and differ by one
    batch; a batch holds the same photons in every scene.
    tallies(count) -> dict of arrays."""
    step = n // batches
    sums = [{k: v * (step * j) for k, v in tallies(step * j).items()} for j in range(1, batches + 1)]
    return {key: np.array([sums[0][key]] + [sums[j][key] - sums[j - 1][key] for j in range(1, batches)]) / step
            for key in sums[0]}


def spread(batches):
    """Standard error of the mean of the batches (the run's estimate)."""
    return batches.std(axis=0, ddof=1) / math.sqrt(len(batches))


GROUNDS = {"rpv": RPV_SOIL, "water": ROUGH_WATER, "black": ("surface.lambertian", [[0.0, 0.0]])}
CLOSING_PHOTONS = 40000


@pytest.fixture(scope="module")
def cpu_batches():
    """cpu_batches(ground, canopy) -> the CPU forward tallies of
    CLOSING_PHOTONS photons in batches (batch_means), with "residual" (leaves,
    ground and escape less the incident power) and "share" (the leaves'
    share of the incident power), each scene computed once."""
    done = {}

    def get(ground, canopy):
        if (ground, canopy) not in done:
            s = scene(cpu.EmbreeSceneManager(), GROUNDS[ground], bands=2, canopy=canopy)

            def tallies(count):
                t = Engine("cpu", None).forward(s, count, 2, [sun_power()] * 2)
                t["residual"] = t["absorbed"] + t["leaf"] + t["escaped"] - t["incident"]
                t["share"] = t["leaf"] / t["incident"]
                return t
            done[ground, canopy] = batch_means(tallies, CLOSING_PHOTONS)
        return done[ground, canopy]
    return get


@pytest.mark.parametrize("ground", ["rpv", "water"])
@pytest.mark.parametrize("run", ["forward", "flux"])
def test_a_bare_rpv_or_water_ground_keeps_what_its_reflectance_leaves(engine, cpu_batches, ground, run):
    # Every photon meets the ground at the sun's direction: the ground keeps
    # 1 - R(sun) of the incident power, R integrated here, and the rest
    # leaves the scene (a Monte-Carlo estimate of R). Before, the photon runs
    # booked 1 - rho0 (or 1 - albedo) absorbed: over RPV the budget came to
    # 1.17 - 1.35 of the input, and the Vulkan module let out only rho0 of it.
    surface, blocks = GROUNDS[ground]
    s = scene(engine.new(), GROUNDS[ground], bands=2)
    power = sun_power()
    w = sun_vector(ZENITH).astype(np.float64)
    if surface == "surface.rpv":
        r = np.array([rpv_reflectance([blocks[p][b] for p in range(4)], w[2]) for b in range(2)])
    else:
        wind = (math.sin(math.radians(blocks[3][0])), -math.cos(math.radians(blocks[3][0])))
        r = np.array([water_reflectance(blocks[0][b], blocks[4][b], blocks[1][b], blocks[2][b], wind, w)
                      for b in range(2)])
    n = CLOSING_PHOTONS
    t = engine.forward(s, n, 2, [power] * 2) if run == "forward" else engine.flux(s, n, 2)
    if "absorbed" in t:
        np.testing.assert_allclose(t["absorbed"], (1 - r) * power, rtol=2e-3)
        np.testing.assert_allclose(t["incident"], power, rtol=1e-5)
    # What leaves is a Monte-Carlo estimate of R (its standard error from CPU
    # batches of the same scene), whatever the engine's rule for R.
    se = spread(cpu_batches(ground, False)["escaped"])
    assert np.all(np.abs(t["escaped"] - r * power) <= 3 * se + 1e-4 * power), (t["escaped"], r * power, se)


@pytest.mark.parametrize("ground", ["rpv", "water"])
@pytest.mark.parametrize("run", ["forward", "flux"])
def test_a_canopy_over_rpv_or_water_closes_its_energy_budget(engine, cpu_batches, ground, run):
    # Leaves, ground and escape take the incident power: paths end only
    # where their power is spent (no roulette within their depth), within 3
    # standard errors of the budget's residual (CPU batches of the same
    # scene; the CUDA module traces the same photons, the Vulkan module as
    # many others).
    if engine.name == "cuda" and run == "flux":
        pytest.skip("the CUDA flux run books no absorption")
    s = scene(engine.new(), GROUNDS[ground], bands=2, canopy=True)
    n = CLOSING_PHOTONS
    t = engine.forward(s, n, 2, [sun_power()] * 2) if run == "forward" else engine.flux(s, n, 2)
    residual = t["absorbed"] + t["leaf"] + t["escaped"] - t["incident"]
    se = spread(cpu_batches(ground, True)["residual"])
    assert np.all(np.abs(residual) <= 3 * se + 1e-5 * t["incident"]), (residual, se)
    # The ground takes a share its reflectance sets, the leaves most in the red.
    assert np.all(t["absorbed"] > 0.1 * t["incident"]) and t["leaf"][0] > t["leaf"][1]


# --- (d) the leaf transfer over RPV and water ---------------------------------------------------------

LEAF_SAMPLES, LEAF_RAYS = 2048, 8


def leaf_shares(engine, s):
    """The leaf transfer of LEAF_SAMPLES samples spread over the box with
    spherical normals (the same in every scene), as each sample's estimate of
    the leaves' share of the incident sun: leaf area index times its absorbed
    irradiance, over E mu_s. (bands, samples)."""
    rng = np.random.default_rng(3)
    points = rng.uniform([0.0, 0.0, 0.0], [CELL, CELL, HEIGHT], size=(LEAF_SAMPLES, 3))
    normals = rng.normal(size=(LEAF_SAMPLES, 3))
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    empty = np.zeros(0, F)
    w = sun_vector(ZENITH)
    top, bottom = engine.leaf_transfer(
        s, positions=F(points), normals=F(normals), medium_ids=np.zeros(LEAF_SAMPLES, I),
        instance_ids=np.ones(LEAF_SAMPLES, I), active_medium_offsets=np.zeros(LEAF_SAMPLES + 1, I),
        active_medium_ids=np.zeros(0, I), active_instance_ids=np.zeros(0, I), n_bands=2, rays_per_sample=LEAF_RAYS,
        max_depth=100, sun_irradiance=F([1.0, 1.0]), sky_diffuse_radiance=F([0.0, 0.0]), medium_reflectance=empty,
        medium_back_reflectance=empty, medium_transmittance=empty, instance_lw_radiance=empty,
        instance_emissivity=empty, sun_dir_x=w[0], sun_dir_y=w[1], sun_dir_z=w[2])[:2]
    return CANOPY_LAI * (top.astype(np.float64) + bottom) / w[2]


@pytest.mark.parametrize("ground", ["rpv", "water"])
def test_the_leaf_transfer_over_rpv_and_water_takes_the_light_the_forward_run_sends_up(engine, cpu_batches, ground):
    # What the ground adds to the leaves' absorption: the same canopy over
    # the ground and over a black one, with the same leaf samples (the leaf
    # transfer, each sample's walks seeded alike) and the same photons (the
    # forward run), so that the sun the leaves take straight cancels. The
    # two runs agree within 3 combined standard errors (about 1.5 % of the
    # ground's part). Before, the leaf transfer took an RPV soil for a
    # Lambertian one of reflectance rho0 (half its part here) and water for
    # its body alone (another half).
    gain = leaf_shares(engine, scene(engine.new(), GROUNDS[ground], bands=2, canopy=True)) - \
        leaf_shares(engine, scene(engine.new(), GROUNDS["black"], bands=2, canopy=True))
    forward = cpu_batches(ground, True)["share"] - cpu_batches("black", True)["share"]
    mean, se = gain.mean(axis=1), gain.std(axis=1, ddof=1) / math.sqrt(LEAF_SAMPLES)
    expected, expected_se = forward.mean(axis=0), spread(forward)
    assert np.all(expected > 0.003)
    assert np.all(np.abs(mean - expected) <= 3 * np.hypot(se, expected_se)), (mean, expected, se, expected_se)


# --- (e) out-of-range parameters: black, never NaN, one warning ---------------------------------------

OUT_OF_RANGE = [
    ("surface.rpv", 0, 1.5, "rho0", "[0, 1]"), ("surface.rpv", 1, 2.5, "k", "[0, 2]"),
    ("surface.rpv", 2, -1.0, "Theta", "(-1, 1)"), ("surface.rpv", 3, -0.2, "rho_c", "[0, 1]"),
    ("surface.water", 0, 1.2, "albedo", "[0, 1]"), ("surface.water", 1, 0.0, "upwind slope variance", "(0, inf)"),
    ("surface.water", 3, 360.0, "wind direction (degrees)", "[0, 360)"),
    ("surface.water", 4, 2.5, "refractive index", "(1, 2)"),
]
VALID = {"surface.rpv": [0.2, 0.8, -0.1, 0.3], "surface.water": [0.02, 0.02, 0.015, 45.0, 1.34]}


def one_warning(record, parameter, value, range_text):
    texts = [str(w.message) for w in record if issubclass(w.category, RuntimeWarning)]
    assert len(texts) == 1, texts
    assert re.search(re.escape(f'material 0 ("') + r'surface\.\w+' + re.escape(f'") band 1: {parameter} = {value:g} '
                                                                        f'is outside {range_text}'), texts[0]), texts


@pytest.mark.parametrize("surface", ["surface.rpv", "surface.water"])
def test_out_of_range_parameters_make_a_black_surface_with_one_warning_per_run(engine, surface):
    # Band 1 of two is out of range, one parameter at a time: every run
    # treats it as black (nothing reflected, everything absorbed), band 0 as
    # the surface it is; nothing is NaN. Before, the CPU module's energy
    # balance failed naming no parameter and the GPU modules returned NaN.
    blocks = [[v, v] for v in VALID[surface]]
    s = scene(engine.new(), (surface, blocks), bands=2, sky=0.1)
    over_box = scene(engine.new(), (surface, blocks), bands=2, sky=0.1, canopy=True, lai=0.0)
    power = sun_power()
    empty = np.zeros(0, F)
    runs = {
        "image": lambda: engine.image(s, spp=2)["payload"],
        "forward": lambda: engine.forward(s, 2000, 2, [power] * 2),
        "energy balance": lambda: engine.energy_balance(s, 2, n_samples=4, sun_irradiance=F([1.0, 1.0]),
                                                        sky_diffuse_radiance=F([0.1, 0.1]), two_sided=False,
                                                        sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=math.sqrt(0.75)),
        # A sample above the ground, outside the (empty) leaf box.
        "leaf transfer": lambda: engine.leaf_transfer(
            over_box, positions=F([[1.0, 2.0, 1.5]]), normals=F([[0, 0, 1]]), medium_ids=I([-1]),
            instance_ids=I([-1]), active_medium_offsets=np.zeros(2, I), active_medium_ids=np.zeros(0, I),
            active_instance_ids=np.zeros(0, I), n_bands=2, rays_per_sample=16, max_depth=4,
            sun_irradiance=F([1.0, 1.0]), sky_diffuse_radiance=F([0.1, 0.1]), medium_reflectance=empty,
            medium_back_reflectance=empty, medium_transmittance=empty, instance_lw_radiance=empty,
            instance_emissivity=empty, sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=math.sqrt(0.75)),
    }
    for _, block, value, parameter, range_text in [c for c in OUT_OF_RANGE if c[0] == surface]:
        wrong = [list(b) for b in blocks]
        wrong[block][1] = value
        for target in (s, over_box):
            target.upload_spectral_params(spectral_table(wrong, 2, 1.0, 0.1))
        out = {}
        for name, run in runs.items():
            with warnings.catch_warnings(record=True) as record:
                warnings.simplefilter("always")
                out[name] = run()
            one_warning(record, parameter, value, range_text)
        image = out["image"]
        assert np.isfinite(image).all() and image[..., 0].min() > 0
        assert np.all(image[..., 1] == 0)
        fwd = out["forward"]
        for key in ("absorbed", "escaped", "incident"):
            assert np.isfinite(fwd[key]).all(), key
        assert fwd["escaped"][0] > 0 and fwd["escaped"][1] <= 1e-5 * fwd["incident"][1]
        np.testing.assert_allclose(fwd["absorbed"][1], fwd["incident"][1], rtol=1e-5)
        top, _, direct_top = out["energy balance"][:3]
        assert np.isfinite(top).all() and np.isfinite(direct_top).all()
        # Black: the whole sun and the whole sky.
        np.testing.assert_allclose(top[1], direct_top[1] + math.pi * 0.1, rtol=1e-5)
        assert top[0, 0] < top[1, 0]
        # A sample facing the ground: nothing comes up from it in band 1.
        bottom = out["leaf transfer"][1]
        assert np.isfinite(bottom).all() and bottom[0, 0] > 0 and bottom[1, 0] == 0, parameter
