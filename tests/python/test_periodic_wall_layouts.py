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
rows that draw no random numbers (LiDAR) to 1e-5 relative. The photon runs
hold to the same tile with the plate moved to its middle (the ground and
the leaves fill the tile, so that moves the whole endless canopy). Runs
that report no standard error of their own (the reflectance factors) are
split into disjoint sample sets, whose spread gives it.

Each run is checked at the angles that mean something for it: the view
(images, reflectance factors, four components, LiDAR pulses) or the sun
(photon runs, the radiation field, the leaf transfer) at nadir, 40 and 60
degrees, on the offsets where the walks' faults showed; a run that has
fewer says why."""
import math

import numpy as np
import pytest

import _engine_cpu as cpu
from media_scenes import box
from module_scenes import CpuScenes, CudaScenes, VulkanScenes, made_once_fixture, modules_fixture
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


def sun_over(zenith, side=1.0):
    """Towards the sun at `zenith` degrees, over +x (side 1) or -x (-1)."""
    z = math.radians(zenith)
    return F([side * math.sin(z), 0.0, math.cos(z)])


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


# Rows that change only the sun or the run share a scene: a Vulkan scene's
# first run sets it up (about 1.5 s on lavapipe), its later runs do not.
made_once = made_once_fixture("made_once", "Tile scenes and reference runs, made once per key.")
explicit = made_once_fixture("explicit", "The CPU module's runs of the explicit layouts, made once.")


def within(a, b, se_a, se_b, sigmas=3.0):
    se = math.hypot(se_a, se_b)
    return abs(a - b) <= sigmas * se, f"{a:.6g} against {b:.6g}: {(a - b) / se if se > 0 else math.inf:+.1f} se"


# --- hulls the tile cannot repeat ----------------------------------------------------------


def hull_scene(s, *spans):
    """A ground filling the tile and a leaf-medium box over each [lo, hi]
    along x (the tile's width along y), one hull instance each."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3, 0.3, 0.3, 0.2, 1.0, 1.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    ground = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
    s.add_instance(s.add_mesh(ground, np.tile(F([0, 0, 1]), (4, 1)), QUAD, 0), 0.0, 0.0, 0.0)
    for lo, hi in spans:
        v, t = box((lo, 0.0, 0.0), (hi, CELL, HULL_TOP))
        s.add_instance(s.add_mesh(v, np.tile(F([0, 0, 1]), (len(v), 1)), t, 1), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(F([LAD]), I([0]), I([1]), F([0.0]), I([-1, 0]))
    s.set_repetitive(1000, CELL, CELL)
    return s


ANY_HULL = r", which gives the same canopy for a hull of any shape \(a box, or any hull whose cross-section does not " \
           r"change along x, may instead be moved by "
REFUSED = [
    ((-0.5, 0.5), r"spans \[-0\.5, 0\.5\] m along x, as wide as the 1 m tile \(or within 1 mm of it\) but across the "
                  r"wall x = 0, where the faces of its repetitions meet: cut it at x = 0 and move the part on "
                  r"\[-0\.5, 0\] m by 1 m" + ANY_HULL + r"0\.5 m onto \[0, 1\] m\)$"),
    ((-0.5, 0.4996), r"spans \[-0\.5, 0\.4996\] m along x, as wide as the 1 m tile \(or within 1 mm of it\) but across "
                     r"the wall x = 0"),
    ((0.5, 1.5), r"across the wall x = 1, .* move the part on \[1, 1\.5\] m by -1 m" + ANY_HULL + r"-0\.5 m "),
    ((1.5, 2.5), r"cut it at x = 2 and move the part on \[1\.5, 2\] m by -1 m and the part on \[2, 2\.5\] m by -2 m"
                 + ANY_HULL),
    ((2.0, 3.0), r"spans \[2, 3\] m along x, as wide as the 1 m tile \(or within 1 mm of it\) but outside the tile: "
                 r"move it by -2 m onto \[0, 1\] m, which is the same canopy$"),
    ((-0.25, 1.25), r"spans \[-0\.25, 1\.25\] m along x, wider than the 1 m tile: its repetitions would overlap"),
    ((0.0, 1.5), r"wider than the 1 m tile"),
]


@pytest.mark.parametrize("module", MODULES)
def test_a_medium_hull_the_tile_cannot_repeat_is_refused_with_the_fix(modules, module):
    # A box as wide as the tile laid across its walls: in the tile only its
    # part on one side of its faces holds leaves, where the endless canopy
    # has them everywhere (LiDAR echoes read up to 20 % off, with no word).
    # A wider one overlaps its repetitions. Both name the layout that works,
    # which for a tile-wide hull holds whatever its shape: the parts on
    # either side of the wall, moved by whole tiles into the tile, are the
    # endless canopy's content of the tile.
    m = modules(module)
    for (lo, hi), message in REFUSED:
        s = hull_scene(m.scene(), (lo, hi))
        with pytest.raises(ValueError, match=r"^optical turbid medium 0: its hull \(instance 1, mesh 1\) " + ".*"
                           + message):
            s.build()
    # What the tile models: a box on the tile, narrower boxes across a wall,
    # and the first refused box cut at x = 0 with its part past the wall
    # moved into the tile (the two hulls whose image is the box's below).
    for spans in [[(0.0, CELL)], [(-0.3, 0.5)], [(0.6, 1.55)], [(0.0, 0.5), (0.5, CELL)]]:
        hull_scene(m.scene(), *spans).build()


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
@pytest.mark.parametrize("zenith", [0.0, 40.0, 60.0])
@pytest.mark.parametrize("offset", [0.0, 1e-5, 1e-4])
def test_four_components_beside_a_plate_just_past_a_wall_are_the_explicit_ones(modules, explicit, module, medium,
                                                                               zenith, offset):
    # The oblique view rays reach the plate through the wall x = 0; from
    # nadir the view sees the plate's shadow, which the sun over +x casts
    # through that wall (the Vulkan four-component run takes no media). A
    # class's share has a binomial standard error of at most 0.004 in one
    # run.
    m = modules(module)
    ref = explicit(("four", medium, offset, zenith),
                   lambda: four_shares(Cpu().four(plate_scene(cpu.EmbreeSceneManager(), True, offset, medium,
                                                              camera(zenith)))))
    got = four_shares(m.four(plate_scene(m.scene(), False, offset, medium, camera(zenith))))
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
    # every offset up to 1e-4 m. The sky alone lights it: no angle applies.
    # (The run's direct sun is one shadow ray per element, which at any sun
    # from nadir to 60 degrees clears the neighbouring plates, 0.5 m tall and
    # 1 m away, in both layouts: it would add nothing to these rows.)
    m = modules(module)
    ref = explicit(("eb", offset), lambda: plate_faces(Cpu().energy_balance(
        plate_scene(cpu.EmbreeSceneManager(), True, offset, None)), EXPLICIT_PLATE))
    got = plate_faces(m.energy_balance(plate_scene(m.scene(), False, offset, None)), TILE_PLATE)
    for face in range(2):
        ok, why = within(got[face][0], ref[face][0], got[face][1], ref[face][1])
        assert ok, (face, why)


FIELD_SAMPLES, SUN_FIELD_SAMPLES = 512, 256


def field_light(sun):
    """The radiation field's light: the sky alone (radiance 1) when `sun` is
    None, else the sun alone (irradiance 1) at `sun` degrees over -x, where
    its beam reaches the plate's face towards the wall x = 0 through that
    wall and the leaves past it."""
    if sun is None:
        return dict(samples=FIELD_SAMPLES, sun=0.0, sky=1.0, direction=F([0, 0, 1]))
    return dict(samples=SUN_FIELD_SAMPLES, sun=1.0, sky=0.0, direction=sun_over(sun, -1.0))


for _runs, _call in ((Cpu, lambda self, s, light: cpu.run_energy_balance_multiband_cpu(
                         s, 1, n_samples=light["samples"], max_depth=8, sun_irradiance=F([light["sun"]]),
                         sky_diffuse_radiance=F([light["sky"]]), sun_dir_x=light["direction"][0],
                         sun_dir_y=light["direction"][1], sun_dir_z=light["direction"][2])),
                     (Vulkan, lambda self, s, light: s.run_energy_balance_multiband_gpu(
                         1, light["samples"], F([light["sun"]]), F([light["sky"]]), *light["direction"], True,
                         max_depth=8)),
                     (Cuda, lambda self, s, light: self.sim.run_energy_balance_multiband(
                         s, 1, n_samples=light["samples"], max_depth=8, sun_irradiance=F([light["sun"]]),
                         sky_diffuse_radiance=F([light["sky"]]), sun_dir_x=light["direction"][0],
                         sun_dir_y=light["direction"][1], sun_dir_z=light["direction"][2]))):
    _runs.field = _call


def field_faces(m, s, sun):
    """The radiation field's light absorbed by the plate's elements through
    the leaves, per face."""
    res = m.field(s, field_light(sun))["payload"]
    return [np.asarray(res[face][0], np.float64)[TILE_PLATE] for face in range(2)]


def strip_mean(values):
    """The mean over the plate's elements and its standard error: under a
    sky, or a sun in the x-z plane, the strips along y are alike (the tile
    repeats along y), so the first and the second triangles of the strips
    are two sets of estimates of one value each, whose spread is their
    noise."""
    halves = [values[0::2], values[1::2]]
    return values.mean(), math.sqrt(sum(np.var(h, ddof=1) / len(h) for h in halves)) / 2


# The sky at every offset; the sun at the three angles where the plate
# stands 1e-5 m past the wall, and low on the plate standing on it.
FIELD_ROWS = [(offset, None) for offset in OFFSETS] + [(1e-5, 0.0), (1e-5, 40.0), (1e-5, 60.0), (0.0, 60.0)]


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("offset,sun", FIELD_ROWS)
def test_the_radiation_field_on_a_plate_just_past_a_wall_in_leaves_is_the_explicit_one(modules, explicit, made_once,
                                                                                        module, offset, sun):
    # The paths through the leaves come through the wall onto the plate's
    # face, and leave it towards the wall; each element's estimate is a mean
    # over 512 paths (256 under the sun). Before, under the sky the plate's
    # back absorbed 56 % more, its front 4 % more, at every offset up to
    # 1e-4 m; under the sun at 60 degrees its sunlit face 0.607 against
    # 0.362 (the beam's leaves past the wall were skipped), in every module.
    m = modules(module)
    ref = explicit(("field", offset, sun), lambda: field_faces(Cpu(), plate_scene(cpu.EmbreeSceneManager(), True,
                                                                                  offset, "box"), sun))
    s = made_once(("field", module, offset), lambda: plate_scene(m.scene(), False, offset, "box"))
    got = field_faces(m, s, sun)
    for face in range(2):
        (a, se_a), (b, se_b) = strip_mean(got[face]), strip_mean(ref[face])
        ok, why = within(a, b, se_a, se_b)
        assert ok, (face, why)


# --- photon runs ----------------------------------------------------------------------------


PHOTONS = 200_000
# The device modules' runs through the leaves: their faults there were 5 to
# 6 combined standard errors at this count (1.5 % of the incident power).
DEVICE_LEAF_PHOTONS = 50_000
MID_TILE = 0.5
LAYERS = F([-1.0, 5.0])

for _runs, _forward, _flux in (
        (Cpu, lambda self, s, n: cpu.simulate_forward_cpu(s, 1, 1, LAYERS, n, 1, per_leaf=True, terrain_instance_id=0,
                                                          max_depth=30),
         lambda self, s, n: cpu.simulate_flux_cpu(s, 1, 1, n, 1, terrain_instance_id=0, max_depth=30, rr_depth=30)),
        (Vulkan, lambda self, s, n: s.simulate_forward_radiation(1, 1, LAYERS, n, 1, per_leaf=True, max_depth=30,
                                                                 rr_depth=30, terrain_instance_id=0),
         lambda self, s, n: s.simulate_flux(1, 1, n, 1, max_depth=30, rr_depth=30, terrain_instance_id=0)),
        (Cuda, lambda self, s, n: self.sim.simulate_forward(s, 1, 1, LAYERS, n, 1, per_leaf=True, terrain_instance_id=0,
                                                            max_depth=30),
         lambda self, s, n: self.sim.simulate_flux(s, 1, 1, n, 1, max_depth=30, rr_depth=30))):
    _runs.forward, _runs.flux = _forward, _flux


def photon_shares(m, s, run, medium, sun, photons):
    """A photon run over the tile from the measurement plane at 1 m under
    the sun alone (irradiance 1) at `sun` degrees over +x: the shares of the
    incident power, cos(sun) W on the 1 m2 tile, absorbed by the ground and
    by the leaves and escaping, those of them the module's run returns
    (the forward run's; the flux run's where it books them), and the flux
    maps' upwelling share."""
    s.update_emitter_direction(sun_over(sun))
    res = (m.forward if run == "forward" else m.flux)(s, photons)
    shares = {key: float(np.sum(res[key], dtype=np.float64)) for key in ("terrain", "escaped", "upwelling")
              if key in res}
    if medium is not None and "leaf" in res:
        shares["leaves"] = float(res["leaf"][-1, 0])
    return {key: value / math.cos(math.radians(sun)) for key, value in shares.items()}


def photon_tile(m, made_once, module, offset, medium):
    def make():
        s = plate_scene(m.scene(), False, offset, medium)
        s.set_measurement_plane(1.0)
        return s

    return made_once(("photons", module, offset, medium), make)


# The sun at 40 degrees at every offset where a fault showed, and at nadir
# and 60 degrees with the plate on the wall, where the faults were largest.
PHOTON_ROWS = [(0.0, 40.0), (1e-5, 40.0), (1e-4, 40.0), (0.0, 0.0), (0.0, 60.0)]


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("run,medium", [("forward", "box"), ("flux", "box"), ("flux", None)])
@pytest.mark.parametrize("offset,sun", PHOTON_ROWS)
def test_photon_runs_beside_a_plate_just_past_a_wall_are_those_of_the_plate_mid_tile(modules, made_once,
                                                                                     module, run, medium, offset,
                                                                                     sun):
    # The ground and the leaves fill the tile, so moving the plate along x
    # moves the whole endless canopy: the runs over the tile must answer as
    # for the plate in the middle of the tile, which no wall touches (and
    # which the explicit copies of the other tests hold to). A share is a
    # mean over photons of their parts in [0, 1] (roulette from the third
    # event in the forward runs may lift a path's part a little above 1: the
    # spread of 16 disjoint blocks of photons measured 0.4 to 0.6 of this
    # bound), its standard error at most sqrt(p (1 - p) / n) in each run.
    # Before, with the plate on the wall the ground's share was 8 % high at
    # 40 degrees (0.324 against 0.300) and the upwelling in the open 18 to
    # 25 % high, in every module; at 1e-5 m the upwelling in the open 3 %.
    m = modules(module)
    photons = DEVICE_LEAF_PHOTONS if module != "cpu" and medium is not None else PHOTONS
    got = photon_shares(m, photon_tile(m, made_once, module, offset, medium), run, medium, sun, photons)
    mid = made_once(("mid tile", module, run, medium, sun),
                    lambda: photon_shares(m, photon_tile(m, made_once, module, MID_TILE, medium), run, medium, sun,
                                          photons))
    assert got.keys() == mid.keys() and ("upwelling" in got or "escaped" in got)
    for key in got:
        p = min(max((got[key] + mid[key]) / 2, 1e-6), 1.0)
        se = math.sqrt(2 * p * (1 - p) / photons)
        assert abs(got[key] - mid[key]) <= 3 * se, (key, got, mid, se)


# --- reflectance factors --------------------------------------------------------------------


BRF_VIEWS = [0.0, 40.0, 60.0]
BRF_DIRECTIONS = F(np.concatenate([view_direction(zenith) for zenith in BRF_VIEWS]))
# Two events: the plate and the ground seen through the wall, lit by the
# sky and the sun through it.
BRF_DEPTH = 2
BRF_SETS = 4
BRF_PASSES = 16  # per set and direction, the fewest a backward run makes
BRF_PHOTONS = 25_000  # per set, forward runs
# The runs report no standard error: each is split into BRF_SETS disjoint
# sample sets, whose spread gives it, with 2 (BRF_SETS - 1) = 6 degrees of
# freedom in the two runs together. Student's t with 6 degrees of freedom
# exceeds 4.90 as rarely (0.27 %) as a normal value exceeds 3: the bound of
# 3 combined standard errors for standard errors known only so well.
BRF_BOUND = 4.90

for _runs, _call in ((Cpu, lambda self, s, sets: cpu.simulate_brf_cpu(
                         s, BRF_DIRECTIONS, 1024 * BRF_PASSES * len(BRF_VIEWS) * sets, max_depth=BRF_DEPTH)),
                     (Vulkan, lambda self, s, sets: s.simulate_brf(
                         BRF_DIRECTIONS, 1024 * BRF_PASSES * len(BRF_VIEWS) * sets, max_depth=BRF_DEPTH))):
    _runs.brf = _call
for _runs, _call in ((Cpu, lambda self, s, sets: cpu.simulate_forward_cpu(
                         s, 1, 1, LAYERS, BRF_PHOTONS * sets, 1, brf_directions=BRF_DIRECTIONS,
                         num_brf_dirs=len(BRF_VIEWS), max_depth=BRF_DEPTH)),
                     (Cuda, lambda self, s, sets: self.sim.simulate_forward(
                         s, 1, 1, LAYERS, BRF_PHOTONS * sets, 1, brf_directions=BRF_DIRECTIONS,
                         num_brf_dirs=len(BRF_VIEWS), max_depth=BRF_DEPTH))):
    _runs.forward_brf = _call


def disjoint_sets(run):
    """The reflectance factors (one per view) of BRF_SETS disjoint sample
    sets, one row each: run(j) gives them over the first j sets. Every pass
    of a backward run and every photon of a forward run is drawn from its
    own index, so a larger run repeats a smaller one and adds to it, and the
    set j alone is j run(j) - (j - 1) run(j - 1)."""
    totals = [np.zeros(len(BRF_VIEWS))]
    totals += [j * np.asarray(run(j)["brf"], np.float64)[:, 0] for j in range(1, BRF_SETS + 1)]
    return np.diff(np.array(totals), axis=0)


def sets_agree(a, b):
    """Whether the sets a and b of two runs have the same mean per view,
    within BRF_BOUND combined standard errors."""
    se = np.sqrt((a.var(axis=0, ddof=1) + b.var(axis=0, ddof=1)) / BRF_SETS)
    z = (a.mean(axis=0) - b.mean(axis=0)) / se
    return bool((np.abs(z) <= BRF_BOUND).all()), f"{a.mean(axis=0)} against {b.mean(axis=0)}: {z} se"


# The Vulkan run on two rows: each of its runs on lavapipe costs seconds.
BACKWARD_BRF_ROWS = ([("cpu", "box", offset) for offset in (0.0, 1e-5, 1e-4)]
                     + [("cpu", None, 0.0), ("cpu", None, 1e-5), ("vk", "box", 1e-5), ("vk", None, 0.0)])


@pytest.mark.parametrize("module,medium,offset", BACKWARD_BRF_ROWS)
def test_reflectance_factors_beside_a_plate_just_past_a_wall_are_those_of_the_explicit_canopy(modules, explicit, module,
                                                                                           medium, offset):
    # The views from nadir, 40 and 60 degrees over -x image the tile; the
    # oblique ones reach the plate's face through the wall x = 0. The
    # explicit layout's footprint is its orthographic sensor's, the middle
    # tile. Before, the tile read 19 to 47 % more in the leaves (0.154
    # against 0.112 at 40 degrees, plate on the wall) and up to 2.6 times as
    # much in the open, in both modules.
    m = modules(module)
    ref = explicit(("brf", medium, offset), lambda: disjoint_sets(
        lambda sets, s=plate_scene(cpu.EmbreeSceneManager(), True, offset, medium, camera(0.0)): Cpu().brf(s, sets)))
    s = plate_scene(m.scene(), False, offset, medium)
    ok, why = sets_agree(disjoint_sets(lambda sets: m.brf(s, sets)), ref)
    assert ok, why


@pytest.mark.parametrize("module", ["cpu", "cuda"])
@pytest.mark.parametrize("medium,offset", [("box", 0.0), ("box", 1e-5), ("box", 1e-4), (None, 0.0)])
def test_forward_reflectance_factors_beside_a_plate_just_past_a_wall_are_those_of_the_plate_mid_tile(
        modules, made_once, module, medium, offset):
    # The photons' scores towards the three views (the CUDA module's
    # reflectance factor) leave the plate's face through the wall x = 0,
    # through the leaves. Held to the plate mid-tile, as the other photon
    # runs. Before, 15 to 53 combined standard errors off in the leaves with
    # the plate on the wall, 17 to 27 at 1e-5 and 1e-4 m (60 degrees: 0.0079
    # against 0.0094), and at 60 degrees in the open 3 % of the plate
    # mid-tile's.
    m = modules(module)

    def sets(offset_):
        s = photon_tile(m, made_once, module, offset_, medium)
        return disjoint_sets(lambda count: (s.update_emitter_direction(SUN), m.forward_brf(s, count))[1])

    mid = made_once(("mid tile brf", module, medium), lambda: sets(MID_TILE))
    ok, why = sets_agree(sets(offset), mid)
    assert ok, why


# --- leaf transfer --------------------------------------------------------------------------


LEAF_RAYS = 1024


def leaf_samples(offset):
    """Horizontal leaf samples in the leaves beside the plate's lower part:
    between the wall x = 0 and the plate (x = offset / 2, or a float step in
    from the wall for a plate on it), whose rays towards -x cross that wall
    at once, and 1 mm before the wall x = 1, whose rays towards +x cross it
    onto the plate's face (further from it than the walks' start offsets
    and near limits, which hide a surface closer than 0.3 mm from a point in
    any scene), at eight points each."""
    x0 = offset / 2 if offset > 0 else 5e-7
    return np.array([(x, 0.1 + 0.1 * k, 0.1 + 0.05 * (k % 4)) for x in (x0, CELL - 1e-3) for k in range(8)], F)


def leaf_request(points, hull, sun):
    """The leaf transfer of the samples at `points` in the leaf region of
    instance `hull`, under a sky of radiance 1 and the sun (irradiance 1) at
    `sun` degrees over -x, which lights the plate's face towards the wall
    x = 0 and reaches it through that wall."""
    n = len(points)
    empty = np.zeros(0, F)
    towards_sun = sun_over(sun, -1.0)
    return dict(positions=points, normals=np.tile(F([0, 0, 1]), (n, 1)), medium_ids=np.zeros(n, I),
                instance_ids=np.full(n, hull, I), active_medium_offsets=np.zeros(n + 1, I),
                active_medium_ids=np.zeros(0, I), active_instance_ids=np.zeros(0, I), n_bands=1,
                rays_per_sample=LEAF_RAYS, max_depth=8, sun_irradiance=F([1.0]), sky_diffuse_radiance=F([1.0]),
                medium_reflectance=F([[0.3]]), medium_back_reflectance=F([[0.3]]), medium_transmittance=F([[0.2]]),
                instance_lw_radiance=empty, instance_emissivity=empty, sun_dir_x=towards_sun[0],
                sun_dir_y=towards_sun[1], sun_dir_z=towards_sun[2])


for _runs, _call in ((Cpu, lambda self, s, request: cpu.run_turbid_leaf_rrt_cpu(s, **request)),
                     (Vulkan, lambda self, s, request: s.run_turbid_leaf_rrt_gpu(**request)),
                     (Cuda, lambda self, s, request: self.sim.run_turbid_leaf_rrt(s, **request))):
    _runs.leaf_transfer = _call


def leaf_absorbed(m, s, points, hull, sun):
    """Per sample the shortwave absorbed by its upper and lower faces,
    summed."""
    res = m.leaf_transfer(s, leaf_request(points, hull, sun))["payload"]
    return res[0][0].astype(np.float64) + res[1][0].astype(np.float64)


# The sun at 60 degrees at every offset, and at nadir and 40 degrees with
# the plate 1e-5 m past the wall.
LEAF_ROWS = [(offset, 60.0) for offset in OFFSETS] + [(1e-5, 0.0), (1e-5, 40.0)]


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("offset,sun", LEAF_ROWS)
def test_leaf_samples_beside_a_wall_absorb_what_they_absorb_in_the_explicit_canopy(modules, explicit, made_once,
                                                                                    module, offset, sun):
    # The samples just before the wall x = 1 see the plate through it, those
    # between the wall x = 0 and the plate see through that wall. The
    # samples stand at the same points in both runs; the standard error of
    # the mean difference comes from the differences' spread (each a mean
    # over 1024 rays of the sample). Before, the samples absorbed 27 % more
    # than in the explicit canopy under the sun at nadir (1e-5 m, z 8), and
    # under the sun at 60 degrees 24 % more up to 1e-5 m, 13 % more at
    # 1e-4 m and 4 % less at 3e-4 m, in every module.
    m = modules(module)
    points = leaf_samples(offset)
    ref = explicit(("leaf", offset, sun), lambda: leaf_absorbed(
        Cpu(), plate_scene(cpu.EmbreeSceneManager(), True, offset, "box"), points, 1 + len(tiles(True)), sun))
    s = made_once(("leaf", module, offset), lambda: plate_scene(m.scene(), False, offset, "box"))
    got = leaf_absorbed(m, s, points, 2, sun)
    se = np.std(got - ref, ddof=1) / math.sqrt(len(points))
    assert abs(got.mean() - ref.mean()) <= 3 * se + 1e-6, (got, ref, se)
