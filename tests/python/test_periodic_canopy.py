"""A periodic canopy as the repeated tile places it. One black leaf of
0.02 m^2 at z = 1 over the 1 m tile of a repetitive scene, lying inside the
tile, across one wall and across a corner: every run of every module must
see all of it, where the neighbouring repetitions put the parts that hang
over the walls. The forward per-leaf tally and the flux maps give the power
it intercepts, E cos(sun zenith) x 0.02 m^2; the dark patches of a backward
image and of the reflectance-factor run, the four components and the LiDAR
first returns give its area and that of its shadow; the radiation field its
absorption. And a canopy built as the guide builds one, leaves over every
edge of the tile: the radiation field's leaf absorption is the forward
per-leaf sum, and the forward and backward runs see the same gap along the
sun."""
import math

import numpy as np
import pytest

import _engine_cpu as cpu
from module_scenes import CpuScenes, CudaScenes, VulkanScenes, modules_fixture

F = np.float32
SHA = "0" * 64
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP = np.tile(F([0, 0, 1]), (4, 1))
TILE = 1.0
AREA = TILE * TILE
LEAF = 0.02               # m^2: 0.2 m along x, 0.1 m along y
ZENITH = 30.0             # sun zenith; the sun lies towards +x
MU = math.cos(math.radians(ZENITH))
SUN = F([math.sin(math.radians(ZENITH)), 0.0, MU])

# Leaf centres: inside the tile, over the wall x = 1 (a quarter inside),
# over the corner (0, 1) (split 0.6 x 0.5 between the four repetitions).
POSITIONS = {"inside": (0.5, 0.5), "wall": (1.05, 0.5), "corner": (0.02, 0.98)}


