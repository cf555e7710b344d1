"""Layouts of a repetitive tile that users build the natural way, run by run
against the same canopy laid out as explicit copies: a leaf-medium box as
wide as the 1 m tile lying on it, the same medium as two hulls that share a
face, and an opaque plate standing just past a tile wall (0, 1e-6, 1e-5,
1e-4 and 3e-4 m past it) inside the medium or in the open. The walks go on
through the walls; a surface on a wall, or just past one, must be met where
the explicit copies put it, both by the rays that come through the wall
onto it and by those that leave it towards the wall. A hull the tile's
repetitions cannot model (as wide as the tile but across its walls, or
wider) is refused with the fix.

The explicit layout repeats the plate on every tile of a 13 x 13 block
(COPIES tiles on each side); the ground and the medium span the block. The
plates wall every tile off in x, and light that reaches the block's open
edges from the middle tile has crossed six tiles of leaves or been
reflected between plates: too little to show. (A plate running across the
whole block would not do for the element runs: its ends near the open
edges see 8 % more sky through the leaves.)
Monte-Carlo rows hold within 3 combined standard errors of the two runs;
rows that draw no random numbers (LiDAR) to 1e-5 relative."""
import math

import numpy as np
import pytest

import _engine_cpu as cpu
from media_scenes import box
from module_scenes import CpuScenes, CudaScenes, VulkanScenes, modules_fixture
from test_periodic_explicit_copies import explicit  # noqa: F401 (the fixture of the CPU module's explicit runs)
from test_periodic_canopy import looking_along

F = np.float32
I = np.int32
SHA = "0" * 64
QUAD = np.array([[0, 1, 2], [0, 2, 3]], I)
CELL = 1.0
COPIES = 6
PLATE_HEIGHT = 0.5
HULL_TOP = 0.8
LAD = 1.0
SUN = F([math.sin(0.5), 0.0, math.cos(0.5)])
OFFSETS = [0.0, 1e-6, 1e-5, 1e-4, 3e-4]
MODULES = ["cpu", "vk", "cuda"]


def view_direction(zenith, azimuth=180.0):
    """Towards the viewer: azimuth 180 looks along +x, at the plates' faces
    that the rays reach through the wall x = 0."""
    z, a = math.radians(zenith), math.radians(azimuth)
    return np.array([math.sin(z) * math.cos(a), math.sin(z) * math.sin(a), math.cos(z)])


def span(explicit):
    return (-COPIES * CELL, (COPIES + 1) * CELL) if explicit else (0.0, CELL)


PLATE_STRIPS = 8


def plate_mesh(offset):
    """The plate x = offset over y in [0, CELL], z in [0, PLATE_HEIGHT], as
    PLATE_STRIPS quads along y (its elements), facing -x; material 0."""
    y = np.repeat(np.linspace(0.0, CELL, PLATE_STRIPS + 1), 2)
    z = np.tile([0.0, PLATE_HEIGHT], PLATE_STRIPS + 1)
    v = np.column_stack([np.full(len(y), offset), y, z]).astype(F)
    quads = [(2 * k, 2 * k + 2, 2 * k + 3, 2 * k + 1) for k in range(PLATE_STRIPS)]
    tris = np.array([t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))], I)
    return v, np.tile(F([-1, 0, 0]), (len(v), 1)), tris, 0


def tiles(explicit):
    """The tiles a layout places a plate on, the tile itself first."""
    if not explicit:
        return [(0, 0)]
    around = [(i, j) for j in range(-COPIES, COPIES + 1) for i in range(-COPIES, COPIES + 1) if (i, j) != (0, 0)]
    return [(0, 0)] + around


