"""Microwave runs through canopies in _engine_vk (run_microwave_wavefront) and
_engine_cuda (simulate_microwave, simulate_active_microwave), checked against
physics on scenes as users build them (a vegetation hull standing on a soil
plane, a trunk beside, defaults left unset) and against each other:
emission and extinction of a non-scattering layer over a specular soil at
nadir and 40 degrees, Kirchhoff in an isothermal black enclosure holding a
scattering medium with a polarised Mueller table, the first-order
backscatter of a slab of isotropic scatterers, the sensor-frame polarisation
of tilted facets, first-order backscatter over a specular ground with its
ground terms, reciprocal for an anisotropic layer, and the refusal of
vegetation by the CUDA active run."""
import math

import numpy as np
import pytest

import microwave_scenes
from lavapipe import on_lavapipe
from test_lidar_cpu import NO_NORMALS, QUAD, box

vk = pytest.importorskip("_engine_vk")
cu = pytest.importorskip("_engine_cuda")

from optix_platform import context, fresh_platform, sim  # noqa: F401,E402 (fixtures)

F = np.float32
FREQUENCY = 1.4e9
COSMIC = 2.725
AIR, TAU = 280.0, 0.05
# A smooth soil (no roughness, no mixing): specular, emissivity 1 - Fresnel.
SOIL = F([0.3, 0.2, 0.25, 0.0, 0.0, 0.0, 0.0, 295.0, 295.0, 0.0, 0.01, 0.04])
TRUNK = F([0.2, 8.0, 0.5, 290.0, 0.0, 0.0, 1.0])
# Dense response tables: the Vulkan run's linear reading matches the models
# the CUDA run evaluates to well below the tests' tolerances.
R = 2001
GRID = np.linspace(0.0, 1.0, R).astype(F)
DEPTH = 4.0


def requires_vulkan():
    if not on_lavapipe():
        pytest.skip("the Vulkan tests run on lavapipe")


# ---- scenes: one builder per scene for either module's scene manager ----

def canopy(s, hull=True):
    """A soil plane z = 0 (material 0) under a vegetation hull 100 m wide and
    DEPTH high standing on it (material 1), a trunk at its corner (material
    2, far from every ray of these tests)."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3]))
    for _ in range(3):
        s.add_material(14, 0, surface_id="surface.lambertian")
    h = 200.0
    ground = F([[-h, -h, 0], [h, -h, 0], [h, h, 0], [-h, h, 0]])
    s.add_instance(s.add_mesh(ground, np.tile(F([0, 0, 1]), (4, 1)), QUAD, 0), 0.0, 0.0, 0.0)
    if hull:
        v, t = box((-50, -50, 0), (50, 50, DEPTH))
        s.add_instance(s.add_mesh(v, NO_NORMALS, t, 1), 0.0, 0.0, 0.0)
    v, t = box((40, 40, 0), (40.4, 40.4, 8.0))
    s.add_instance(s.add_mesh(v, NO_NORMALS, t, 2), 0.0, 0.0, 0.0)
    return s


def enclosure(s):
    """A closed box of 20 m (material 0, no microwave medium: black at the
    air temperature) holding a vegetation cube of 6 m (material 1)."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3]))
    for _ in range(2):
        s.add_material(14, 0, surface_id="surface.lambertian")
    v, t = box((-10, -10, -10), (10, 10, 10))
    s.add_instance(s.add_mesh(v, NO_NORMALS, t, 0), 0.0, 0.0, 0.0)
    v, t = box((-3, -3, -3), (3, 3, 3))
    s.add_instance(s.add_mesh(v, NO_NORMALS, t, 1), 0.0, 0.0, 0.0)
    return s


TILT = math.radians(50.0)
# Facet k centred at CENTRES[k], 5 m up, tilted TILT about the horizontal
# axis at azimuth AXES[k]; what each reflects at nadir leaves the others aside.
AXES = [0.0, 90.0, 45.0]
CENTRES = [(0.0, 0.0), (0.0, 30.0), (-30.0, -30.0)]


