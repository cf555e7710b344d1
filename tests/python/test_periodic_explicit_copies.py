"""An endless canopy built two ways: a repetitive scene whose leaves hang
over the walls of its 1 m tile, and the same leaves laid out as explicit
copies over the tiles around it in a scene that does not repeat. Every ray
of the repetitive scene goes on through the tile's walls, so each run must
see one canopy in both: which surface oblique LiDAR pulses reach first and
at what range, the four components of an oblique view (leaves as meshes or
as a leaf medium crossing a wall), the sky irradiance the single-band
energy balance gives both faces of the leaves; and a leaf region crossing a
wall shows its resident Turbid field and its instance fluorescence grid as
the region itself holds them. Each module's run of the repetitive scene is
compared with the CPU module's run of the explicit one (which, not being
repetitive, no wall can touch). Random streams are seeded from pixels,
elements and samples alone, so both runs trace nearly the same rays; the
standard errors used are those of two independent runs, which bounds the
noise of such paired ones."""
import math
import os

import numpy as np
import pytest

import _engine_cpu as cpu
from lavapipe import sampling_shader
from media_scenes import box
from module_scenes import CpuScenes, CudaScenes, VulkanScenes, made_once_fixture, modules_fixture
from test_periodic_canopy import LEAF_MESH, leaf_transforms, looking_along
from test_turbid_domains import config
from test_plant_processes import CAPACITY
from test_turbid_sampling import CUBE_VERTICES, component, cube_triangles, request
from test_turbid_stages import fingerprint

F = np.float32
SHA = "0" * 64
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP = np.tile(F([0, 0, 1]), (4, 1))
CELL = 1.0
# The explicit layout: the tile and COPIES tiles on every side. Rays from the
# tile that pass 8 m through the canopy without meeting a leaf or the ground
# are rare enough (the leaf area index is 1.6 over 1 m) for the layout's
# edge not to show: with 3 tiles the leaves' lower faces saw 4 % more sky.
COPIES = 8
LEAVES = 80
SUN = F([math.sin(math.radians(30)) * math.cos(0.4), math.sin(math.radians(30)) * math.sin(0.4),
         math.cos(math.radians(30))])
VIEW_ZENITH, VIEW_AZIMUTH = 40.0, 30.0


def tile_offsets(explicit):
    """The tiles a layout places its copies on, the tile itself first."""
    if not explicit:
        return [(0, 0)]
    around = [(i, j) for j in range(-COPIES, COPIES + 1) for i in range(-COPIES, COPIES + 1) if (i, j) != (0, 0)]
    return [(0, 0)] + around