def leaf_scene(s, centre, ground=0.0):
    """The black leaf (instance 1) over a Lambertian ground of reflectance
    `ground` filling the tile (instance 0; None: no ground, the leaf is
    instance 0), under the sun (1 W m^-2 on a plane normal to the beam), no
    sky, seen by an orthographic camera looking down on the tile."""
    s.set_num_bands(1)
    s.set_thermal_mode(False, [650.0])  # the band's wavelength (LiDAR)
    # Band blocks: ground | leaf front, back reflectance, transmittance | sun | sky.
    s.upload_spectral_params(F([0.0 if ground is None else ground, 0.0, 0.0, 0.0, 1.0, 0.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    if ground is not None:
        floor = np.array([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]], F)
        s.add_instance(s.add_mesh(floor, UP, QUAD, 0), 0.0, 0.0, 0.0)
    leaf = np.array([[-0.1, -0.05, 0], [0.1, -0.05, 0], [0.1, 0.05, 0], [-0.1, 0.05, 0]], F)
    s.add_instance(s.add_mesh(leaf, UP, QUAD, 1), centre[0], centre[1], 1.0)
    s.set_emitter(0, SUN, 4)
    # Without a ground, what misses the leaf falls through the tiles: a few
    # walls take it past the leaf's height.
    s.set_repetitive(1000 if ground is not None else 4, TILE, TILE)
    s.set_measurement_plane(2.0)
    s.set_sensor(0, 32, 32, TILE, TILE, F([1, 0, 0, TILE / 2, 0, 1, 0, TILE / 2, 0, 0, 1, 5, 0, 0, 0, 1]))
    s.build()
    optical_requirements(s)
    return s


def optical_requirements(s, domains=1):
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, domains, False, 1, SHA)


def leaf_rows(leaf, s):
    """The leaf's power: its two triangles' rows (after the ground's two)."""
    return float(np.asarray(leaf, np.float64).reshape(-1)[2:4].sum())


def intercepted(power, photons):
    """A leaf area from the power it intercepts, E mu a, with the standard
    error of a count of equal photons (each carries E mu A / photons)."""
    a = power / MU
    return a, math.sqrt(max(a, 1e-12) * AREA / photons)


def dark_patches(mean, se):
    """Leaf and shadow area from the mean radiance of a nadir view of the
    white ground (E mu / pi where lit; the black leaf and its shadow are 0):
    half the dark area, each being the leaf's."""
    lit = MU / math.pi
    return AREA * (1.0 - mean / lit) / 2.0, AREA * se / lit / 2.0


def image_mean(res):
    img, se = res["payload"], res["standard_error"]
    return float(img.mean()), float(math.sqrt(np.sum(np.asarray(se, np.float64) ** 2)) / img.size)


def random_pulses(count, seed=3, height=5.0):
    """Nadir pulses from `height` over uniform points of the tile."""
    xy = np.random.default_rng(seed).uniform(0.0, TILE, (count, 2))
    origins = np.column_stack([xy, np.full(count, height)]).astype(F).reshape(-1)
    return origins, np.tile(F([0, 0, -1]), count), np.linspace(0.0, 1e-3, count), count


def lidar_area(points, count):
    """The leaf's area from the first returns on it (z near 1)."""
    p = float(np.mean(np.asarray(points)[:, 2] > 0.5)) if len(points) else 0.0
    return AREA * p, AREA * math.sqrt(max(p * (1 - p), 1e-12) / count)


class Module:
    """One module's runs on the leaf scene, each giving (estimate, standard error) of 0.02."""

    PHOTONS = 100_000
    SPP = 16
    PULSES = 40_000

    def forward_leaf(self, centre):
        s = leaf_scene(self.scene(), centre)
        return intercepted(leaf_rows(self.forward(s), s), self.PHOTONS)

    def flux(self, centre):
        # The leaf alone: every map entry is power arriving at it.
        s = leaf_scene(self.scene(), centre, ground=None)
        return intercepted(float(np.sum(self.flux_maps(s), dtype=np.float64)), self.PHOTONS)

    def backward_shadow(self, centre):
        return dark_patches(*image_mean(self.backward(leaf_scene(self.scene(), centre, ground=1.0))))

    def brf(self, centre):
        return self.brf_dark(leaf_scene(self.scene(), centre, ground=1.0))

    def radiation_field(self, centre):
        s = leaf_scene(self.scene(), centre)
        top, bottom = self.field(s)[:2]
        power = (np.asarray(top, np.float64)[0] + np.asarray(bottom, np.float64)[0]) * s.get_primitive_areas()
        # Nothing above the leaf: its sampled sun transmittance is 1 everywhere.
        return float(power[2:4].sum()) / MU, 1e-6

    def four_components(self, centre):
        res = self.four(leaf_scene(self.scene(), centre, ground=1.0))
        f = np.asarray(res["fractions"], np.float64)
        n = f.shape[0] * f.shape[1] * 64
        # Sunlit leaf and shaded ground, each 0.02 m^2.
        a = AREA * (f[..., 1].mean() + f[..., 2].mean()) / 2.0
        return a, AREA * math.sqrt(2 * LEAF / AREA / n) / 2.0

    def lidar(self, centre):
        s = leaf_scene(self.scene(), centre, ground=1.0)
        s.set_field_program_requirements("lidar", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
        return lidar_area(self.pulses(s, random_pulses(self.PULSES))["points"], self.PULSES)


class Cpu(Module, CpuScenes):
    def forward(self, s):
        return cpu.simulate_forward_cpu(s, layer_heights=F([0, 3]), num_photons=self.PHOTONS, per_leaf=True,
                                        max_depth=4)["leaf"]

    def flux_maps(self, s):
        return cpu.simulate_flux_cpu(s, 4, 4, self.PHOTONS, 1, max_depth=4)["downwelling"]

    def backward(self, s):
        return cpu.simulate_cpu(s, spp=self.SPP, max_depth=1, outputs=("radiance", "standard_error"))

    def brf_dark(self, s):
        # brf = mean radiance x footprint x cos(view zenith), nadir here.
        photons = 32 * 32 * self.SPP
        brf = float(cpu.simulate_brf_cpu(s, F([0, 0, 1]), photons, max_depth=1)["brf"].reshape(-1)[0])
        p = LEAF * 2 / AREA
        return dark_patches(brf / AREA, MU / math.pi * math.sqrt(p * (1 - p) / photons))

    def field(self, s):
        return cpu.run_energy_balance_multiband_cpu(s, 1, n_samples=64, max_depth=4, sun_irradiance=F([1.0]),
                                                    sun_dir_x=SUN[0], sun_dir_y=SUN[1], sun_dir_z=SUN[2])["payload"]

    def four(self, s):
        return cpu.simulate_four_component_cpu(s, num_samples=64, terrain_instance_id=0)

    def pulses(self, s, shot):
        return cpu.simulate_lidar_cpu(s, *shot, beam_samples_per_dim=1, direct_mode=True)

    def trace(self, s, origins, directions):
        return s.trace_closest(origins, directions)


class Vulkan(Module, VulkanScenes):
    PHOTONS = 40_000

    def forward(self, s):
        return s.simulate_forward_radiation(1, 1, F([0, 3]), self.PHOTONS, 1, per_leaf=True, max_depth=4)["leaf"]

    def flux_maps(self, s):
        return s.simulate_flux(4, 4, self.PHOTONS, 1, max_depth=4)["downwelling"]

    def backward(self, s):
        return s.simulate_backward(spp=self.SPP, max_depth=1, outputs=("radiance", "standard_error"))

    def brf_dark(self, s):
        photons = 32 * 32 * self.SPP
        brf = float(s.simulate_brf(F([0, 0, 1]), num_photons=photons, max_depth=1)["brf"].reshape(-1)[0])
        p = LEAF * 2 / AREA
        return dark_patches(brf / AREA, MU / math.pi * math.sqrt(p * (1 - p) / photons))

    def field(self, s):
        return s.run_energy_balance_multiband_gpu(1, 64, F([1.0]), F([0.0]), *SUN, True, max_depth=4)["payload"]

    def four(self, s):
        return s.simulate_four_component(num_samples=64, terrain_instance_id=0)

    def pulses(self, s, shot):
        return s.simulate_lidar(*shot, beam_samples_per_dim=1, direct_mode=True)

    def trace(self, s, origins, directions):
        return s.trace_closest(origins, directions)


class Cuda(Module, CudaScenes):
    PHOTONS = 40_000

    def forward(self, s):
        return self.sim.simulate_forward(s, 1, 1, F([0, 3]), self.PHOTONS, 1, per_leaf=True, max_depth=4)["leaf"]

    def flux_maps(self, s):
        return self.sim.simulate_flux(s, 4, 4, self.PHOTONS, 1, max_depth=4)["downwelling"]

    def backward(self, s):
        return self.sim.simulate(s, spp=self.SPP, max_depth=1, outputs=("radiance", "standard_error"))

    def brf_dark(self, s):
        # The module's reflectance factor is the forward run's: photons on the
        # ground score r / pi towards the zenith where the leaf lets them see it.
        res = self.sim.simulate_forward(s, 1, 1, F([0, 3]), self.PHOTONS, 1, brf_directions=F([0, 0, 1]),
                                        num_brf_dirs=1, max_depth=1)
        lit = float(res["brf"].reshape(-1)[0]) * math.pi / MU
        dark = AREA - lit
        return dark / 2.0, math.sqrt(dark * AREA / self.PHOTONS) / 2.0

    def field(self, s):
        return self.sim.run_energy_balance_multiband(s, 1, n_samples=64, max_depth=4, sun_irradiance=F([1.0]),
                                                     sky_diffuse_radiance=F([0.0]), sun_dir_x=SUN[0],
                                                     sun_dir_y=SUN[1], sun_dir_z=SUN[2])["payload"]

    def four(self, s):
        return self.sim.simulate_four_component(s, num_samples=64, terrain_instance_id=0)

    def pulses(self, s, shot):
        return self.sim.simulate_lidar(s, *shot, beam_samples_per_dim=1, direct_mode=True)

    def trace(self, s, origins, directions):
        return s._debug_trace_closest(origins, directions)


modules = modules_fixture(Cpu, Vulkan, Cuda)


RUNS = ["forward_leaf", "flux", "backward_shadow", "brf", "radiation_field", "four_components", "lidar"]


@pytest.mark.parametrize("module", ["cpu", "vk", "cuda"])
@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("where", list(POSITIONS))
def test_a_leaf_over_the_tile_walls_counts_whole_in_every_run(modules, module, run, where):
    estimate, se = getattr(modules(module), run)(POSITIONS[where])
    assert abs(estimate - LEAF) <= 3.0 * se, (estimate, se)


@pytest.mark.parametrize("module", ["cpu", "vk", "cuda"])
def test_hits_on_the_parts_over_a_wall_report_the_leaf_itself(modules, module):
    # Down through the leaf's part over the wall x = 1 (at x = 0.02 in the
    # tile, x = 1.02 beside it), through its own part and beside both: the
    # leaf is instance 1, its triangles global primitives 2 and 3, wherever
    # the tile puts them.
    m = modules(module)
    s = leaf_scene(m.scene(), POSITIONS["wall"], ground=1.0)
    origins = F([[0.02, 0.52, 5], [0.97, 0.48, 5], [0.5, 0.5, 5], [0.2, 0.5, 5]])
    hits = m.trace(s, origins, np.tile(F([0, 0, -1]), (4, 1)))
    np.testing.assert_array_equal(hits["instance_id"], [1, 1, 0, 0])
    np.testing.assert_allclose(hits["t"], [4, 4, 5, 5], rtol=1e-6)
    assert set(hits["global_primitive_id"][:2]) <= {2, 3} and set(hits["primitive_id"][:2]) <= {0, 1}


@pytest.mark.parametrize("module", ["cpu", "vk", "cuda"])
def test_a_new_tile_or_moved_instances_take_their_copies_along(modules, module):
    m = modules(module)
    s = leaf_scene(m.scene(), POSITIONS["inside"], ground=1.0)
    down = np.tile(F([0, 0, -1]), (1, 1))
    at = F([[0.02, 0.5, 5]])
    assert m.trace(s, at, down)["instance_id"][0] == 0
    # Moved over the wall x = 1, refit: the part over it is met at x = 0.02.
    s.update_instance_transform(1, F([1, 0, 0, 1.05, 0, 1, 0, 0.5, 0, 0, 1, 1]))
    s.refit_ias()
    assert m.trace(s, at, down)["instance_id"][0] == 1
    # A tile that needs other copies leaves the scene to be built again (the
    # leaf lies inside a 2 m tile); one that keeps them does not.
    s.set_repetitive(1000, 2 * TILE, TILE)
    assert not s.is_built()
    with pytest.raises(RuntimeError):
        s.build_reuse_gas()
    s.build()
    assert m.trace(s, at, down)["instance_id"][0] == 0
    s.set_repetitive(500, 2 * TILE, 2 * TILE)
    assert s.is_built()
    s.set_repetitive(1000, TILE, TILE)
    assert not s.is_built()
    s.build()
    assert m.trace(s, at, down)["instance_id"][0] == 1
    # Without repetition there are no copies.
    s.set_repetitive(0, 0.0, 0.0)
    assert not s.is_built()
    s.build()
    assert m.trace(s, at, down)["instance_id"][0] == 0


LEAF_MESH = np.array([[-0.1, -0.05, 0], [0.1, -0.05, 0], [0.1, 0.05, 0], [-0.1, 0.05, 0]], F)


def leaf_transforms(count, seed, cell):
    """The 3 x 4 transforms of `count` 0.2 x 0.1 leaves (LEAF_MESH) tilted
    up to 60 degrees, 0.2 to 1.2 m high, their centres uniform over a tile
    of `cell` x `cell`, so that many hang over its walls."""
    rng = np.random.default_rng(seed)
    xforms = []
    for _ in range(count):
        a, b = rng.uniform(0, 2 * math.pi), rng.uniform(0, math.radians(60))
        rz = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])
        rx = np.array([[1, 0, 0], [0, math.cos(b), -math.sin(b)], [0, math.sin(b), math.cos(b)]])
        t = rng.uniform([0, 0, 0.2], [cell, cell, 1.2])
        xforms.append(np.hstack([rz @ rx, t[:, None]]))
    return np.array(xforms)


