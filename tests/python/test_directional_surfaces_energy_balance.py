"""The multiband energy balance over RPV and water surfaces, in every module:
an RPV surface that is Lambertian gives the Lambertian answer, a lone RPV
ground absorbs what its directional-hemispherical and bihemispherical
reflectances (integrated here by an independent quadrature) leave, a calm
water surface absorbs all but the Fresnel share of the sun, leaves over an
RPV ground absorb what the forward photon run deposits in them, and the
three modules agree."""
import math

import numpy as np
import pytest

from directional_models import fresnel, rpv_reflectance
from energy_balance_scenes import assert_paired_agreement
from test_photon_runs import CELL, DIRS, QUAD, UP4, affine, cell_quad, sun_direction
from test_radiation_field import leaf_canopy, leaf_triangle_areas

cpu = pytest.importorskip("_engine_cpu")

F = np.float32
SHA = "0" * 64
NO_NORMALS = np.zeros((0, 3), F)
MODELS = {"surface.lambertian": 1, "surface.diffuse_transmitter": 1, "surface.rpv": 2, "surface.water": 16}


class VulkanScene:
    """A VulkanSceneManager whose instances default to the origin, as the
    other modules' do."""

    def __init__(self, scene):
        self._s = scene

    def add_instance(self, mesh):
        return self._s.add_instance(mesh, 0.0, 0.0, 0.0, 1.0)

    def __getattr__(self, name):
        return getattr(self._s, name)


def engine_of(name, request):
    """(new scene, run(scene, n_bands, **arguments) -> payload) of one module."""
    if name == "cpu":
        return cpu.EmbreeSceneManager, lambda s, n, **kw: cpu.run_energy_balance_multiband_cpu(s, n, **kw)["payload"]
    if name == "cuda":
        cu = pytest.importorskip("_engine_cuda")
        context = request.getfixturevalue("context")
        sim = request.getfixturevalue("sim")

        def new_cuda():
            s = cu.SceneManager(context)
            s.set_populate_primitive_soa(True)
            return s
        return new_cuda, lambda s, n, **kw: sim.run_energy_balance_multiband(s, n, **kw)["payload"]
    vk = pytest.importorskip("_engine_vk")
    context, shader = request.getfixturevalue("vulkan_context"), request.getfixturevalue("vulkan_shader")
    return (lambda: VulkanScene(vk.VulkanSceneManager(context, shader)),
            lambda s, n, **kw: s.run_energy_balance_multiband_gpu(n, **kw)["payload"])


@pytest.fixture(params=["cpu", "cuda", "vulkan"])
def engine(request):
    return engine_of(request.param, request)


try:  # the CUDA module's fixtures, for the engine fixture
    from optix_platform import context, fresh_platform, sim  # noqa: F401
except ImportError:  # pragma: no cover - a build without _engine_cuda
    pass


def square(z, size, centre=(0.0, 0.0)):
    h = size / 2
    x, y = centre
    return F([[x - h, y - h, z], [x + h, y - h, z], [x + h, y + h, z], [x - h, y + h, z]])


def surfaces_scene(s, surfaces, meshes, bands):
    """Built-in surfaces (surface id, per-band parameter blocks) and meshes
    (vertices, material), the Field requirements set as users set them."""
    s.set_num_bands(bands)
    blocks = []
    models = 0
    for surface, params in surfaces:
        s.add_material(14, sum(b.size for b in blocks), surface_id=surface)
        blocks += [F(p) for p in params]
        models |= MODELS[surface]
    s.upload_spectral_params(np.concatenate(blocks).astype(F))
    for vertices, material in meshes:
        s.add_instance(s.add_mesh(vertices, NO_NORMALS, QUAD, material))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, models, 1, False, 1, SHA)
    return s


def sun_args(zenith_deg, azimuth_deg=30.0):
    z, a = math.radians(zenith_deg), math.radians(azimuth_deg)
    return dict(sun_dir_x=math.sin(z) * math.cos(a), sun_dir_y=math.sin(z) * math.sin(a), sun_dir_z=math.cos(z))


# --- checks --------------------------------------------------------------------------------------

R_GROUND = F([0.15, 0.4])
LEAF = [F([0.1, 0.45]), F([0.08, 0.4]), F([0.05, 0.4])]  # R, back R, T per band
SUN_E, SKY_L = F([900.0, 600.0]), F([40.0, 25.0])


def leaf_over(ground):
    """A leaf over a wider ground, and a smaller leaf above it."""
    return ([ground, ("surface.diffuse_transmitter", LEAF)],
            [(square(0.0, 3.0), 0), (square(0.4, 0.6), 1), (square(0.8, 0.3, (0.1, 0.05)), 1)])