def facets(s):
    """Three soil facets of 2 m (material 0) in the air, tilted about x,
    about y and about the axis at 45 degrees between them."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    for k, azimuth in enumerate(AXES):
        a = np.array([math.cos(math.radians(azimuth)), math.sin(math.radians(azimuth)), 0.0])
        b = np.cross([0.0, 0.0, 1.0], a)
        n = math.cos(TILT) * np.array([0.0, 0.0, 1.0]) - math.sin(TILT) * b
        u = np.cross(n, a)
        c = np.array([*CENTRES[k], 5.0])
        v = F([c - a - u, c + a - u, c + a + u, c - a + u])
        s.add_instance(s.add_mesh(v, np.tile(F(n), (4, 1)), QUAD, 0), 0.0, 0.0, 0.0)
    return s


# ---- Vulkan: rays and tables ----

def vk_scene(vulkan_context, vulkan_shader, builder):
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    s.set_thermal_mode(False, [905.0])
    builder(s)
    s.build()
    return s


def vk_lut(table):
    """A Mueller table entry (M, cdf_cts, cdf_dphi) as look-up words and flat tables."""
    m, cts, dphi = table
    cti = m.shape[0]
    words = np.uint32([0, m.size, 0, cts.size, 0, dphi.size, cti, 0])
    return words, m.ravel(), cts.ravel(), dphi.ravel()


RADAR = 4.35e8  # Hz, the active runs' frequency


def coherent_reflectivity(soil, cosines):
    return microwave_scenes.coherent_reflectivity(vk, soil, cosines, RADAR)


def vk_run(scene, o, d, active=False, max_depth=8, veg=None, table=None, trunk=True, soils=(SOIL,), mapping=None,
           air=AIR, tau=TAU):
    """run_microwave_wavefront with the soils' and trunk's models on the
    dense grid (passive at FREQUENCY, active at RADAR), vegetation
    parameters `veg` (8 values or None)."""
    passive = np.concatenate([vk._evaluate_microwave_soil(FREQUENCY, x, GRID) for x in soils])
    act = np.concatenate([vk._evaluate_microwave_soil(RADAR, x, GRID, active=True) for x in soils])
    smooth = np.concatenate([coherent_reflectivity(x, GRID) for x in soils])
    v = 0 if veg is None else 1
    t = 1 if trunk else 0
    words, mueller, cts, dphi = (np.zeros(8 * (v + t), np.uint32), F([]), F([]), F([]))
    if table is not None:
        w, mueller, cts, dphi = vk_lut(table)
        words[:8] = w
    kw = dict(active_mode=active, max_depth=max_depth, air_temperature=air, atmosphere_tau=tau,
              soil_count=len(soils), vegetation_count=v, trunk_count=t, response_table_size=R, origins=o,
              directions=d, material_map=np.int32(mapping), passive_soil_table=passive.ravel(),
              active_soil_table=act.ravel(), smooth_soil_table=smooth.ravel(),
              vegetation_parameters=F([]) if veg is None else F(veg),
              trunk_parameters=np.append(TRUNK, F(0)) if trunk else F([]),
              trunk_response_table=vk._evaluate_microwave_trunk(FREQUENCY, TRUNK, GRID).ravel() if trunk else F([]),
              trunk_dihedral_scattering=np.zeros(131584 * t, F), dihedral_ground_table=np.zeros(2 * len(soils) * R, F),
              lut_info=words, mueller_lut=mueller, cosine_cdf=cts, azimuth_cdf=dphi)
    return scene.run_microwave_wavefront(**kw)


def vk_rays(points, view_deg, height, samples=1):
    """Rays aimed at `points` (x, y on z = 0) from `height`, tilted view_deg
    off nadir towards +y; directions' w the samples per ray."""
    a = math.radians(view_deg)
    d = np.array([0.0, math.sin(a), -math.cos(a)])
    o = [[x, y - height * math.tan(a), height, 1.0] for x, y in points]
    return F(o), np.tile(F([*d, samples]), (len(points), 1))


# ---- CUDA: an orthographic camera ----

def cu_scene(context, builder, view_deg=0.0, height=20.0, look=(0.0, 0.0), size=2.0, pixels=(3, 2)):
    """The scene under an orthographic camera of `size` m (or (width, height)) looking at `look`
    (x, y on z = 0) from `height`, view_deg off nadir towards +y (camera x axis = x)."""
    s = builder(cu.SceneManager(context))
    a = math.radians(view_deg)
    xf = [1, 0, 0, look[0], 0, math.cos(a), -math.sin(a), look[1] - height * math.tan(a), 0, math.sin(a),
          math.cos(a), height, 0, 0, 0, 1]
    w, h = (size, size) if np.isscalar(size) else size
    s.set_sensor(0, pixels[0], pixels[1], w, h, F(xf))
    s.build()
    return s


def cu_luts(table):
    return [None if table is None else table]


def sky(mu, air=AIR, tau=TAU):
    t = math.exp(-tau / max(abs(mu), 0.01))
    return COSMIC * t + air * (1 - t)


def mean_and_error(values):
    """Mean and standard error over the first axis."""
    values = np.asarray(values, np.float64)
    return values.mean(axis=0), values.std(axis=0, ddof=1) / math.sqrt(len(values))


# ---- (a) a non-scattering layer over a specular soil ----

KAPPA = 0.2  # 1/m
T_VEG = 300.0
# kappa_H, albedo, temperature, three reserved, kappa_V, kappa of U and V
ABSORBING = [KAPPA, 0.0, T_VEG, 0.0, 0.0, 0.0, KAPPA, KAPPA]


def layer_over_soil(mu):
    """T_B = e T_s g + T_v (1 - g)(1 + (1 - e) g) + sky (1 - e) g^2, g = exp(-kappa d / mu), per polarisation."""
    emitted_h, emitted_v, gamma_h, gamma_v = vk._evaluate_microwave_soil(FREQUENCY, SOIL, F([mu]))[0].astype(float)
    g = math.exp(-KAPPA * DEPTH / mu)
    out = []
    for emitted, gamma in ((emitted_h, gamma_h), (emitted_v, gamma_v)):
        e = 1 - gamma
        t_s = emitted / e
        out.append(e * t_s * g + T_VEG * (1 - g) * (1 + (1 - e) * g) + sky(mu) * (1 - e) * g * g)
    return np.array(out)