def plate_scene(s, explicit, offset, medium, sensor=None, workflow="optical_surface", sun=SUN):
    """One band at 650 nm: a Lambertian ground (reflectance 0.3, instance 0)
    under the tile or the explicit block; a Lambertian plate x = offset,
    z in [0, PLATE_HEIGHT] across the tile in y (instance 1, then its
    copies on the other tiles of the block); with `medium` ("box" or "two hulls") spherical leaves of leaf
    area density LAD (reflectance 0.3, transmittance 0.2) up to HULL_TOP,
    in one hull filling the tile (the block), or in two hulls that share the
    face x = 0.5 (both tile-wide in y). The sun (0.5 rad from the zenith over
    +x unless given), sky radiance 1."""
    s.set_num_bands(1)
    s.set_thermal_mode(False, [650.0])
    s.upload_spectral_params(F([0.3, 0.3, 0.3, 0.2, 1.0, 1.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    lo, hi = span(explicit)
    ground = np.array([[lo, lo, 0], [hi, lo, 0], [hi, hi, 0], [lo, hi, 0]], F)
    s.add_instance(s.add_mesh(ground, np.tile(F([0, 0, 1]), (4, 1)), QUAD, 0), 0.0, 0.0, 0.0)
    mesh = s.add_mesh(*plate_mesh(offset))
    for i, j in tiles(explicit):
        s.add_instance(mesh, i * CELL, j * CELL, 0.0)
    if medium is not None:
        if medium == "box" or explicit:
            hulls = [((lo, lo, 0.0), (hi, hi, HULL_TOP))]
        else:
            hulls = [((0.0, 0.0, 0.0), (0.5, CELL, HULL_TOP)), ((0.5, 0.0, 0.0), (CELL, CELL, HULL_TOP))]
        for a, b in hulls:
            v, t = box(a, b)
            s.add_instance(s.add_mesh(v, np.tile(F([0, 0, 1]), (len(v), 1)), t, 1), 0.0, 0.0, 0.0)
        s.set_optical_turbid_media(F([LAD]), I([0]), I([1]), F([0.0]), I([-1, 0]))
    s.set_emitter(0, sun, 4)
    s.set_sky(5)
    if not explicit:
        s.set_repetitive(1000, CELL, CELL)
    if sensor is not None:
        s.set_sensor(*sensor)
    s.build()
    domains = 3 if medium is not None else 1
    s.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, 1, domains, False, 1, SHA)
    return s


class Cpu(CpuScenes):
    def image(self, s, spp):
        return cpu.simulate_cpu(s, spp=spp, max_depth=4, outputs=("radiance", "standard_error"))


class Vulkan(VulkanScenes):
    def image(self, s, spp):
        return s.simulate_backward(spp=spp, max_depth=4, outputs=("radiance", "standard_error"))


class Cuda(CudaScenes):
    def image(self, s, spp):
        return self.sim.simulate(s, spp=spp, max_depth=4, outputs=("radiance", "standard_error"))


modules = modules_fixture(Cpu, Vulkan, Cuda)


def within(a, b, se_a, se_b, sigmas=3.0):
    se = math.hypot(se_a, se_b)
    return abs(a - b) <= sigmas * se, f"{a:.6g} against {b:.6g}: {(a - b) / se if se > 0 else math.inf:+.1f} se"


# --- hulls the tile cannot repeat ----------------------------------------------------------


def hull_scene(s, lo, hi):
    """A ground filling the tile and a leaf-medium box over [lo, hi] along x
    (the tile's width along y)."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3, 0.3, 0.3, 0.2, 1.0, 1.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    ground = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
    s.add_instance(s.add_mesh(ground, np.tile(F([0, 0, 1]), (4, 1)), QUAD, 0), 0.0, 0.0, 0.0)
    v, t = box((lo, 0.0, 0.0), (hi, CELL, HULL_TOP))
    s.add_instance(s.add_mesh(v, np.tile(F([0, 0, 1]), (len(v), 1)), t, 1), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(F([LAD]), I([0]), I([1]), F([0.0]), I([-1, 0]))
    s.set_repetitive(1000, CELL, CELL)
    return s


REFUSED = [
    ((-0.5, 0.5), r"spans \[-0\.5, 0\.5\] m along x, as wide as the 1 m tile .* lay it on \[0, 1\] m along x "
                  r"\(move it by 0\.5 m\)"),
    ((-0.5, 0.4996), r"spans \[-0\.5, 0\.4996\] m along x, as wide as the 1 m tile \(or within 1 mm of it\)"),
    ((-0.25, 1.25), r"spans \[-0\.25, 1\.25\] m along x, wider than the 1 m tile: its repetitions would overlap"),
    ((0.0, 1.5), r"wider than the 1 m tile"),
]


@pytest.mark.parametrize("module", MODULES)
def test_a_medium_hull_the_tile_cannot_repeat_is_refused_with_the_fix(modules, module):
    # A box as wide as the tile laid across its walls: in the tile only its
    # part on one side of its faces holds leaves, where the endless canopy
    # has them everywhere (LiDAR echoes read up to 20 % off, with no word).
    # A wider one overlaps its repetitions. Both name the layout that works.
    m = modules(module)
    for (lo, hi), message in REFUSED:
        s = hull_scene(m.scene(), lo, hi)
        with pytest.raises(ValueError, match=r"^optical turbid medium 0: its hull \(instance 1, mesh 1\) " + ".*"
                           + message):
            s.build()
    # What the tile models: a box on the tile, and narrower boxes across a wall.
    for lo, hi in [(0.0, CELL), (-0.3, 0.5), (0.6, 1.55)]:
        hull_scene(m.scene(), lo, hi).build()


# --- backward images ------------------------------------------------------------------------


IMAGE_SIZE, IMAGE_SPP = 24, 16


def camera(zenith):
    """Orthographic, looking at the tile's centre along -view_direction,
    its footprint the tile."""
    return (0, IMAGE_SIZE, IMAGE_SIZE, CELL, CELL, looking_along(view_direction(zenith), (CELL / 2, CELL / 2, 0.0)))


def image_mean(res):
    img = np.asarray(res["payload"], np.float64)[..., 0]
    se = np.asarray(res["standard_error"], np.float64)[..., 0]
    return img.mean(), math.sqrt(np.sum(se ** 2)) / img.size


IMAGE_ROWS = [(offset, 40.0) for offset in OFFSETS] + [(1e-5, 0.0), (1e-5, 60.0)]


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("medium", ["box", None], ids=["in leaves", "in the open"])
@pytest.mark.parametrize("offset,zenith", IMAGE_ROWS)
def test_a_plate_just_past_a_wall_looks_as_in_the_explicit_canopy(modules, explicit, module, medium, offset, zenith):
    # The camera rays cross the wall x = 0 on their way to the plate's face;
    # the light the plate sends back towards the wall leaves the tile there.
    # 24 x 24 pixels of 16 samples: the image mean's standard error is about
    # 0.3 % of it. Before, the walks through the leaves stepped 0.2 mm past a
    # wall before they queried (and queried from 0.1 mm on), and every walk
    # took no wall nearer than 0.1 mm ahead: up to +36 % (leaves) and +71 %
    # (open) against the explicit canopy.
    m = modules(module)
    ref = explicit(("image", medium, offset, zenith),
                   lambda: image_mean(Cpu().image(plate_scene(cpu.EmbreeSceneManager(), True, offset, medium,
                                                              camera(zenith)), IMAGE_SPP)))
    got = image_mean(m.image(plate_scene(m.scene(), False, offset, medium, camera(zenith)), IMAGE_SPP))
    ok, why = within(got[0], ref[0], got[1], ref[1])
    assert ok, why


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("offset", [0.0, 1e-5])
def test_two_hulls_sharing_a_face_look_as_one_box(modules, explicit, module, offset):
    # The same leaves in two hulls that meet at x = 0.5, beside a plate just
    # past the wall: the walks cross the shared face into the other hull.
    m = modules(module)
    ref = explicit(("image", "box", offset, 40.0),
                   lambda: image_mean(Cpu().image(plate_scene(cpu.EmbreeSceneManager(), True, offset, "box",
                                                              camera(40.0)), IMAGE_SPP)))
    got = image_mean(m.image(plate_scene(m.scene(), False, offset, "two hulls", camera(40.0)), IMAGE_SPP))
    ok, why = within(got[0], ref[0], got[1], ref[1])
    assert ok, why


# --- LiDAR ----------------------------------------------------------------------------------


PULSE_DISTANCE = 6.0


def plate_pulses(offset, zenith, count=12):
    """Pulses heading along +x and down at `zenith`, from PULSE_DISTANCE m
    away, each aimed at a point of the plate's face (heights 0.05 to 0.45 m,
    spread in y): they cross the wall x = 0 just before they reach it."""
    d = -view_direction(zenith)
    k = np.arange(count)
    aims = np.column_stack([np.full(count, offset), 0.1 + 0.8 * k / count, 0.05 + 0.4 * ((k * 7) % count) / count])
    origins = aims - PULSE_DISTANCE * d
    return F(origins).reshape(-1), np.tile(F(d), count), k * 1e-4, count


LIDAR_RUN = dict(beam_samples_per_dim=1, range_resolution=0.01, min_range=PULSE_DISTANCE - 2.005,
                 max_range=PULSE_DISTANCE + 0.5)


def lidar_returns(m, s, shot, direct):
    res = m.lidar(s, shot, direct_mode=direct, **LIDAR_RUN)
    rows = np.asarray(res["points"], np.float64).reshape(-1, 8)
    rows = rows[np.lexsort((rows[:, 6], rows[:, 7]))]
    return np.asarray(res["waveform"], np.float64).reshape(shot[3], -1), rows


for _runs, _call in ((Cpu, lambda self, s, shot, **k: cpu.simulate_lidar_cpu(s, *shot, **k)),
                     (Vulkan, lambda self, s, shot, **k: s.simulate_lidar(*shot, **k)),
                     (Cuda, lambda self, s, shot, **k: self.sim.simulate_lidar(s, *shot, **k))):
    _runs.lidar = _call


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("medium", ["box", None], ids=["in leaves", "in the open"])
@pytest.mark.parametrize("zenith", [40.0, 60.0])
@pytest.mark.parametrize("offset", OFFSETS)
def test_pulses_through_a_wall_meet_a_plate_just_past_it_as_in_the_explicit_canopy(modules, explicit, module,
                                                                                    medium, zenith, offset):
    # No random numbers: each pulse's waveform (through the leaves, the
    # volume echoes and the plate's echo) and its returns are the explicit
    # canopy's, to float precision. Direct mode returns the plate itself.
    m = modules(module)
    shot = plate_pulses(offset, zenith)

    def run(module_, explicit_, direct):
        s = plate_scene(module_.scene(), explicit_, offset, medium, workflow="lidar")
        return lidar_returns(module_, s, shot, direct)

    for direct in (False, True):
        ref_wave, ref_rows = explicit(("lidar", medium, zenith, offset, direct), lambda: run(Cpu(), True, direct))
        wave, rows = run(m, False, direct)
        assert len(ref_rows) >= shot[3]
        if not direct:
            assert (ref_wave.sum(axis=1) > 0).all()
            np.testing.assert_allclose(wave.sum(axis=1), ref_wave.sum(axis=1), rtol=1e-5)
            np.testing.assert_allclose(wave, ref_wave, rtol=1e-5, atol=1e-5 * ref_wave.max())
        assert rows.shape == ref_rows.shape
        np.testing.assert_allclose(rows[:, 6], ref_rows[:, 6], rtol=1e-5)  # ranges
        np.testing.assert_allclose(rows[:, 3], ref_rows[:, 3], rtol=1e-5)  # intensities


# --- four components ------------------------------------------------------------------------


FOUR_SIZE, FOUR_SAMPLES = 24, 16

for _runs, _call in ((Cpu, lambda self, s: cpu.simulate_four_component_cpu(s, num_samples=FOUR_SAMPLES,
                                                                           terrain_instance_id=0)),
                     (Vulkan, lambda self, s: s.simulate_four_component(num_samples=FOUR_SAMPLES,
                                                                        terrain_instance_id=0)),
                     (Cuda, lambda self, s: self.sim.simulate_four_component(s, num_samples=FOUR_SAMPLES,
                                                                             terrain_instance_id=0))):
    _runs.four = _call


def four_shares(res):
    """Per class the share of all samples, then the share that met nothing."""
    f = np.asarray(res["fractions"], np.float64).reshape(-1, 4).mean(axis=0)
    return np.append(f, 1.0 - f.sum())


@pytest.mark.parametrize("module,medium", [("cpu", "box"), ("cuda", "box"), ("cpu", None), ("vk", None),
                                           ("cuda", None)])
@pytest.mark.parametrize("offset", [0.0, 1e-5, 1e-4])
def test_four_components_beside_a_plate_just_past_a_wall_are_the_explicit_ones(modules, explicit, module, medium,
                                                                               offset):
    # The oblique view rays reach the plate through the wall x = 0 (the
    # Vulkan four-component run takes no media). A class's share has a
    # binomial standard error of at most 0.004 in one run.
    m = modules(module)
    ref = explicit(("four", medium, offset),
                   lambda: four_shares(Cpu().four(plate_scene(cpu.EmbreeSceneManager(), True, offset, medium,
                                                              camera(40.0)))))
    got = four_shares(m.four(plate_scene(m.scene(), False, offset, medium, camera(40.0))))
    n = FOUR_SIZE * FOUR_SIZE * FOUR_SAMPLES
    for c in range(5):
        p = (ref[c] + got[c]) / 2
        se = math.sqrt(2 * max(p * (1 - p), 1e-12) / n)
        assert abs(got[c] - ref[c]) <= 3 * se, (c, got, ref)


# --- energy balances ------------------------------------------------------------------------


EB_SAMPLES = 4096
# The plate's elements, after the ground's (the tile's plate comes first in
# the explicit block).
TILE_PLATE = EXPLICIT_PLATE = slice(2, 2 + 2 * PLATE_STRIPS)


def albedos(n):
    return np.full(n, 0.3, F)


for _runs, _call in ((Cpu, lambda self, s: cpu.run_energy_balance_cpu(
                         s, n_samples=EB_SAMPLES, band_type=0, sky_diffuse_radiance=[1.0], two_sided=True,
                         sw_albedos=albedos(s.n_primitives()))),
                     (Vulkan, lambda self, s: s.run_energy_balance_gpu(0, EB_SAMPLES, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0,
                                                                       True, albedos(s.n_primitives()))),
                     (Cuda, lambda self, s: self.sim.run_energy_balance(
                         s, band_type=0, n_samples=EB_SAMPLES, sky_diffuse_radiance=1.0, two_sided=True,
                         sw_albedos=albedos(s.n_primitives())))):
    _runs.energy_balance = _call


def plate_faces(res, plate):
    """The sky irradiance of the plate's two faces, the mean of its two
    elements, with a bound on its standard error: a hemisphere ray adds the
    albedo (0.3) times the sky radiance (1) or the sky itself, each term in
    [0, pi] (Bhatia-Davis)."""
    out = []
    for face in range(2):
        v = np.clip(np.asarray(res[face], np.float64)[plate], 0.0, math.pi)
        out.append((v.mean(), math.sqrt(np.sum(v * (math.pi - v)) / EB_SAMPLES) / len(v)))
    return out


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("offset", OFFSETS)
def test_sky_on_a_plate_just_past_a_wall_is_that_of_the_explicit_canopy(modules, explicit, module, offset):
    # The plate's hemisphere rays that leave its face towards the wall x = 0
    # leave the tile there at once, however near, and those of its back come
    # round through the wall x = 1 onto it. Before, its faces saw 2.05 and
    # 2.69 of sky against 1.79 (the plate on the wall), its back 2.69 at
    # every offset up to 1e-4 m.
    m = modules(module)
    ref = explicit(("eb", offset), lambda: plate_faces(Cpu().energy_balance(
        plate_scene(cpu.EmbreeSceneManager(), True, offset, None)), EXPLICIT_PLATE))
    got = plate_faces(m.energy_balance(plate_scene(m.scene(), False, offset, None)), TILE_PLATE)
    for face in range(2):
        ok, why = within(got[face][0], ref[face][0], got[face][1], ref[face][1])
        assert ok, (face, why)


FIELD_SAMPLES = 512


def field_faces(s):
    """The radiation field's sky light absorbed by the plate's elements
    through the leaves, per face (front towards -x, back)."""
    res = cpu.run_energy_balance_multiband_cpu(s, 1, n_samples=FIELD_SAMPLES, max_depth=8,
                                               sky_diffuse_radiance=[1.0])
    return [np.asarray(res["payload"][face][0], np.float64)[TILE_PLATE] for face in range(2)]


def strip_mean(values):
    """The mean over the plate's elements and its standard error: under a
    sky alone the strips along y are alike (the tile repeats along y), so
    the first and the second triangles of the strips are two sets of
    estimates of one value each, whose spread is their noise."""
    halves = [values[0::2], values[1::2]]
    return values.mean(), math.sqrt(sum(np.var(h, ddof=1) / len(h) for h in halves)) / 2


@pytest.mark.parametrize("offset", OFFSETS)
def test_the_radiation_field_on_a_plate_just_past_a_wall_in_leaves_is_the_explicit_one(explicit, offset):
    # The paths through the leaves come through the wall onto the plate's
    # face, and leave it towards the wall; each element's estimate is a mean
    # over 512 paths. Before, the plate's back absorbed 56 % more, its front
    # 4 % more, at every offset up to 1e-4 m.
    ref = explicit(("field", offset), lambda: field_faces(plate_scene(cpu.EmbreeSceneManager(), True, offset,
                                                                      "box")))
    got = field_faces(plate_scene(cpu.EmbreeSceneManager(), False, offset, "box"))
    for face in range(2):
        (a, se_a), (b, se_b) = strip_mean(got[face]), strip_mean(ref[face])
        ok, why = within(a, b, se_a, se_b)
        assert ok, (face, why)


# --- photon runs ----------------------------------------------------------------------------


PHOTONS = 200_000
MID_TILE = 0.5


def photon_shares(s, run):
    """A photon run over the tile from the measurement plane at 1 m: the
    shares of the incident power absorbed by the ground and by the leaves and
    escaping (through the leaves), or the flux maps' upwelling share (in the
    open, where the runs book no incident power)."""
    s.set_measurement_plane(1.0)
    if run == "forward":
        res = cpu.simulate_forward_cpu(s, 1, 1, F([-1.0, 5.0]), PHOTONS, 1, per_leaf=True, terrain_instance_id=0,
                                       max_depth=30)
    else:
        res = cpu.simulate_flux_cpu(s, 1, 1, PHOTONS, 1, terrain_instance_id=0, max_depth=30, rr_depth=30)
    if "incident" not in res:
        return np.array([float(res["upwelling"][0, 0, 0])])
    incident = float(res["incident"][0])
    return np.array([float(res["terrain"][0]), float(res["escaped"][0]), float(res["leaf"][-1, 0])]) / incident


@pytest.mark.parametrize("run,medium", [("forward", "box"), ("flux", "box"), ("flux", None)])
@pytest.mark.parametrize("offset", [0.0, 1e-5, 1e-4])
def test_photon_runs_beside_a_plate_just_past_a_wall_are_those_of_the_plate_mid_tile(run, medium, offset):
    # The ground and the leaves fill the tile, so moving the plate along x
    # moves the whole endless canopy: the runs over the tile must answer as
    # for the plate in the middle of the tile, which no wall touches (and
    # which the explicit copies of the other tests hold to). A share is a
    # mean of photon weights in [0, 1] (no roulette within the depth), its
    # standard error at most sqrt(p (1 - p) / n) in each run. Before, the
    # shares were 5 % off with the plate on the wall.
    got = photon_shares(plate_scene(cpu.EmbreeSceneManager(), False, offset, medium), run)
    mid = photon_shares(plate_scene(cpu.EmbreeSceneManager(), False, MID_TILE, medium), run)
    p = np.clip((got + mid) / 2, 1e-6, 1.0)
    se = np.sqrt(2 * p * (1 - p) / PHOTONS)
    assert (np.abs(got - mid) <= 3 * se).all(), (got, mid, se)


# --- leaf transfer --------------------------------------------------------------------------


LEAF_RAYS = 1024
# The sun over -x lights the plate's face towards the wall x = 0.
SUN_OVER_MINUS_X = F([-math.sin(0.5), 0.0, math.cos(0.5)])


def leaf_samples(offset):
    """Horizontal leaf samples in the leaves beside the plate's lower part:
    between the wall x = 0 and the plate (x = offset / 2, or a float step in
    from the wall for a plate on it), whose rays towards -x cross that wall
    at once, and 1 mm before the wall x = 1, whose rays towards +x cross it
    onto the plate's sunlit face (further from it than the walks' start
    offsets and near limits, which hide a surface closer than 0.3 mm from a
    point in any scene), at eight points each."""
    x0 = offset / 2 if offset > 0 else 5e-7
    return np.array([(x, 0.1 + 0.1 * k, 0.1 + 0.05 * (k % 4)) for x in (x0, CELL - 1e-3) for k in range(8)], F)


def leaf_absorbed(s, points, hull):
    """run_turbid_leaf_rrt_cpu under sun and sky, the samples in the leaf
    region of instance `hull`: per sample the shortwave absorbed by its upper
    and lower faces, summed."""
    n = len(points)
    empty = np.zeros(0, F)
    res = cpu.run_turbid_leaf_rrt_cpu(
        s, positions=points, normals=np.tile(F([0, 0, 1]), (n, 1)), medium_ids=np.zeros(n, I),
        instance_ids=np.full(n, hull, I),
        active_medium_offsets=np.zeros(n + 1, I), active_medium_ids=np.zeros(0, I),
        active_instance_ids=np.zeros(0, I), n_bands=1, rays_per_sample=LEAF_RAYS, max_depth=8,
        sun_irradiance=F([1.0]), sky_diffuse_radiance=F([1.0]), medium_reflectance=F([0.3]),
        medium_back_reflectance=F([0.3]), medium_transmittance=F([0.2]), instance_lw_radiance=empty,
        instance_emissivity=empty)["payload"]
    return res[0][0].astype(np.float64) + res[1][0].astype(np.float64)


@pytest.mark.parametrize("offset", OFFSETS)
def test_leaf_samples_beside_a_wall_absorb_what_they_absorb_in_the_explicit_canopy(explicit, offset):
    # The samples just before the wall x = 1 see the sunlit plate through it,
    # those between the wall x = 0 and the plate see through that wall. The
    # samples stand at the same points in both runs; the standard error of
    # the mean difference comes from the differences' spread (each a mean
    # over 1024 rays of the sample).
    points = leaf_samples(offset)
    ref = explicit(("leaf", offset), lambda: leaf_absorbed(plate_scene(cpu.EmbreeSceneManager(), True, offset,
                                                                       "box", sun=SUN_OVER_MINUS_X),
                                                           points, 1 + len(tiles(True))))
    got = leaf_absorbed(plate_scene(cpu.EmbreeSceneManager(), False, offset, "box", sun=SUN_OVER_MINUS_X), points, 2)
    se = np.std(got - ref, ddof=1) / math.sqrt(len(points))
    assert abs(got.mean() - ref.mean()) <= 3 * se + 1e-6, (got, ref, se)
