"""What the three modules refuse of a scene before any run, where a run would
otherwise give numbers without an error: a sensor type that makes no camera
ray (an image of zeros), an optical turbid medium whose orientation
contradicts the winding of its closed hull (the medium walked inside out), a
material type without a surface model or a mesh material outside the
material or spectral tables (black surfaces, or reads past the table), and
thermal inputs past physical bounds (more emission than a black body,
negative radiance, Planck at a negative wavelength)."""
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


MATERIAL_TYPES = "the accepted types are 0 (diffuse), 1 (RPV), 11 (medium boundary), 13 (leaf) and 14 (built-in Surface)"


@pytest.mark.parametrize("material_type", [2, 12, 99, -1])
def test_a_material_type_without_a_surface_model_is_refused(new_scene, material_type):
    s = new_scene()
    with pytest.raises(ValueError) as info:
        s.add_material(material_type, 0)
    assert str(info.value) == f"material type {material_type} is not supported; {MATERIAL_TYPES}"
    # Nothing was appended: the next material is still the first.
    assert s.add_material(0, 0) == 0
    for accepted in (1, 11, 13):
        s.add_material(accepted, 0)


TRIANGLE = F([[0.5, 0.5, 1.5], [3.5, 0.5, 1.5], [0.5, 3.5, 1.5]])
ONE = np.array([[0, 1, 2]], I)
TWO_BAND_TABLE = F([0.15, 0.30, 0.06, 0.45, 0.08, 0.42, 0.03, 0.43, 1.55, 0.95, 0.03, 0.01])  # 12 values


def two_band_ground(s):
    """The user's usual start: two bands, a 12-value table, a soil (material
    0, offset 0) under the 4 x 4 cell and a leaf (material 1, offset 2: its
    three blocks end at 8), then built."""
    s.set_num_bands(2)
    s.upload_spectral_params(TWO_BAND_TABLE)
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 2, surface_id="surface.diffuse_transmitter")
    ground = F([[0, 0, 0], [4, 0, 0], [4, 4, 0], [0, 4, 0]])
    s.add_instance_xform(s.add_mesh(ground, UP4, QUAD, 0), IDENTITY)
    s.set_sensor(0, 4, 4, 4.0, 4.0, NADIR)
    s.build()
    return s


def blocks(mesh, material, rows, offset):
    return ValueError, IndexError, (f"material spectrum is outside the spectral parameter buffer: mesh {mesh} uses "
                                    f"material {material}, whose {rows} block(s) of 2 band(s) from offset {offset} "
                                    f"must lie within the 12 spectral parameters")


# (new material or None, the mesh's material, the refusal or None)
MESH_MATERIALS = {
    "leaf": (None, 1, None),
    "transmitter-ending-at-the-table's-end": ((14, 6, "surface.diffuse_transmitter"), 2, None),
    "material-7": (None, 7, (ValueError, "mesh 1 uses material 7, outside the material table of 2 materials")),
    "material--1": (None, -1, (ValueError, "mesh 1 uses material -1, outside the material table of 2 materials")),
    "offset-100": ((0, 100, ""), 2, blocks(1, 2, 1, 100)[1:]),
    "offset--2": ((0, -2, ""), 2, blocks(1, 2, 1, -2)[1:]),
    "transmitter-at-8": ((14, 8, "surface.diffuse_transmitter"), 2, blocks(1, 2, 3, 8)[1:]),
    "water-at-4": ((14, 4, "surface.water"), 2, blocks(1, 2, 5, 4)[1:]),
}


@pytest.mark.parametrize("case", MESH_MATERIALS)
def test_build_refuses_a_mesh_whose_material_lies_outside_the_tables(new_scene, case):
    material, mesh_material, refusal = MESH_MATERIALS[case]
    s = two_band_ground(new_scene())
    revision = s.geometry_build_revision()
    if material is not None:
        s.add_material(material[0], material[1], surface_id=material[2])
    s.add_instance_xform(s.add_mesh(TRIANGLE, np.tile(F([0, 0, 1]), (3, 1)), ONE, mesh_material), IDENTITY)
    if refusal is None:
        s.build()
        assert s.geometry_build_revision() == revision + 1
        return
    with pytest.raises(refusal[0]) as info:
        s.build()
    assert str(info.value) == refusal[1]
    # The refused build built nothing.
    assert s.geometry_build_revision() == revision


def test_build_checks_material_blocks_against_the_table_once_there_is_one(new_scene):
    # A scene may be built before its spectra are given; a later build checks them.
    s = new_scene()
    s.set_num_bands(2)
    s.add_material(14, 8, surface_id="surface.diffuse_transmitter")
    s.add_instance_xform(s.add_mesh(TRIANGLE, np.tile(F([0, 0, 1]), (3, 1)), ONE, 0), IDENTITY)
    s.build()
    s.upload_spectral_params(TWO_BAND_TABLE)
    with pytest.raises(IndexError, match="whose 3 block"):
        s.build()
    # In thermal mode the material reads one block, its emissivity.
    s.set_thermal_mode(True, [9000.0, 11000.0])
    s.build()


# (setter call, message): inputs past physical bounds
THERMAL_SETTERS = {
    "emissivity-1.5": (lambda s: s.set_primitive_emissivities(F([0.9, 1.5])),
                       "primitive emissivities must be in [0, 1]; value 1.500000 at index 1"),
    "emissivity--1": (lambda s: s.set_primitive_emissivities(F([-1.0, 0.9])),
                      "primitive emissivities must be in [0, 1]; value -1.000000 at index 0"),
    "temperature--5": (lambda s: s.set_primitive_temperatures(F([300.0, -5.0])),
                       "primitive temperatures must be finite and >= 0 K; value -5.000000 at index 1"),
    "temperature-inf": (lambda s: s.set_primitive_temperatures(F([np.inf, 300.0])),
                        "primitive temperatures must be finite and >= 0 K; value inf at index 0"),
    "wavelength--1": (lambda s: s.set_thermal_mode(True, [-1.0, 10000.0]),
                      "thermal wavelengths must be positive (nm); value -1.000000 at index 0"),
    "wavelength-0": (lambda s: s.set_thermal_mode(False, [650.0, 0.0]),
                     "thermal wavelengths must be positive (nm); value 0.000000 at index 1"),
}


@pytest.mark.parametrize("case", THERMAL_SETTERS)
def test_thermal_inputs_past_physical_bounds_are_refused(new_scene, case):
    call, message = THERMAL_SETTERS[case]
    s = new_scene()
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_instance_xform(s.add_mesh(F([[0, 0, 0], [4, 0, 0], [4, 4, 0], [0, 4, 0]]), UP4, QUAD, 0), IDENTITY)
    s.build()
    s.set_thermal_mode(True, [9000.0, 11000.0])
    s.set_primitive_temperatures(F([290.0, 300.0]))
    s.set_primitive_emissivities(F([0.95, 0.97]))
    with pytest.raises(ValueError) as info:
        call(s)
    assert str(info.value) == message
    # Nothing changed.
    assert s.thermal_mode() and s.band_wavelengths() == [9000.0, 11000.0]
    np.testing.assert_array_equal(s.get_primitive_temperatures(), F([290.0, 300.0]))
    np.testing.assert_array_equal(s.get_primitive_emissivities(), F([0.95, 0.97]))
    # The bounds themselves are taken: a black body, a white one, 0 K.
    s.set_primitive_emissivities(F([0.0, 1.0]))
    s.set_primitive_temperatures(F([0.0, 300.0]))