@pytest.mark.parametrize("view_deg", [0.0, 40.0])
def test_a_non_scattering_layer_over_a_specular_soil_emits_and_attenuates_as_the_slab_formula_says(
        vulkan_context, vulkan_shader, context, sim, view_deg):
    requires_vulkan()
    mu = math.cos(math.radians(view_deg))
    expected = layer_over_soil(mu)
    o, d = vk_rays([(0.0, 0.0), (3.0, -2.0)], view_deg, 20.0)
    values = vk_run(vk_scene(vulkan_context, vulkan_shader, canopy), o, d, veg=ABSORBING, mapping=[0, 1, 2])
    np.testing.assert_allclose(values[:, :2], np.tile(expected, (2, 1)), rtol=2e-5)
    np.testing.assert_allclose(values[:, 2:], 0.0, atol=1e-3)
    # The six-column table of the CUDA run: extinction V and of U, V repeat column 0.
    image = sim.simulate_microwave(cu_scene(context, canopy, view_deg), n_channels=4, spp=2, air_temperature=AIR,
                                   atm_tau=TAU, mw_soil_params=SOIL[None, :], mw_veg_params=F([ABSORBING[:6]]),
                                   mw_trunk_params=TRUNK[None, :], material_map=np.int32([0, 1, 2]))["payload"]
    np.testing.assert_allclose(image[..., :2].reshape(-1, 2), np.tile(expected, (6, 1)), rtol=2e-5)
    np.testing.assert_allclose(image[..., 2:], 0.0, atol=1e-3)
    # Without the hull the soil is seen as before: the layer is what changed it.
    bare = vk_run(vk_scene(vulkan_context, vulkan_shader, lambda s: canopy(s, hull=False)), o, d, mapping=[0, -1, 1])
    emitted_h, emitted_v, gamma_h, gamma_v = vk._evaluate_microwave_soil(FREQUENCY, SOIL, F([mu]))[0]
    np.testing.assert_allclose(bare[0, :2], [emitted_h + gamma_h * sky(mu), emitted_v + gamma_v * sky(mu)], rtol=2e-5)


