"""What the three modules refuse of a scene before any run, where a run would
otherwise give numbers without an error: a sensor type that makes no camera
ray (an image of zeros), and an optical turbid medium whose orientation
contradicts the winding of its closed hull (the medium walked inside out)."""
import numpy as np
import pytest

from media_scenes import SPHERICAL, box
from test_sif_spectra_lengths import cpu_scene, cuda_scene, reset_cuda_platform, vulkan_scene

F = np.float32
I = np.int32
QUAD = np.array([[0, 1, 2], [0, 2, 3]], I)
UP4 = np.tile(F([0, 0, 1]), (4, 1))
IDENTITY = np.eye(3, 4, dtype=F).reshape(12)
MIRROR_X = np.array([[-1, 0, 0, 4], [0, 1, 0, 0], [0, 0, 1, 0]], F).reshape(12)
NADIR = F([1, 0, 0, 2, 0, 1, 0, 2, 0, 0, 1, 10, 0, 0, 0, 1])


@pytest.fixture(params=[cpu_scene, vulkan_scene, cuda_scene], ids=["cpu", "vulkan", "cuda"])
def new_scene(request, build_dir):
    """A maker of empty scene managers of one module."""
    reset_cuda_platform()
    made = []

    def make():
        made.append(request.param(build_dir)[0])
        return made[-1]

    yield make
    made.clear()
    reset_cuda_platform()


ACCEPTED = "the accepted types are 0 (orthographic), 1 (perspective), 3 (line scanner), 4 (fisheye) and 6 (cone receiver)"


@pytest.mark.parametrize("sensor_type", [2, 5, 7, -1])
def test_a_sensor_type_without_camera_rays_is_refused(new_scene, sensor_type):
    s = new_scene()
    s.set_sensor(1, 8, 6, 4.0, 4.0, NADIR)
    before = s.sensor_config()
    with pytest.raises(ValueError) as info:
        s.set_sensor(sensor_type, 16, 16, 4.0, 4.0, NADIR)
    assert str(info.value) == f"sensor type {sensor_type} is not supported; {ACCEPTED}"
    after = s.sensor_config()
    assert after.keys() == before.keys()
    for key in before:
        np.testing.assert_array_equal(after[key], before[key])
    for accepted in (0, 1, 3, 4, 6):
        s.set_sensor(accepted, 16, 16, 4.0, 4.0, NADIR)
        assert s.sensor_config()["type"] == accepted


def inward(triangles):
    """The same triangles wound the other way."""
    return np.ascontiguousarray(triangles[:, ::-1])


def canopy(s, orientation, hull="outward", xform=IDENTITY):
    """The guide's scene: a ground quad (instance 0) and a box of leaves on
    it (instance 1) filling z in [0, 1.5] over the 4 x 4 cell. `hull`:
    "outward" (the box's triangles facing out), "inward", "split" (outward,
    three vertices of its own per triangle: closed over its 8 corners) or
    "open" (outward, without its bottom face)."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.2, 0.1, 0.1, 0.05]))
    s.add_material(14, 0, [0.0] * 8, 0, "surface.lambertian")
    s.add_material(14, 1, [0.0] * 8, 0, "surface.diffuse_transmitter")
    ground = F([[0, 0, 0], [4, 0, 0], [4, 4, 0], [0, 4, 0]])
    s.add_instance_xform(s.add_mesh(ground, UP4, QUAD, 0), IDENTITY)
    v, t = box((0.0, 0.0, 0.0), (4.0, 4.0, 1.5))
    normals = np.tile(F([0, 0, 1]), (len(v), 1))
    if hull == "inward":
        t = inward(t)
    elif hull == "open":
        t = t[2:]  # faces (0, 2, 3, 1): the bottom
    elif hull == "split":
        v, t = v[t.reshape(-1)], np.arange(3 * len(t), dtype=I).reshape(-1, 3)
        normals = np.tile(F([0, 0, 1]), (len(v), 1))
    s.add_instance_xform(s.add_mesh(v, normals, t, 1), xform)
    s.set_optical_turbid_media(F([2.0]), I([SPHERICAL]), I([orientation]), F([0.05]), I([-1, 0]))
    s.set_sensor(0, 4, 4, 4.0, 4.0, NADIR)
    return s


def refusal(medium, given, needed, instance=1, mesh=1):
    facing = "outwards" if needed == 1 else "inwards"
    return (f"optical turbid medium {medium} has orientation {given}, but its closed hull (instance {instance}, "
            f"mesh {mesh}) winds its triangles {facing}: the medium needs orientation {needed} (or the hull the "
            f"opposite winding)")


@pytest.mark.parametrize("hull, xform, needed", [
    ("outward", IDENTITY, 1),
    ("split", IDENTITY, 1),
    ("inward", IDENTITY, -1),
    ("outward", MIRROR_X, -1),  # a mirroring instance turns the winding inside out
], ids=["outward", "split", "inward", "mirrored"])
def test_a_medium_orientation_against_its_hull_is_refused_at_build(new_scene, hull, xform, needed):
    s = canopy(new_scene(), -needed, hull, xform)
    with pytest.raises(ValueError) as info:
        s.build()
    assert str(info.value) == refusal(0, -needed, needed)
    # The orientation the message names builds.
    s = canopy(new_scene(), needed, hull, xform)
    s.build()


@pytest.mark.parametrize("orientation", [1, -1])
def test_an_open_hull_is_not_judged(new_scene, orientation):
    # A box without its bottom standing on the ground has no inside of its own.
    canopy(new_scene(), orientation, "open").build()


def test_the_refusal_names_the_medium_whose_hull_disagrees():
    import _engine_cpu as cpu
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.1, 0.1, 0.05]))
    for _ in range(3):
        s.add_material(14, 0, [0.0] * 8, 0, "surface.diffuse_transmitter")
    for k, (lo, hi) in enumerate([((0, 0, 0), (1, 1, 1)), ((2, 0, 0), (3, 1, 1)), ((4, 0, 0), (5, 1, 1))]):
        v, t = box(lo, hi)
        s.add_instance(s.add_mesh(v, np.zeros((0, 3), F), inward(t) if k == 2 else t, k))
    s.set_optical_turbid_media(F([1.0] * 3), I([SPHERICAL] * 3), I([1, 1, 1]), F([0.0] * 3), I([0, 1, 2]))
    s.set_sensor(0, 4, 4, 4.0, 4.0, NADIR)
    with pytest.raises(ValueError) as info:
        s.build()
    assert str(info.value) == refusal(2, 1, -1, instance=2, mesh=2)
    s.set_optical_turbid_media(F([1.0] * 3), I([SPHERICAL] * 3), I([1, 1, -1]), F([0.0] * 3), I([0, 1, 2]))
    s.build()