def test_a_lambertian_rpv_ground_gives_the_lambertian_answer(engine):
    # k = 1, Theta = 0, rho_c = 1 make RPV the Lambertian surface of
    # reflectance rho0: its paths draw as the Lambertian's, so the two scenes
    # differ by rounding only.
    new, run = engine
    rpv = ("surface.rpv", [R_GROUND, F([1, 1]), F([0, 0]), F([1, 1])])
    args = dict(n_samples=64, max_depth=8, sun_irradiance=SUN_E, sky_diffuse_radiance=SKY_L, two_sided=True,
                **sun_args(35.0))
    a = run(surfaces_scene(new(), *leaf_over(rpv), 2), 2, **args)
    b = run(surfaces_scene(new(), *leaf_over(("surface.lambertian", [R_GROUND])), 2), 2, **args)
    for x, y in zip(a[:5], b[:5]):
        np.testing.assert_allclose(x, y, rtol=1e-4, atol=1e-5 * SUN_E.max())
    # The ground lights the leaves' back faces.
    assert (a[1][:, 2:] > 0.05 * a[0][:, 2:]).all()


RPV_GROUNDS = [(0.1, 0.7, -0.1, 0.8), (0.05, 0.5, 0.3, 0.2), (0.2, 1.3, -0.3, 1.0)]


@pytest.mark.parametrize("params", RPV_GROUNDS)
def test_a_lone_rpv_ground_absorbs_what_its_reflectances_leave(engine, params):
    # top = (1 - rho_dh(sun)) E mu_s + (1 - rho_bh) pi L: the sun term is
    # exact, the sky term a mean over cosine-drawn rays of pi L (1 - rho_dh).
    new, run = engine
    zenith, e, sky, samples = 50.0, 800.0, 30.0, 4096
    mu_s = math.cos(math.radians(zenith))
    s = surfaces_scene(new(), [("surface.rpv", [F([p]) for p in params])], [(square(0.0, 2.0), 0)], 1)
    top, _, direct_top, _, sunlit = run(s, 1, n_samples=samples, max_depth=4, sun_irradiance=F([e]),
                                        sky_diffuse_radiance=F([sky]), two_sided=False, **sun_args(zenith))[:5]
    # The outer integrals over the cosine by Gauss-Legendre.
    x, w = np.polynomial.legendre.leggauss(24)
    mu, w = (x + 1) / 2, w / 2
    rho = np.array([rpv_reflectance(params, m) for m in mu])
    rho_bh = 2 * np.sum(w * rho * mu)
    spread = math.sqrt(2 * np.sum(w * (1 - rho) ** 2 * mu) - (1 - rho_bh) ** 2)
    direct = (1 - rpv_reflectance(params, mu_s)) * e * mu_s
    np.testing.assert_allclose(direct_top[0], direct, rtol=1e-3)
    np.testing.assert_allclose(sunlit, 1.0, rtol=1e-6)
    diffuse = top[0].astype(np.float64) - direct_top[0]
    expected = (1 - rho_bh) * math.pi * sky
    se = math.pi * sky * spread / math.sqrt(samples * diffuse.size)
    assert abs(diffuse.mean() - expected) <= 3 * se + 1e-3 * expected, (diffuse, expected, se)


@pytest.mark.parametrize("zenith", [0.0, 40.0, 70.0])
def test_calm_water_reflects_the_fresnel_share_of_the_sun(engine, zenith):
    new, run = engine
    n, e = 1.33, 1000.0
    mu_s = math.cos(math.radians(zenith))
    water = ("surface.water", [F([0.0]), F([1e-5]), F([1e-5]), F([0.0]), F([n])])
    s = surfaces_scene(new(), [water], [(square(0.0, 2.0), 0)], 1)
    top, _, direct_top = run(s, 1, n_samples=8, sun_irradiance=F([e]), sky_diffuse_radiance=F([0.0]),
                             two_sided=False, **sun_args(zenith))[:3]
    expected = (1 - fresnel(mu_s, n)) * e * mu_s
    np.testing.assert_allclose(direct_top[0], expected, rtol=1e-3)
    np.testing.assert_allclose(top[0], expected, rtol=1e-3)