def small_canopy(s, hull=True):
    """A soil plane (material 0) under a vegetation hull 30 m wide and 2.5 m
    high standing on it (material 1): a build whose base face the CUDA
    tracer reports before the ground under it."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3]))
    for _ in range(2):
        s.add_material(14, 0, surface_id="surface.lambertian")
    h = 200.0
    ground = F([[-h, -h, 0], [h, -h, 0], [h, h, 0], [-h, h, 0]])
    s.add_instance(s.add_mesh(ground, np.tile(F([0, 0, 1]), (4, 1)), QUAD, 0), 0.0, 0.0, 0.0)
    if hull:
        v, t = box((-15, -15, 0), (15, 15, 2.5))
        s.add_instance(s.add_mesh(v, NO_NORMALS, t, 1), 0.0, 0.0, 0.0)
    return s


def test_rays_through_a_canopy_standing_on_the_ground_meet_the_soil_under_its_base(context, sim):
    # A hull of no extinction changes nothing: the rays that reach its base
    # meet the soil lying there, not the face, which would let them through
    # the ground to the sky below.
    kw = dict(spp=1, n_channels=2, mw_soil_params=SOIL[None, :], mw_veg_params=F([[0, 0, 300, 0, 0, 0]]),
              material_map=np.int32([0, 1]))
    images = [sim.simulate_microwave(cu_scene(context, lambda s: small_canopy(s, hull), 40.0, height=30.0,
                                              size=8.0, pixels=(4, 4)), **kw)["payload"] for hull in (True, False)]
    np.testing.assert_allclose(images[0], images[1], rtol=1e-5)


# ---- (b) Kirchhoff in an isothermal black enclosure ----

def polarised_table(cti=4, cts=6, dphi=8):
    """A reciprocal, normalised Mueller table that scatters forward and
    mixes polarisations: f(mu_i, mu_s, dphi) M, f = 1 + 0.6 mu_i mu_s + 0.3
    cos(dphi) at the bin centres (its mean over either direction is 1), M's
    H and V rows summing to 1 over H and V, its U and V rows rotating the
    coherent terms; the cdfs follow f."""
    mu_i = -1 + (np.arange(cti) + 0.5) * 2 / cti
    mu_s = -1 + (np.arange(cts) + 0.5) * 2 / cts
    phi = (np.arange(dphi) + 0.5) * 2 * math.pi / dphi
    f = 1 + 0.6 * mu_i[:, None, None] * mu_s[None, :, None] + 0.3 * np.cos(phi)[None, None, :]
    m = np.array([[0.7, 0.3, 0, 0], [0.3, 0.7, 0, 0], [0, 0, 0.4, 0.1], [0, 0, -0.1, 0.4]])
    table = F(f[..., None, None] * m)
    cells = np.cumsum(f, axis=2)
    cdf_dphi = F(cells / cells[..., -1:])
    rows = np.cumsum(f.sum(axis=2), axis=1)
    cdf_cts = F(rows / rows[:, -1:])
    return table, cdf_cts, cdf_dphi


SCATTERING = [0.5, 0.5, AIR, 0.0, 0.0, 0.0, 0.5, 0.5]


def test_an_isothermal_black_enclosure_holding_a_scattering_medium_reads_its_temperature(
        vulkan_context, vulkan_shader, context, sim):
    requires_vulkan()
    table = polarised_table()
    # Looking down onto the cube from inside the enclosure, 7 m above its centre.
    points = [(x, y) for x in (-1.5, 0.0, 1.5) for y in (-1.5, 0.5)]
    o, d = vk_rays(points, 30.0, 7.0, samples=48)
    vk_values = vk_run(vk_scene(vulkan_context, vulkan_shader, enclosure), o, d, veg=SCATTERING, table=table,
                       mapping=[-1, 1], trunk=False, max_depth=10**6)
    image = sim.simulate_microwave(cu_scene(context, enclosure, 30.0, height=7.0, size=3.0, pixels=(4, 4)),
                                   n_channels=4, spp=12, max_depth=10**6, air_temperature=AIR,
                                   mw_veg_params=F([SCATTERING]), mw_veg_mueller_luts=[table],
                                   material_map=np.int32([-1, 0]))["payload"].reshape(-1, 4)
    for values in (vk_values, image):
        mean, error = mean_and_error(values)
        # Unpolarised light in, unpolarised light out: H = V and U = V = 0 path by path.
        np.testing.assert_allclose(values[:, 0], values[:, 1], rtol=1e-4)
        np.testing.assert_allclose(values[:, 2:], 0.0, atol=1e-2)
        assert abs(mean[0] - AIR) < 3 * error[0] + 1e-3 * AIR, (mean, error)
        assert error[0] < 0.05 * AIR  # the scene does scatter (a non-trivial estimate)
    # The two modules agree within 3 combined standard errors.
    (m1, e1), (m2, e2) = mean_and_error(vk_values), mean_and_error(image)
    assert abs(m1[0] - m2[0]) < 3 * math.hypot(e1[0], e2[0])


# ---- (c) first-order backscatter of a slab of isotropic scatterers ----

@pytest.mark.parametrize("view_deg", [0.0, 40.0])
def test_a_slab_of_isotropic_scatterers_backscatters_as_first_order_theory_says(vulkan_context, vulkan_shader,
                                                                               view_deg):
    requires_vulkan()
    omega = 0.3
    veg = [KAPPA, omega, T_VEG, 0.0, 0.0, 0.0, KAPPA, KAPPA]
    mu = math.cos(math.radians(view_deg))
    g = math.exp(-KAPPA * DEPTH / mu)
    o, d = vk_rays([(0.0, 0.0), (-4.0, 3.0)], view_deg, 20.0)
    scene = vk_scene(vulkan_context, vulkan_shader, canopy)
    # Over a black ground (no microwave medium): sigma0 = (omega mu / 2)(1 - g^2) per co-polarisation.
    black = vk_run(scene, o, d, active=True, veg=veg, mapping=[-1, 1, 2])
    volume = omega * mu / 2 * (1 - g * g)
    np.testing.assert_allclose(black, np.tile([volume, 0, 0, volume], (2, 1)), rtol=2e-5, atol=1e-12)
    # Over the soil, single bounce (max_depth 1): its own backscatter seen through the layer both ways.
    bare = vk._evaluate_microwave_soil(RADAR, SOIL, F([mu]), active=True)[0]
    single = vk_run(scene, o, d, active=True, veg=veg, mapping=[0, 1, 2], max_depth=1)
    np.testing.assert_allclose(single, np.tile(np.array([volume, 0, 0, volume]) + bare * g * g, (2, 1)), rtol=2e-5)
    # From max_depth 2 the soil's specular reflection adds the
    # ground-volume-ground term (the volume term again, seen through the
    # ground twice) and the volume-ground and ground-volume terms
    # (omega kappa D Gamma g^2 each, the isotropic phase's forward value 1).
    gamma = coherent_reflectivity(SOIL, [mu])[0].astype(np.float64)
    expected = np.array([volume, 0, 0, volume]) + bare * g * g
    for k, p in ((0, 0), (3, 1)):
        expected[k] += volume * (gamma[p] * g) ** 2 + 2 * omega * KAPPA * DEPTH * gamma[p] * g * g
    soil = vk_run(scene, o, d, active=True, veg=veg, mapping=[0, 1, 2], max_depth=2)
    np.testing.assert_allclose(soil, np.tile(expected, (2, 1)), rtol=2e-5)
    np.testing.assert_array_equal(vk_run(scene, o, d, active=True, veg=veg, mapping=[0, 1, 2]), soil)


# ---- (d) first order over a specular ground, polarised and reciprocal ----

def table_cell(table, mu_in, mu_out, dphi):
    """The 4 x 4 phase matrix of `table` (polarised_table's) in the cell that
    holds the incident and scattered vertical cosines and the azimuth
    difference."""
    m = table[0]
    cti, cts, nphi = m.shape[:3]
    i = min(int((mu_in + 1) / 2 * cti), cti - 1)
    j = min(int((mu_out + 1) / 2 * cts), cts - 1)
    k = min(int(dphi / (2 * math.pi) * nphi), nphi - 1)
    return m[i, j, k].astype(np.float64)


def first_order(kappa, omega, depth, mu, table, gamma, soil):
    """[HH, HV, VH, VV] of first-order radiative transfer for a layer of
    depth `depth` (extinction kappa = (kappa_H, kappa_V), one scattering
    coefficient omega (kappa_H + kappa_V) / 2, phase matrix of `table`) over
    a specular ground of coherent reflectivity gamma = (Gamma_H, Gamma_V)
    whose own backscatter is `soil`, seen at vertical cosine mu: the volume,
    ground-volume-ground, volume-ground and ground-volume terms and the
    ground's backscatter through the layer (p: received, q: sent)."""
    ks = omega * (kappa[0] + kappa[1]) / 2
    length = depth / mu
    t = [math.exp(-k * length) for k in kappa]
    back = table_cell(table, -mu, mu, math.pi)           # down -> up, the way it came
    ground_back = table_cell(table, mu, -mu, math.pi)    # up off the ground -> down to it
    volume_ground = table_cell(table, -mu, -mu, math.pi)  # down -> down to the ground, mirrored
    ground_volume = table_cell(table, mu, mu, math.pi)    # up off the ground -> up, mirrored
    sigma = np.zeros(4)
    for k in range(4):
        p, q = k // 2, k % 2
        both = kappa[p] + kappa[q]
        through = (1 - t[p] * t[q]) / both
        # The integral over the layer of exp(-kappa_q u - kappa_p (L - u)).
        cross = length * t[p] if kappa[p] == kappa[q] else (t[p] - t[q]) / (kappa[q] - kappa[p])
        sigma[k] = mu * ks * (back[p, q] * through + ground_back[p, q] * gamma[p] * gamma[q] * t[p] * t[q] * through
                              + volume_ground[p, q] * gamma[p] * t[p] * cross
                              + ground_volume[p, q] * gamma[q] * t[q] * cross) + soil[k] * t[p] * t[q]
    return sigma


# Unequal extinctions of H and V: the layer is anisotropic.
KAPPA_HV = (0.12, 0.21)


@pytest.mark.parametrize("view_deg", [20.0, 40.0, 55.0])
def test_first_order_backscatter_over_a_specular_ground_has_its_ground_terms_and_is_reciprocal(
        vulkan_context, vulkan_shader, view_deg):
    # A depolarising, reciprocal phase matrix; the soil smooth enough to
    # reflect specularly. Against first-order theory for the homogeneous
    # layer, derived above; over a black ground the volume term alone.
    requires_vulkan()
    omega = 0.4
    table = polarised_table()
    veg = [KAPPA_HV[0], omega, T_VEG, 0.0, 0.0, 0.0, KAPPA_HV[1], sum(KAPPA_HV) / 2]
    mu = math.cos(math.radians(view_deg))
    o, d = vk_rays([(0.0, 0.0), (-4.0, 3.0)], view_deg, 20.0)
    scene = vk_scene(vulkan_context, vulkan_shader, canopy)
    gamma = coherent_reflectivity(SOIL, [mu])[0].astype(np.float64)
    soil = vk._evaluate_microwave_soil(RADAR, SOIL, F([mu]), active=True)[0].astype(np.float64)
    expected = first_order(KAPPA_HV, omega, DEPTH, mu, table, gamma, soil)
    over_soil = vk_run(scene, o, d, active=True, veg=veg, table=table, mapping=[0, 1, 2]).astype(np.float64)
    np.testing.assert_allclose(over_soil, np.tile(expected, (2, 1)), rtol=1e-4)
    # The ground terms are no small correction.
    direct = first_order(KAPPA_HV, omega, DEPTH, mu, table, (0.0, 0.0), soil)
    assert np.all(expected > 1.05 * direct), (expected, direct)
    # Monostatic backscatter is reciprocal, whatever the extinctions.
    assert abs(over_soil[0, 1] - over_soil[0, 2]) <= 1e-3 * over_soil[0, 1]
    black = vk_run(scene, o, d, active=True, veg=veg, table=table, mapping=[-1, 1, 2]).astype(np.float64)
    volume = first_order(KAPPA_HV, omega, DEPTH, mu, table, (0.0, 0.0), np.zeros(4))
    np.testing.assert_allclose(black, np.tile(volume, (2, 1)), rtol=1e-4)
    assert abs(black[0, 1] - black[0, 2]) <= 1e-3 * black[0, 1]


def test_the_cuda_active_run_refuses_vegetation_up_front_and_models_single_bounce_off_the_soil(context, sim):
    kw = dict(spp=1, mw_soil_params=SOIL[None, :], mw_veg_params=F([ABSORBING]), mw_trunk_params=TRUNK[None, :],
              material_map=np.int32([0, 1, 2]))
    refusal = (r"^simulate_active_microwave models single-bounce backscatter of soil and trunk surfaces; "
               r"material_map\[1\] names a vegetation row \(mw_veg_params\).* No fallback was performed\.$")
    with pytest.raises(ValueError, match=refusal):
        sim.simulate_active_microwave(cu_scene(context, canopy), **kw)
    # Before tracing anything: a run of 10^8 samples per pixel is refused at once.
    with pytest.raises(ValueError, match=refusal):
        sim.simulate_active_microwave(cu_scene(context, canopy), **dict(kw, spp=10**8))
    # The same materials over the bare soil: its backscatter.
    bare = sim.simulate_active_microwave(cu_scene(context, lambda s: canopy(s, hull=False)),
                                         **dict(kw, material_map=np.int32([0, -1, 2])))["payload"]
    np.testing.assert_allclose(bare, np.broadcast_to(cu._evaluate_microwave_soil(4.35e8, SOIL, F([1.0]),
                                                                                 active=True)[0], bare.shape),
                               rtol=1e-5)


# ---- (e) polarisation in the sensor's frame ----

def facet_expected(azimuth):
    """[H, V, |U|] at nadir off a facet tilted about the axis at `azimuth`:
    its emission and the sky it reflects (10 degrees below the horizon) in
    its plane of incidence, turned into the sensor's frame (H along x)."""
    mu = math.cos(TILT)
    emitted_h, emitted_v, gamma_h, gamma_v = vk._evaluate_microwave_soil(FREQUENCY, SOIL, F([mu]))[0].astype(float)
    seen = sky(math.cos(2 * TILT))
    local_h, local_v = emitted_h + gamma_h * seen, emitted_v + gamma_v * seen
    # The local H axis is the tilt axis; the sensor's H axis is x.
    c, s = math.cos(math.radians(azimuth)), math.sin(math.radians(azimuth))
    return np.array([c * c * local_h + s * s * local_v, s * s * local_h + c * c * local_v,
                     abs(2 * c * s * (local_v - local_h))])


def test_tilted_facets_turn_polarisation_into_the_sensors_frame(vulkan_context, vulkan_shader, context, sim):
    requires_vulkan()
    expected = np.array([facet_expected(a) for a in AXES])
    o = F([[x, y + 0.1, 20.0, 1.0] for x, y in CENTRES])
    d = np.tile(F([0.0, 0.0, -1.0, 0.0]), (len(AXES), 1))
    values = vk_run(vk_scene(vulkan_context, vulkan_shader, facets), o, d, max_depth=2, trunk=False, mapping=[0])
    # A small nadir camera over each facet.
    cuda = np.array([sim.simulate_microwave(cu_scene(context, facets, look=c, size=0.2, pixels=(1, 1)),
                                            n_channels=4, spp=1, max_depth=2, air_temperature=AIR, atm_tau=TAU,
                                            mw_soil_params=SOIL[None, :],
                                            material_map=np.int32([0]))["payload"][0, 0] for c in CENTRES])
    for got in (values, cuda):
        np.testing.assert_allclose(got[:, :2], expected[:, :2], rtol=2e-5)
        np.testing.assert_allclose(np.abs(got[:, 2]), expected[:, 2], rtol=2e-4, atol=1e-3)
        np.testing.assert_allclose(got[:, 3], 0.0, atol=1e-3)
    # Tilted about x and about y: H and V swap; at 45 degrees U is not 0.
    np.testing.assert_allclose(values[0, :2], values[1, 1::-1], rtol=2e-5)
    assert abs(values[2, 2]) > 1.0
    # The two modules' sensor frames are one: U has one sign.
    np.testing.assert_allclose(cuda, values, rtol=2e-4, atol=1e-3)


# ---- a trunk's single-bounce backscatter in both modules ----

def trunk_beside(s):
    """A trunk (a 2 m square column 8 m high, material 0) standing on a
    ground without a microwave medium (material 1)."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3]))
    for _ in range(2):
        s.add_material(14, 0, surface_id="surface.lambertian")
    v, t = box((-1, -1, 0), (1, 1, 8))
    s.add_instance(s.add_mesh(v, NO_NORMALS, t, 0), 0.0, 0.0, 0.0)
    h = 100.0
    ground = F([[-h, -h, 0], [h, -h, 0], [h, h, 0], [-h, h, 0]])
    s.add_instance(s.add_mesh(ground, np.tile(F([0, 0, 1]), (4, 1)), QUAD, 1), 0.0, 0.0, 0.0)
    return s


def test_a_trunk_backscatters_its_finite_cylinder_cross_section_in_both_modules(vulkan_context, vulkan_shader,
                                                                               context, sim):
    requires_vulkan()
    frequency = 4.35e8
    mu = math.cos(math.radians(40.0))
    model = cu._evaluate_microwave_trunk(frequency, TRUNK, F([mu]), active=True)[0]
    assert model[0] > 0 and model[3] > 0 and model[1] == model[2] == 0
    # Rays at 40 degrees onto the trunk's side (its face y = -1, 4 m up).
    o, d = vk_rays([(0.0, -1.0), (0.3, -1.0)], 40.0, 16.0)
    o[:, 2] += 4.0
    grid = vk._evaluate_microwave_trunk(frequency, TRUNK, GRID, active=True)
    scene = vk_scene(vulkan_context, vulkan_shader, trunk_beside)
    # In active mode the trunk's table holds its backscatter.
    values = scene.run_microwave_wavefront(
        True, 1, AIR, TAU, 0, 0, 1, R, o, d, np.int32([0, -1]), F([]), F([]), F([]), F([]), np.append(TRUNK, F(0)),
        grid.ravel(), np.zeros(131584, F), F([]), np.zeros(8, np.uint32), F([]), F([]), F([]))
    # The tables are read linearly across the finite length's lobes.
    np.testing.assert_allclose(values, np.tile(model, (2, 1)), rtol=5e-4)
    image = sim.simulate_active_microwave(
        cu_scene(context, trunk_beside, 40.0, height=24.0, look=(0.0, -1.0 + 4.0 * math.tan(math.radians(40.0))),
                 size=0.2, pixels=(1, 1)),
        spp=2, mw_trunk_params=TRUNK[None, :], material_map=np.int32([0, -1]))["payload"]
    np.testing.assert_allclose(image[0, 0], model, rtol=5e-4)


# ---- a trunk's specular table (passive, CUDA) ----

def flat(s):
    """One plane z = 0 of 1 km (material 0)."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    h = 500.0
    s.add_instance(s.add_mesh(F([[-h, -h, 0], [h, -h, 0], [h, h, 0], [-h, h, 0]]), np.tile(F([0, 0, 1]), (4, 1)),
                              QUAD, 0), 0.0, 0.0, 0.0)
    return s


def test_a_trunk_with_a_specular_table_reflects_through_it_and_emits_what_it_does_not_reflect(context, sim):
    # A wood plane seen at 30 degrees: with a specular table (here mixing
    # the polarisations and the same in every cosine bin) it reflects the sky
    # through the table and emits 1 - (row sum) of its temperature; without
    # one, the Fresnel wood surface.
    specular = np.tile(F([[0.2, 0.1, 0, 0], [0.05, 0.1, 0, 0], [0, 0, 0.12, 0.02], [0, 0, -0.02, 0.12]]), (3, 1, 1))
    mu = math.cos(math.radians(30.0))
    kw = dict(n_channels=4, spp=1, max_depth=2, air_temperature=AIR, atm_tau=TAU, mw_trunk_params=TRUNK[None, :],
              material_map=np.int32([0]))
    scene = cu_scene(context, flat, 30.0)
    # No Mueller table (empty extents): the specular table alone.
    no_table = (np.zeros((0, 1, 1, 4, 4), F), np.zeros((0, 1), F), np.zeros((0, 1, 1), F))
    image = sim.simulate_microwave(scene, mw_trunk_mueller_luts=[(*no_table, specular)], **kw)["payload"]
    t = TRUNK[3]
    expected = [t * 0.7 + 0.3 * sky(mu), t * 0.85 + 0.15 * sky(mu), 0.0, 0.0]
    np.testing.assert_allclose(image.reshape(-1, 4), np.tile(expected, (6, 1)), rtol=1e-5, atol=1e-4)
    # Kirchhoff: under an opaque sky as warm as the wood, the wood's temperature.
    warm = sim.simulate_microwave(scene, mw_trunk_mueller_luts=[(*no_table, specular)],
                                  **dict(kw, air_temperature=float(t), atm_tau=1e4))["payload"]
    np.testing.assert_allclose(warm[..., :2], t, rtol=1e-5)
    fresnel = sim.simulate_microwave(scene, mw_trunk_mueller_luts=[None], **kw)["payload"]
    emitted_h, emitted_v, gamma_h, gamma_v = cu._evaluate_microwave_trunk(FREQUENCY, TRUNK, F([mu]))[0]
    np.testing.assert_allclose(fresnel[0, 0, :2], [emitted_h + gamma_h * sky(mu), emitted_v + gamma_v * sky(mu)],
                               rtol=1e-5)


# ---- the trunk-ground double bounce (Vulkan, max_depth 2) ----

def test_a_trunk_standing_on_soil_adds_the_trunk_ground_double_bounce_from_max_depth_two(vulkan_context,
                                                                                       vulkan_shader):
    requires_vulkan()
    frequency = 4.35e8
    a = math.radians(40.0)
    d = np.array([[0.0, math.sin(a), -math.cos(a)]])
    g = np.array([[0.0, -math.sin(a), -math.cos(a)]])
    up = np.array([[0.0, 0.0, 1.0]])
    bounce = vk._evaluate_microwave_trunk_ground(frequency, SOIL, TRUNK, d, g, up)[0]
    assert np.all(bounce > 0)
    # The tables: the soil's coherent reflectivity per cosine, and the
    # trunk's dihedral term (the double bounce over that reflectivity) per
    # cosine to its axis, for a vertical trunk the same cosine.
    k0 = 2 * math.pi * frequency / 2.998e8
    rough = lambda c: np.exp(-(2 * k0 * SOIL[10] * np.maximum(c, 1e-3)) ** 2)
    ground = vk._evaluate_microwave_soil_reflectivity(frequency, SOIL, GRID, allow_hallikainen=True) * rough(GRID)[:, None]
    # (Filled near the rays' cosine only: the rest is never read here.)
    every = np.linspace(0.0, 1.0, 65792)
    near = np.abs(every - math.cos(a)) < 2e-3
    c = every[near]
    s = np.sqrt(1 - c * c)
    to_trunk = np.column_stack([np.zeros_like(c), s, -c])
    to_ground = np.column_stack([np.zeros_like(c), -s, -c])
    pair = vk._evaluate_microwave_trunk_ground(frequency, SOIL, TRUNK, to_trunk, to_ground, np.tile(up, (len(c), 1)))
    below = vk._evaluate_microwave_soil_reflectivity(frequency, SOIL, F(c), allow_hallikainen=True) * rough(c)[:, None]
    dihedral = np.zeros((65792, 2), F)
    dihedral[near] = pair / np.maximum(below, 1e-30)
    o, rays = vk_rays([(0.0, -1.0), (0.3, -1.0)], 40.0, 16.0)
    o[:, 2] += 4.0
    scene = vk_scene(vulkan_context, vulkan_shader, trunk_beside)  # its ground (material 1) mapped to a soil
    soil_tables = [vk._evaluate_microwave_soil(frequency, SOIL, GRID).ravel(),
                   vk._evaluate_microwave_soil(frequency, SOIL, GRID, active=True).ravel(),
                   vk._evaluate_microwave_soil_reflectivity(frequency, SOIL, GRID).ravel()]
    single = vk._evaluate_microwave_trunk(frequency, TRUNK, F([math.cos(a)]), active=True)[0]

    def run(depth):
        return scene.run_microwave_wavefront(
            True, depth, AIR, TAU, 1, 0, 1, R, o, rays, np.int32([1, 0]), *soil_tables, F([]),
            np.append(TRUNK, F(0)), vk._evaluate_microwave_trunk(frequency, TRUNK, GRID, active=True).ravel(),
            dihedral.ravel(), ground.ravel(), np.zeros(8, np.uint32), F([]), F([]), F([]))

    np.testing.assert_allclose(run(1), np.tile(single, (2, 1)), rtol=5e-4)
    double = single + np.array([bounce[0], 0, 0, bounce[1]])
    np.testing.assert_allclose(run(2), np.tile(double, (2, 1)), rtol=5e-4)
    np.testing.assert_array_equal(run(5), run(2))


# ---- a trunk's Mueller table: diffuse scattering (passive) ----

def test_a_trunk_with_a_mueller_table_scatters_the_sky_and_emits_what_it_keeps_in_both_modules(
        vulkan_context, vulkan_shader, context, sim):
    # A wood plane seen at 30 degrees under a bare sky (2.725 K in every
    # direction): T_p = T (1 - R_p - A_p) + (R_p + A_p) 2.725, R_p what it
    # reflects and A_p what its table scatters into the view, here
    # 0.5 (1 - 0.3 mu) with mu = 5/6 the centre of the view's cosine bin.
    requires_vulkan()
    table = polarised_table()
    mu = math.cos(math.radians(30.0))
    albedo = 0.5 * (1 - 0.3 * (5 / 6))
    t = float(TRUNK[3])
    emitted_h, emitted_v, gamma_h, gamma_v = cu._evaluate_microwave_trunk(FREQUENCY, TRUNK, F([mu]))[0]
    fresnel = np.array([emitted_h - t * albedo + (gamma_h + albedo) * COSMIC,
                        emitted_v - t * albedo + (gamma_v + albedo) * COSMIC])
    kw = dict(n_channels=4, spp=24, max_depth=4, air_temperature=AIR, atm_tau=0.0, mw_trunk_params=TRUNK[None, :],
              material_map=np.int32([0]))
    scene = cu_scene(context, flat, 30.0, pixels=(4, 4))
    cuda = sim.simulate_microwave(scene, mw_trunk_mueller_luts=[table], **kw)["payload"].reshape(-1, 4)
    specular = np.tile(F([[0.2, 0.1, 0, 0], [0.05, 0.1, 0, 0], [0, 0, 0.12, 0.0], [0, 0, 0.0, 0.12]]), (3, 1, 1))
    with_specular = sim.simulate_microwave(scene, mw_trunk_mueller_luts=[(*table, specular)],
                                           **kw)["payload"].reshape(-1, 4)
    tabled = np.array([t * (1 - 0.3 - albedo) + (0.3 + albedo) * COSMIC,
                       t * (1 - 0.15 - albedo) + (0.15 + albedo) * COSMIC])
    o, d = vk_rays([(x, y) for x in (-1.0, 0.0, 1.0) for y in (-1.0, 1.0)], 30.0, 20.0, samples=64)
    words, mueller, cts, dphi = vk_lut(table)
    vk_values = vk_scene(vulkan_context, vulkan_shader, flat).run_microwave_wavefront(
        False, 4, AIR, 0.0, 0, 0, 1, R, o, d, np.int32([0]), F([]), F([]), F([]), F([]), np.append(TRUNK, F(0)),
        vk._evaluate_microwave_trunk(FREQUENCY, TRUNK, GRID).ravel(), np.zeros(131584, F), F([]), words, mueller,
        cts, dphi)
    for values, expected in ((cuda, fresnel), (vk_values, fresnel), (with_specular, tabled)):
        mean, error = mean_and_error(values)
        assert np.all(np.abs(mean[:2] - expected) < 3 * error[:2] + 1e-4 * t), (mean, error, expected)
        assert np.all(error[:2] > 0)  # the scattered share is drawn
        np.testing.assert_allclose(values[:, 2:], 0.0, atol=1e-3)
    (m1, e1), (m2, e2) = mean_and_error(vk_values), mean_and_error(cuda)
    assert np.all(np.abs(m1[:2] - m2[:2]) < 3 * np.hypot(e1[:2], e2[:2]))
    # Kirchhoff: under an opaque sky as warm as the wood, the wood's temperature.
    warm = sim.simulate_microwave(scene, mw_trunk_mueller_luts=[(*table, specular)],
                                  **dict(kw, air_temperature=t, atm_tau=1e4))["payload"].reshape(-1, 4)
    mean, error = mean_and_error(warm)
    assert np.all(np.abs(mean[:2] - t) < 3 * error[:2] + 1e-4 * t), (mean, error)