def looking_along(view, centre, distance=10.0):
    """The camera-to-world matrix (flat, float32) of a camera `distance`
    away from `centre` looking back along `view`, its x axis square to y."""
    z = np.asarray(view, np.float64) / np.linalg.norm(view)
    x = np.cross([0.0, 1.0, 0.0], z)
    x /= np.linalg.norm(x)
    y = np.cross(z, x)
    pose = np.eye(4)
    pose[:3, 0], pose[:3, 1], pose[:3, 2] = x, y, z
    pose[:3, 3] = np.asarray(centre, np.float64) + distance * z
    return pose.astype(F).reshape(-1)


def guide_canopy(s, count, reflectance, transmittance, ground, seed=1, cell=2.0):
    """The guide's canopy: a ground filling the tile and `count` leaves of
    leaf_transforms over it."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([ground, reflectance, reflectance, transmittance, 1.0, 0.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    floor = np.array([[0, 0, 0], [cell, 0, 0], [cell, cell, 0], [0, cell, 0]], F)
    s.add_instance(s.add_mesh(floor, UP, QUAD, 0), 0.0, 0.0, 0.0)
    leaf = s.add_mesh(LEAF_MESH, UP, QUAD, 1)
    s.add_instances_xform(leaf, leaf_transforms(count, seed, cell).reshape(count, 12).astype(F))
    s.set_emitter(0, SUN, 4)
    s.set_repetitive(1000, cell, cell)
    s.set_measurement_plane(2.0)
    return s


def test_radiation_field_leaf_absorption_is_the_forward_per_leaf_sum_over_the_edges():
    # Leaves over every wall: each leaf's absorption (area x front and back)
    # in the radiation field against the power the photons leave in it. The
    # per-leaf differences are noise: their sum is zero within three of its
    # standard errors (the spread of the differences times sqrt(count)).
    count = 400
    s = guide_canopy(cpu.EmbreeSceneManager(), count, 0.45, 0.4, 0.2)
    s.build()
    optical_requirements(s)
    fwd = cpu.simulate_forward_cpu(s, layer_heights=F([0, 2]), num_photons=1_000_000, per_leaf=True,
                                   max_depth=1000, terrain_instance_id=0)
    top, bottom = cpu.run_energy_balance_multiband_cpu(s, 1, n_samples=256, max_depth=30, sun_irradiance=F([1.0]),
                                                       sun_dir_x=SUN[0], sun_dir_y=SUN[1],
                                                       sun_dir_z=SUN[2])["payload"][:2]
    field = ((top[0].astype(np.float64) + bottom[0]) * s.get_primitive_areas())[2:].reshape(-1, 2).sum(axis=1)
    photons = np.asarray(fwd["leaf"], np.float64).reshape(-1)[2:].reshape(-1, 2).sum(axis=1)
    d = photons - field
    se = d.std(ddof=1) * math.sqrt(count)
    assert abs(d.sum()) <= 3 * se, (photons.sum(), field.sum(), se)


def test_forward_and_backward_runs_see_the_same_gap_along_the_sun():
    # Black leaves over a 1 m tile, most of them over a wall: the share of
    # sun photons that reach the (black) ground, and the share of a white
    # ground lit by the sun that an orthographic camera looking along the
    # sun sees between the leaves.
    count, photons, cell = 40, 2_000_000, 1.0
    fwd_scene = guide_canopy(cpu.EmbreeSceneManager(), count, 0.0, 0.0, 0.0, cell=cell)
    fwd_scene.build()
    optical_requirements(fwd_scene)
    terrain = cpu.simulate_forward_cpu(fwd_scene, layer_heights=F([0, 2]), num_photons=photons, max_depth=4,
                                       terrain_instance_id=0)["terrain"]
    g_fwd = float(terrain[0]) / (MU * cell * cell)
    se_fwd = math.sqrt(g_fwd * (1 - g_fwd) / photons)

    back = guide_canopy(cpu.EmbreeSceneManager(), count, 0.0, 0.0, 1.0, cell=cell)
    # The footprint across the view, mu x cell by cell, covers the tile once
    # on the ground.
    size, spp = 100, 200
    back.set_sensor(0, size, size, cell * MU, cell, looking_along(SUN, (cell / 2, cell / 2, 0.0)))
    back.build()
    optical_requirements(back)
    img = cpu.simulate_cpu(back, spp=spp, max_depth=1)["payload"]
    g_back = float(np.mean(img, dtype=np.float64)) / (MU / math.pi)
    se_back = math.sqrt(g_back * (1 - g_back) / (size * size * spp))
    assert abs(g_fwd - g_back) <= 3 * math.hypot(se_fwd, se_back), (g_fwd, g_back, se_fwd, se_back)