def ground(s, explicit):
    """One band at 650 nm; the ground (material 0, reflectance 0.2) as
    instance 0 under the tile or under the explicit layout; material 1 of
    reflectance 0.3 and transmittance 0.2."""
    s.set_num_bands(1)
    s.set_thermal_mode(False, [650.0])
    s.upload_spectral_params(F([0.2, 0.3, 0.3, 0.2, 1.0, 1.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    lo, hi = (-COPIES * CELL, (COPIES + 1) * CELL) if explicit else (0.0, CELL)
    v = np.array([[lo, lo, 0], [hi, lo, 0], [hi, hi, 0], [lo, hi, 0]], F)
    s.add_instance(s.add_mesh(v, UP, QUAD, 0), 0.0, 0.0, 0.0)


def sun_sky_and_tile(s, explicit):
    """The sun 30 degrees from the zenith, a sky of radiance 1; the
    repetitive scene repeats the tile a thousand times."""
    s.set_emitter(0, SUN, 4)
    s.set_sky(5)
    if not explicit:
        s.set_repetitive(1000, CELL, CELL)


def leaf_canopy(s, explicit):
    """The ground, and the leaves of the guide's canopy (material 1,
    leaf_transforms) over the tile as instances 1 .. LEAVES, then their
    copies."""
    ground(s, explicit)
    leaf = s.add_mesh(LEAF_MESH, UP, QUAD, 1)
    base = leaf_transforms(LEAVES, 5, CELL)
    xforms = []
    for i, j in tile_offsets(explicit):
        moved = base.copy()
        moved[:, 0, 3] += i * CELL
        moved[:, 1, 3] += j * CELL
        xforms.append(moved.reshape(len(base), 12))
    s.add_instances_xform(leaf, np.concatenate(xforms).astype(F))
    sun_sky_and_tile(s, explicit)
    return s


def view_direction(zenith=VIEW_ZENITH, azimuth=VIEW_AZIMUTH):
    z, a = math.radians(zenith), math.radians(azimuth)
    return np.array([math.sin(z) * math.cos(a), math.sin(z) * math.sin(a), math.cos(z)])


def oblique_camera(size):
    """An orthographic camera looking down at the tile's centre at
    VIEW_ZENITH, from 10 m away (outside the tile), its footprint CELL wide."""
    return (0, size, size, CELL, CELL, looking_along(view_direction(), (CELL / 2, CELL / 2, 0.0)))


def requirements(s, workflow="optical_surface", domains=1, models=1):
    s.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, models, domains, False, 1, SHA)


def oblique_pulses(count, seed=11, zenith=VIEW_ZENITH, distance=6.0):
    """Pulses at `zenith` aimed at uniform points of the tile's ground,
    from `distance` m away along their line (outside the tile)."""
    target = np.column_stack([np.random.default_rng(seed).uniform(0.0, CELL, (count, 2)), np.zeros(count)])
    d = -view_direction(zenith)
    origins = (target - distance * d).astype(F)
    return origins.reshape(-1), np.tile(F(d), count), np.linspace(0.0, 1e-3, count), count


def z_score(a, b, se):
    return (a - b) / se if se > 0 else (0.0 if a == b else math.inf)


class TurbidStages:
    """A module's Turbid functions by their names without the backend
    suffix: `engine` and `suffix` name them, `stage_lead` the arguments
    that lead a stage call."""

    stage_lead = ()
    # A GPU module's domain builds sample on its context with its sampling
    # program: (context, artifact), around the scene.
    sampling = None

    def turbid(self, name, *args):
        return getattr(self.engine, f"_{name}_{self.suffix}")(*args)

    def domains(self, s, items):
        if self.sampling is None:
            return self.turbid("build_turbid_domains", s, items)
        context, artifact = self.sampling
        return self.turbid("build_turbid_domains", context, s, artifact, items)

    def radiation(self, s, domain, req):
        return self.turbid("execute_turbid_radiation_field", *self.stage_lead, s, domain, req)

    def static_physiology(self, s, domain, req):
        return self.turbid("execute_turbid_static_physiology", *self.stage_lead, s, domain, req)

    def thermal_source(self, s, state):
        return self.turbid("build_turbid_thermal_source", s, state, F([10500.0]), F([1.0]), 10**9)


class Cpu(CpuScenes, TurbidStages):
    engine, suffix = cpu, "embree"

    def four(self, s, samples):
        return cpu.simulate_four_component_cpu(s, num_samples=samples, terrain_instance_id=0)

    def lidar(self, s, shot, **kw):
        return cpu.simulate_lidar_cpu(s, *shot, **kw)

    def energy_balance(self, s, samples, albedos):
        return cpu.run_energy_balance_cpu(s, n_samples=samples, band_type=0, sky_diffuse_radiance=[1.0],
                                          two_sided=True, sw_albedos=albedos)

    def image(self, s, spp):
        return cpu.simulate_cpu(s, spp=spp, max_depth=4, outputs=("radiance", "standard_error"))


class Vulkan(VulkanScenes, TurbidStages):
    suffix = "vulkan"

    @property
    def sampling(self):
        return self.context, sampling_shader(self.shader)

    @property
    def engine(self):
        import _engine_vk
        return _engine_vk

    def four(self, s, samples):
        return s.simulate_four_component(num_samples=samples, terrain_instance_id=0)

    def lidar(self, s, shot, **kw):
        return s.simulate_lidar(*shot, **kw)

    def energy_balance(self, s, samples, albedos):
        return s.run_energy_balance_gpu(0, samples, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, True, albedos)

    def image(self, s, spp):
        return s.simulate_backward(spp=spp, max_depth=4, outputs=("radiance", "standard_error"))


class Cuda(CudaScenes, TurbidStages):
    suffix = "optix"

    @property
    def engine(self):
        return self.cu

    @property
    def stage_lead(self):
        return (self.sim,)

    @property
    def sampling(self):
        return self.context, os.path.join(os.path.dirname(self.cu.__file__), "programs", "turbid_sampling.ptx")

    def four(self, s, samples):
        return self.sim.simulate_four_component(s, num_samples=samples, terrain_instance_id=0)

    def lidar(self, s, shot, **kw):
        return self.sim.simulate_lidar(s, *shot, **kw)

    def energy_balance(self, s, samples, albedos):
        return self.sim.run_energy_balance(s, band_type=0, n_samples=samples, sky_diffuse_radiance=1.0,
                                           two_sided=True, sw_albedos=albedos)

    def image(self, s, spp):
        return self.sim.simulate(s, spp=spp, max_depth=4, outputs=("radiance", "standard_error"))


modules = modules_fixture(Cpu, Vulkan, Cuda)


explicit = made_once_fixture("explicit", "The CPU module's runs of the explicit layouts, made once.")


MODULES = ["cpu", "vk", "cuda"]


# --- four components of an oblique view ---------------------------------------------------


def four_component_shares(res):
    """Per class the share of all samples, then the share that met nothing."""
    f = np.asarray(res["fractions"], np.float64).reshape(-1, 4).mean(axis=0)
    return np.append(f, 1.0 - f.sum())


FOUR_SIZE, FOUR_SAMPLES = 32, 16


def four_component_scene(m, explicit):
    s = leaf_canopy(m.scene(), explicit)
    s.set_sensor(*oblique_camera(FOUR_SIZE))
    s.build()
    return s


@pytest.mark.parametrize("module", MODULES)
def test_four_components_of_an_oblique_view_are_those_of_the_explicit_canopy(modules, explicit, module):
    # 32 x 32 pixels of 16 samples: a class's share has a standard error of
    # at most 0.004 in one run. Seen at 40 degrees, the view rays cross the
    # walls on their way down; every one of them reaches the ground or a leaf.
    m = modules(module)
    ref = explicit("four", lambda: four_component_shares(Cpu().four(four_component_scene(Cpu(), True),
                                                                     FOUR_SAMPLES)))
    got = four_component_shares(m.four(four_component_scene(m, False), FOUR_SAMPLES))
    n = FOUR_SIZE * FOUR_SIZE * FOUR_SAMPLES
    assert ref[4] == 0.0 and got[4] == 0.0, (ref, got)
    assert (ref[:4] > 0.02).all()  # every class is seen
    for c in range(4):
        p = (ref[c] + got[c]) / 2
        assert abs(z_score(got[c], ref[c], math.sqrt(2 * p * (1 - p) / n))) <= 3.0, (c, got, ref)


def medium_canopy(s, explicit):
    """The ground, and a leaf medium of leaf area density 2 (spherical
    leaves of material 1) in a closed box 0.8 x 0.6 x 0.8 m standing on it
    across the wall x = 1 (instance 1), then its copies; the oblique
    camera."""
    ground(s, explicit)
    hull, tris = box((0.6, 0.2, 0.0), (1.4, 0.8, 0.8))
    mesh = s.add_mesh(hull, np.tile(F([0, 0, 1]), (len(hull), 1)), tris, 1)
    for i, j in tile_offsets(explicit):
        s.add_instance(mesh, i * CELL, j * CELL, 0.0)
    s.set_optical_turbid_media(F([2.0]), np.int32([0]), np.int32([1]), F([0.0]), np.int32([-1, 0]))
    sun_sky_and_tile(s, explicit)
    s.set_sensor(*oblique_camera(FOUR_SIZE))
    s.build()
    return s


@pytest.mark.parametrize("module", ["cpu", "cuda"])
def test_four_components_through_a_leaf_medium_over_a_wall_are_the_explicit_ones(modules, explicit, module):
    # The view and sun rays walk the medium through the walls; the leaf
    # collisions are drawn, so the shares carry the binomial error above.
    m = modules(module)
    ref = explicit("four-medium", lambda: four_component_shares(Cpu().four(medium_canopy(Cpu().scene(), True),
                                                                           FOUR_SAMPLES)))
    got = four_component_shares(m.four(medium_canopy(m.scene(), False), FOUR_SAMPLES))
    n = FOUR_SIZE * FOUR_SIZE * FOUR_SAMPLES
    assert (ref[:4] > 0.02).all()
    for c in range(5):
        p = (ref[c] + got[c]) / 2
        se = math.sqrt(2 * max(p * (1 - p), 1e-12) / n)
        assert abs(z_score(got[c], ref[c], se)) <= 3.0, (c, got, ref)


# --- oblique LiDAR ------------------------------------------------------------------------


PULSES = 2000


def lidar_scene(m, explicit):
    s = leaf_canopy(m.scene(), explicit)
    s.build()
    requirements(s, "lidar")
    return s


def first_returns(res, count):
    """Per pulse the first return's (x, y, z, range), NaN without one."""
    rows = np.asarray(res["points"], np.float64).reshape(-1, 8)
    out = np.full((count, 4), np.nan)
    first = rows[rows[:, 4] == 1]
    out[first[:, 7].astype(int)] = first[:, [0, 1, 2, 6]]
    return out


@pytest.mark.parametrize("module", MODULES)
def test_oblique_pulses_meet_the_explicit_canopy_at_its_ranges(modules, explicit, module):
    # Direct mode, 2000 pulses at 40 degrees from 6 m away, aimed at the
    # tile's ground: the share of first returns from the ground (binomial
    # standard error about 0.011 per run) and, pulse by pulse, the range and
    # the point of the first return: the pulses go on through the walls with
    # their ranges, so the points lie where the endless canopy puts them.
    m = modules(module)
    shot = oblique_pulses(PULSES)
    kw = dict(beam_samples_per_dim=1, direct_mode=True, max_range=20.0)
    ref = explicit("lidar", lambda: first_returns(Cpu().lidar(lidar_scene(Cpu(), True), shot, **kw), PULSES))
    got = first_returns(m.lidar(lidar_scene(m, False), shot, **kw), PULSES)
    assert not np.isnan(ref).any() and not np.isnan(got).any()  # every pulse returns
    ground_ref, ground_got = np.mean(ref[:, 2] < 0.01), np.mean(got[:, 2] < 0.01)
    assert 0.1 < ground_ref < 0.9
    p = (ground_ref + ground_got) / 2
    assert abs(z_score(ground_got, ground_ref, math.sqrt(2 * p * (1 - p) / PULSES))) <= 3.0
    # The same pulses meet the same surfaces: all but a few grazing leaf edges.
    same = np.all(np.abs(got - ref) < 1e-3, axis=1)
    assert same.mean() > 0.98, same.mean()
    np.testing.assert_allclose(got[ref[:, 2] < 0.01, 3], 6.0, atol=1e-3)


@pytest.mark.parametrize("module", MODULES)
def test_a_waveform_over_the_walls_keeps_its_ranges_and_times(modules, explicit, module):
    # Waveform mode with a divergent beam: the echoes of every pulse lie in
    # the bins the explicit canopy puts them in, and so do the returns and
    # their times (range / c after the pulse's emission, the timeline). The
    # ground echo at 6 m lies mid-bin, where rounding cannot move it.
    m = modules(module)
    count = 200
    shot = oblique_pulses(count, seed=3)
    kw = dict(beam_half_angle_rad=0.01, beam_samples_per_dim=3, direct_mode=False, range_resolution=0.05,
              min_range=0.02, max_range=10.0)
    ref = explicit("waveform", lambda: Cpu().lidar(lidar_scene(Cpu(), True), shot, **kw))
    got = m.lidar(lidar_scene(m, False), shot, **kw)
    a, b = np.asarray(got["waveform"], np.float64), np.asarray(ref["waveform"], np.float64)
    assert b.max() > 0
    np.testing.assert_allclose(a.sum(), b.sum(), rtol=0.01)
    # Each pulse's energy in the bins around its ground echo (6 m).
    ground = slice(int(5.8 / 0.05), int(6.2 / 0.05))
    np.testing.assert_allclose(a.reshape(count, -1)[:, ground].sum(1), b.reshape(count, -1)[:, ground].sum(1),
                               rtol=0.02, atol=1e-3 * b.max())
    pa, pb = np.asarray(got["points"]).reshape(-1, 8), np.asarray(ref["points"]).reshape(-1, 8)
    assert len(pa) == len(pb)
    np.testing.assert_allclose(pa[:, 6], pb[:, 6], atol=1e-4)
    np.testing.assert_allclose(pa[:, :3], pb[:, :3], atol=1e-3)
    times, ref_times = got["_transient_timeline"], ref["_transient_timeline"]
    assert times["num_returns"] == ref_times["num_returns"] == len(pb)
    for key in ("min_arrival_seconds", "max_arrival_seconds"):
        assert times[key] == pytest.approx(ref_times[key], rel=1e-6, abs=1e-12)


@pytest.mark.parametrize("module", MODULES)
def test_oblique_waveforms_through_a_leaf_medium_over_a_wall_are_the_explicit_ones(modules, explicit, module):
    # Waveform mode through the leaf medium of the medium canopy, which the
    # pulses cross on both sides of the wall: the volume echoes bin by bin
    # (the echo optical depth runs on over the wall), the ground echo behind
    # them, and the returns picked from them, pulse by pulse. No random
    # numbers: the two canopies give the same waveforms but for rounding.
    m = modules(module)
    count = 100
    shot = oblique_pulses(count, seed=7)
    # The ground echo at 6 m lies mid-bin, where rounding cannot move it.
    kw = dict(beam_samples_per_dim=1, direct_mode=False, range_resolution=0.05, min_range=3.02, max_range=9.0)

    def run(module_, explicit_):
        s = medium_canopy(module_.scene(), explicit_)
        requirements(s, "lidar", domains=3)
        res = module_.lidar(s, shot, **kw)
        return np.asarray(res["waveform"], np.float64).reshape(count, -1), first_returns(res, count)

    ref_wave, ref_first = explicit("lidar-medium", lambda: run(Cpu(), True))
    wave, first = run(m, False)
    assert ref_wave[:, :int(2.8 / 0.05)].any()  # volume echoes before the ground's
    np.testing.assert_allclose(wave, ref_wave, rtol=1e-3, atol=1e-4 * ref_wave.max())
    np.testing.assert_allclose(first, ref_first, atol=1e-3)


@pytest.mark.parametrize("module", ["vk", "cuda"])
def test_slanted_waveforms_over_the_walls_are_the_cpu_modules_pulse_by_pulse(modules, module):
    # 400 pulses 60 degrees off nadir with the default beam (81 samples over
    # its footprint) and range bins, aimed at the tile's ground from 6.07 m
    # (mid-bin, where rounding cannot move the ground echo): on the same
    # repetitive scene each pulse brings back the CPU module's energy in the
    # CPU module's bins, its samples going on through the walls alike. (A
    # beam sample that grazes a leaf's edge to within the triangle test's
    # rounding may meet the leaf in one module and pass it in another, the
    # Vulkan module tracing with the driver's test: about one pulse in a
    # thousand elsewhere, none of these.)
    count = 400
    shot = oblique_pulses(count, seed=5, zenith=60.0, distance=6.07)
    ref = Cpu().lidar(lidar_scene(Cpu(), False), shot)
    got = modules(module).lidar(lidar_scene(modules(module), False), shot)
    a = np.asarray(ref["waveform"], np.float64).reshape(count, -1)
    b = np.asarray(got["waveform"], np.float64).reshape(count, -1)
    # No pulse returns more than it emitted (pulse_energy 1 J by default).
    assert a.min() >= 0 and b.min() >= 0 and b.sum(1).max() <= 1.0 and a.sum(1).max() <= 1.0
    assert (a.sum(1) > 0).all()  # every pulse meets the canopy or the ground
    np.testing.assert_allclose(b.sum(1), a.sum(1), rtol=1e-5, atol=0)
    np.testing.assert_array_equal(b.argmax(1), a.argmax(1))
    assert (np.abs(a - b).max(1) <= 1e-5 * a.max(1)).all()


# --- single-band energy balance -----------------------------------------------------------


EB_SAMPLES = 64


def energy_balance_scene(m, explicit):
    s = leaf_canopy(m.scene(), explicit)
    s.build()
    return s


def leaf_irradiance(result):
    """Mean sky irradiance of the tile's leaves (elements 2 .. 2 + 2 LEAVES),
    top and bottom faces."""
    top, bottom = (np.asarray(a, np.float64)[2:2 + 2 * LEAVES] for a in result[:2])
    return top, bottom


def mean_bound_se(values, samples, most):
    """A bound on the standard error of the mean of per-element estimates,
    each the mean of `samples` terms in [0, most]: a term's variance is at
    most m (most - m) for a mean m (Bhatia-Davis)."""
    v = np.clip(values, 0.0, most)
    return math.sqrt(np.sum(v * (most - v)) / samples) / len(values)


@pytest.mark.parametrize("module", MODULES)
def test_sky_irradiance_of_leaves_over_the_walls_is_that_of_the_explicit_canopy(modules, explicit, module):
    # Sky only (radiance 1), 64 rays per face: what a ray meets first adds
    # its albedo times the sky (ground 0.2, leaves 0.3), so each term lies in
    # [0, pi]. Leaves near a wall see their neighbours' leaves through it.
    m = modules(module)

    def albedos(n):
        a = np.full(n, 0.3, F)
        a[:2] = 0.2
        return a

    def run(module_, explicit_):
        s = energy_balance_scene(module_, explicit_)
        return leaf_irradiance(module_.energy_balance(s, EB_SAMPLES, albedos(s.n_primitives())))

    ref = explicit("eb", lambda: run(Cpu(), True))
    got = run(m, False)
    for face in range(2):
        se = math.sqrt(2) * mean_bound_se(ref[face], EB_SAMPLES, math.pi)
        assert abs(z_score(got[face].mean(), ref[face].mean(), se)) <= 3.0, (face, got[face].mean(),
                                                                            ref[face].mean(), se)


# --- what a leaf region over a wall holds -------------------------------------------------


# A leaf medium (spherical leaves, leaf area density LAD, black) in a box
# 0.8 x 0.6 x 0.4 m over the wall x = 1, instance 0, under a black roof over
# its part beyond the wall (instance 1), over a black ground (instance 2).
HULL = ((0.6, 0.2, 0.2), (1.4, 0.8, 0.6))
ROOF = ((1.0, 0.2), (1.4, 0.8), 0.9)
LAD = 2.0
FIELD_SIZE = (16, 12)
T_SUNLIT, T_SHADED = 306.0, 292.0


def region_scene(s, periodic, thermal):
    """The region and its surroundings, one band at 10.5 um in thermal mode
    (emissivities 1, surfaces at 280 K) or at 740 nm in fluorescence-only
    mode, a zenith sun and no sky; a nadir orthographic camera between the
    roof and the region, over the region's footprint, half of which lies
    beyond the wall."""
    s.set_num_bands(1)
    if thermal:
        s.set_thermal_mode(True, [10500.0])
        s.upload_spectral_params(F([1.0, 1.0, 1.0, 0.0, 0.0, 0.0]))
    else:
        s.set_sif_only_mode(True)
        s.upload_spectral_params(np.zeros(6, F))
    s.add_material(14, 0, scalar_params=[0, 0, 280.0, 0, 0, 0, 0, 0], surface_id="surface.lambertian")
    s.add_material(14, 1, scalar_params=[0, 0, 250.0, 0, 0, 0, 0, 0], surface_id="surface.diffuse_transmitter")
    hull, tris = box(*HULL)
    # The hull is never shaded; the GPU modules still want a normal per vertex.
    s.add_instance(s.add_mesh(hull, np.tile(F([0, 0, 1]), (len(hull), 1)), tris, 1), 0.0, 0.0, 0.0)
    (rx0, ry0), (rx1, ry1), rz = ROOF
    roof = np.array([[rx0, ry0, rz], [rx1, ry0, rz], [rx1, ry1, rz], [rx0, ry1, rz]], F)
    s.add_instance(s.add_mesh(roof, UP, QUAD, 0), 0.0, 0.0, 0.0)
    lo, hi = (0.0, CELL) if periodic else (-2.0, 3.0)
    s.add_instance(s.add_mesh(np.array([[lo, lo, 0], [hi, lo, 0], [hi, hi, 0], [lo, hi, 0]], F), UP, QUAD, 0),
                   0.0, 0.0, 0.0)
    s.set_optical_turbid_media(F([LAD]), np.int32([0]), np.int32([1]), F([0.0]), np.int32([-1, 0]))
    s.set_emitter(0, F([0.0, 0.0, 1.0]), 4)
    s.set_sky(5)
    if periodic:
        s.set_repetitive(1000, CELL, CELL)
    (lx, ly, _), (hx, hy, hz) = HULL
    xf = F([1, 0, 0, (lx + hx) / 2, 0, 1, 0, (ly + hy) / 2, 0, 0, 1, (hz + rz) / 2, 0, 0, 0, 1])
    s.set_sensor(0, FIELD_SIZE[0], FIELD_SIZE[1], hx - lx, hy - ly, xf)
    s.build()
    requirements(s, *(("thermal_surface", 3, 4) if thermal else ("sif", 3, 1)))
    return s


def beyond_the_wall(img):
    """The pixels over the part of the region beyond x = 1 (the right half)."""
    return np.asarray(img, np.float64)[:, FIELD_SIZE[0] // 2:]


def thermal_field_image(m, periodic, spp):
    """The region's domain (built as a batch, so that its relation part is
    scene instance 0) and a static-physiology state of leaves at T_SUNLIT in
    the sun and T_SHADED in the shade, lit by the zenith sun: under the roof
    every leaf is shaded, before the wall the upper ones are lit. Its thermal
    source field, and the image of the region beyond the wall."""
    s = region_scene(m.scene(), periodic, thermal=True)
    (lx, ly, lz), (hx, hy, hz) = HULL
    comp = component(1, CUBE_VERTICES, [hx - lx, 0, 0, lx, 0, hy - ly, 0, ly, 0, 0, hz - lz, lz], lad=LAD)
    req = request([comp], CUBE_VERTICES, cube_triangles())
    req["domain_key"] = 61
    domain = m.domains(s, [{"request": req, "config": config(budget=1024, seed=3)}])[0]["domain_id"]
    n = 1
    radiation = {"contract_revision": 4, "workflow_revision": 1, "wavelengths": F([650.0]),
                 "band_widths": np.full(n, 10.0, F), "direct_irradiance": np.full(n, 500.0, F),
                 "sky_radiance": np.zeros(n, F), "sun_direction": F([0, 0, 1]), "rays_per_sample": 1,
                 "max_depth": 4, "seed": 0,
                 "owners": [{"instance_id": 1, "model_id": 101, "medium_id": 201, "transport_medium_id": 0,
                             "transport_instance_id": 0, "reflectance": np.zeros(n, F),
                             "back_reflectance": np.zeros(n, F), "transmittance": np.zeros(n, F),
                             "absorption_driver_fraction": np.ones(n, F)}]}
    owner = dict(CAPACITY, active=1, fluorescent=1, temperature_sunlit=T_SUNLIT, temperature_shaded=T_SHADED,
                 co2=400.0, relative_humidity=0.6, pressure=101325.0, oxygen=209.0, vapor_pressure=1500.0)
    physiology = {"contract_revision": 4, "workflow_revision": 1, "max_iterations": 200, "tolerance": 1e-4,
                  "environment_fingerprint": fingerprint([owner]), "owners": [owner]}
    lit = m.radiation(s, domain, radiation)["state_token"]
    state = m.static_physiology(s, domain, dict(physiology, radiation_token=lit))["state_token"]
    m.thermal_source(s, state)
    res = m.image(s, spp)
    return beyond_the_wall(res["payload"][..., 0]), beyond_the_wall(res["standard_error"][..., 0])


@pytest.mark.parametrize("module", MODULES)
def test_a_turbid_field_over_a_wall_is_read_where_its_region_holds_it(modules, explicit, module):
    # The same field, seen at nadir beyond the wall: in the repetitive scene
    # through the region's wrapped copy, in the reference where the region
    # itself lies; there its leaves are all shaded, while the field's part
    # before the wall holds warmer, sunlit ones. The mean over those pixels,
    # against the two runs' standard errors.
    m = modules(module)
    spp = 16
    ref_img, ref_se = explicit("field", lambda: thermal_field_image(Cpu(), False, spp))
    img, se = thermal_field_image(m, True, spp)
    combined = math.sqrt(np.sum(ref_se ** 2) + np.sum(se ** 2)) / img.size
    assert abs(z_score(img.mean(), ref_img.mean(), combined)) <= 3.0, (img.mean(), ref_img.mean(), combined)


@pytest.mark.parametrize("module", ["cpu", "cuda"])
def test_an_instance_fluorescence_grid_over_a_wall_is_read_where_its_region_holds_it(modules, module):
    # Fluorescence only: the region's grid holds 1 in its half before x = 1
    # and 3 beyond it (a cell each, one orientation bin); black leaves, roof
    # and ground, no light. At nadir a leaf is met with probability
    # 1 - exp(-G LAD h), G = 1/2 for spherical leaves and h = 0.4 m, and
    # shows the source of its cell: (1 - exp(-0.4)) before the wall, three
    # times that beyond it. 64 samples per pixel: each half's mean has a
    # standard error of about 1.5 % of its value.
    m = modules(module)
    s = region_scene(m.scene(), True, thermal=False)
    (lx, ly, lz), (hx, hy, hz) = HULL
    s.set_instance_sif_spectra(F([2.0, 0.0, 0.0]), 1)  # [band][instance]
    spatial = F([1.0, 3.0, 0.0, 0.0, 0.0, 0.0])  # [band][instance][cell]
    s.set_instance_sif_source_fields(spatial, F([2.0, 0.0, 0.0]), spatial, np.zeros(6, F),
                                     F([lx, ly, lz, 0, 0, 0, 0, 0, 0]), F([hx, hy, hz, 1, 1, 1, 1, 1, 1]),
                                     np.int32([2, 1, 1, 1, 1, 1, 1, 1, 1]), 1, 2, 1, 1)
    res = m.image(s, 64)
    met = 1.0 - math.exp(-0.5 * LAD * (hz - lz))
    half = FIELD_SIZE[0] // 2
    for cols, source in ((slice(0, half), 1.0), (slice(half, None), 3.0)):
        img = np.asarray(res["payload"][:, cols, 0], np.float64)
        se = math.sqrt(np.sum(np.asarray(res["standard_error"][:, cols, 0], np.float64) ** 2)) / img.size
        assert abs(z_score(img.mean(), source * met, se)) <= 3.0, (source, img.mean(), source * met, se)