def rpv_periodic_scene(params, irradiance, leaves, zenith=30.0):
    """A periodic RPV floor (instance 0) filling the cell and leaves (0.4 x
    0.2 quads of a diffuse transmitter) placed by their matrices, under the
    sun; the measurement plane and sensor of a forward photon run."""
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(1)
    table = np.concatenate([F(params), F([0.4, 0.35, 0.3]), F([irradiance])])
    s.upload_spectral_params(table)
    s.add_material(14, 0, surface_id="surface.rpv")
    s.add_material(14, 4, surface_id="surface.diffuse_transmitter")
    s.add_instance(s.add_mesh(cell_quad(0.0), UP4, QUAD, 0))
    leaf = F([[-0.2, -0.1, 0], [0.2, -0.1, 0], [0.2, 0.1, 0], [-0.2, 0.1, 0]])
    mesh = s.add_mesh(leaf, NO_NORMALS, QUAD, 1)
    s.add_instances_xform(mesh, np.stack([affine(m, x) for m, x in leaves]))
    s.set_emitter(0, sun_direction(zenith) * 2.0, 7)
    s.set_repetitive(1000, CELL, CELL)
    s.set_measurement_plane(2.5)
    s.set_sensor(0, 8, 8, CELL, CELL, F([1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 5, 0, 0, 0, 1]))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 3, 1, False, 1, SHA)
    return s


def test_leaves_over_an_rpv_ground_absorb_what_the_forward_photon_run_deposits():
    # Per leaf: area x (front + back absorbed) against the power the forward
    # run deposits in it; the back faces see the ground's reflection only.
    leaves = leaf_canopy(24, seed=5)
    s = rpv_periodic_scene([0.12, 0.7, -0.15, 0.5], 1.0, leaves)
    fwd = cpu.simulate_forward_cpu(s, 1, 1, F([0, 2.0]), 150000, 1, per_leaf=True, brf_directions=DIRS[:1],
                                   num_brf_dirs=1, max_depth=1000, terrain_instance_id=0)
    sun = sun_direction(30.0)
    top, bottom = cpu.run_energy_balance_multiband_cpu(
        s, 1, n_samples=96, max_depth=30, sun_irradiance=F([1.0]), sun_dir_x=sun[0], sun_dir_y=sun[1],
        sun_dir_z=sun[2])["payload"][:2]
    area = leaf_triangle_areas(leaves)
    mb = ((top[0, 2:].astype(np.float64) + bottom[0, 2:]) * area).reshape(-1, 2).sum(axis=1)
    below = (bottom[0, 2:].astype(np.float64) * area).sum()
    deposited = fwd["leaf"][2:, 0].astype(np.float64).reshape(-1, 2).sum(axis=1)
    d = deposited - mb
    se = d.std(ddof=1) / math.sqrt(d.size)
    assert abs(d.mean()) <= 3 * se, (d.mean(), se)
    assert mb.sum() == pytest.approx(deposited.sum(), rel=0.05)
    # The back faces' share is what the ground sends up: far from nothing.
    assert below > 0.1 * mb.sum()


ROUGH_WATER = ("surface.water", [F([0.03, 0.01]), F([0.02, 0.02]), F([0.012, 0.012]), F([60.0, 60.0]),
                                 F([1.34, 1.33])])
RPV_GROUND = ("surface.rpv", [F([0.1, 0.2]), F([0.7, 0.9]), F([-0.1, -0.2]), F([0.6, 0.8])])


@pytest.mark.parametrize("ground", [RPV_GROUND, ROUGH_WATER], ids=["rpv", "water"])
def test_the_modules_agree_on_leaves_over_rpv_and_water(request, ground):
    # Every module against the CPU module, element by element, within three
    # standard errors of the paired differences.
    args = dict(n_samples=96, max_depth=8, sun_irradiance=SUN_E, sky_diffuse_radiance=SKY_L, two_sided=True,
                **sun_args(40.0))
    rng = np.random.default_rng(4)
    meshes = [(square(0.0, 3.0), 0)] + [(square(z, 0.3, c), 1) for z, c in
                                          zip(rng.uniform(0.2, 1.0, 10), rng.uniform(-0.8, 0.8, (10, 2)))]
    surfaces = [ground, ("surface.diffuse_transmitter", LEAF)]
    ref = cpu.run_energy_balance_multiband_cpu(surfaces_scene(cpu.EmbreeSceneManager(), surfaces, meshes, 2), 2,
                                               **args)["payload"]
    assert ref[0][:, :2].min() > 0 and ref[1][:, 2:].min() > 0
    for name in ["cuda", "vulkan"]:
        new, run = engine_of(name, request)
        got = run(surfaces_scene(new(), surfaces, meshes, 2), 2, **args)
        for k in range(5):
            assert_paired_agreement(got[k], ref[k], sigmas=3.0, rounding=1e-5)
