"""EmbreeSceneManager per-primitive and per-instance state, settings, and the
argument errors of the class."""
import numpy as np
import pytest

import _engine_cpu as cpu

NO_NORMALS = np.zeros((0, 3), np.float32)
F = np.float32


def mesh(n):
    verts = np.array([[k, 0, 0] for k in range(n + 2)], np.float32) + np.array([0, 0, 0], np.float32)
    verts[1::2, 1] = 1.0
    tris = np.array([[k, k + 1, k + 2] for k in range(n)], np.int32)
    return verts, NO_NORMALS, tris


@pytest.fixture
def five():
    """Instances of a 2-triangle and a 3-triangle mesh: 5 primitives, 2 instances."""
    s = cpu.EmbreeSceneManager()
    s.add_instance(s.add_mesh(*mesh(2)))
    s.add_instance(s.add_mesh(*mesh(3)))
    return s


def test_primitive_arrays_round_trip_as_copies(five):
    temps = np.array([290, 291, 292, 293, 294], F)
    five.set_primitive_temperatures(temps)
    got = five.get_primitive_temperatures()
    np.testing.assert_array_equal(got, temps)
    got[0] = 0
    temps[1] = 0
    np.testing.assert_array_equal(five.get_primitive_temperatures(), [290, 291, 292, 293, 294])
    five.set_primitive_emissivities(np.full(5, 0.97, F))
    np.testing.assert_array_equal(five.get_primitive_emissivities(), np.full(5, 0.97, F))
    five.clear_primitive_temperatures()
    assert five.get_primitive_temperatures().size == 0
    # Neither needs nor changes a build.
    assert not five.is_built() and five.geometry_build_revision() == 0


@pytest.mark.parametrize("call, message", [
    (lambda s: s.set_primitive_temperatures(np.zeros(4, F)),
     "Embree primitive temperature count must equal n_primitives()"),
    (lambda s: s.set_primitive_temperatures(np.zeros((5, 1), F)), "temperatures must be 1D"),
    (lambda s: s.set_primitive_emissivities(np.zeros(6, F)),
     "Embree primitive emissivity count must equal n_primitives()"),
    (lambda s: s.set_primitive_emissivities(np.zeros((1, 5), F)), "emissivities must be 1D"),
    (lambda s: s.set_primitive_sif_spectra(np.zeros(15, F), 0), "Embree SIF band count must be positive"),
    (lambda s: s.set_primitive_sif_spectra(np.zeros(14, F), 3),
     "Embree sided primitive SIF spectra must each equal bands * n_primitives()"),
    (lambda s: s.set_primitive_sif_spectra_sided(np.zeros(15, F), np.zeros(10, F), 3),
     "Embree sided primitive SIF spectra must each equal bands * n_primitives()"),
    (lambda s: s.set_instance_turbid_thermal_state(np.zeros(2, F), np.zeros(2, F), np.zeros(1, F), np.zeros(2, F)),
     "Embree instance turbid thermal state: every array length must equal num_instances()"),
    (lambda s: s.set_instance_sif_spectra(np.zeros(6, F), -1), "Embree instance SIF band count must be positive"),
    (lambda s: s.set_instance_sif_spectra(np.zeros(5, F), 3),
     "Embree instance SIF spectrum size must equal bands * num_instances()"),
])
def test_state_setters_refuse_wrong_sizes_and_keep_the_old_state(five, call, message):
    five.set_primitive_temperatures(np.arange(5, dtype=F))
    five.set_primitive_emissivities(np.ones(5, F))
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)").replace("*", r"\*")):
        call(five)
    np.testing.assert_array_equal(five.get_primitive_temperatures(), np.arange(5, dtype=F))
    np.testing.assert_array_equal(five.get_primitive_emissivities(), np.ones(5, F))


def sif_fields(m, bands, stride, theta, phi, grid):
    return dict(spatial_spectra=np.zeros(bands * stride * m, F),
                orientation_spectra=np.zeros(theta * phi * bands * m, F),
                joint_spectra=np.zeros(theta * phi * bands * stride * m, F),
                direct_joint_spectra=np.zeros(theta * phi * bands * stride * m, F),
                bounds_min=np.zeros(3 * m, F), bounds_max=np.ones(3 * m, F),
                grid_dims=np.array(grid * m, np.int32), n_sif_bands=bands, spatial_cell_stride=stride,
                orientation_theta_bins=theta, orientation_phi_bins=phi)


@pytest.mark.parametrize("change, message", [
    ({"spatial_cell_stride": 7}, "invalid instance grid"),
    ({"grid_dims": np.array([2, 2, 0] * 2, np.int32)}, "invalid instance grid"),
    ({"orientation_phi_bins": 0}, "dimensions must be positive"),
    ({"bounds_max": np.ones(5, F)}, "array length mismatch"),
])
def test_instance_sif_source_field_checks(five, change, message):
    five.set_instance_sif_source_fields(**sif_fields(2, 3, 8, 2, 4, [2, 2, 2]))  # a 2x2x2 grid fits stride 8
    args = sif_fields(2, 3, 8, 2, 4, [2, 2, 2])
    args.update(change)
    if "spatial_cell_stride" in change:
        args = sif_fields(2, 3, 7, 2, 4, [2, 2, 2])
    with pytest.raises(ValueError, match="^Embree instance SIF source fields: " + message + "$"):
        five.set_instance_sif_source_fields(**args)


def test_instance_state_accepts_matching_sizes(five):
    five.set_instance_turbid_thermal_state(*(np.full(2, v, F) for v in (300, 290, 0.5, 0.98)))
    five.set_instance_sif_spectra(np.zeros(6, F), 3)
    five.set_primitive_sif_spectra(np.zeros(15, F), 3)
    five.set_primitive_sif_spectra_sided(np.zeros(15, F), np.ones(15, F), 3)
    for clear in ("clear_instance_turbid_thermal_state", "clear_instance_sif_spectra",
                  "clear_instance_sif_source_fields", "clear_primitive_sif_spectra"):
        getattr(five, clear)()


def test_settings_and_modes():
    s = cpu.EmbreeSceneManager()
    s.set_repetitive(3, 10.0, 20.0)
    assert s.repetitive_config() == (3, 10.0, 20.0)
    s.set_thermal_mode(True, [8.0, 10.5])
    assert s.thermal_mode() and s.band_wavelengths() == [8.0, 10.5]
    s.band_wavelengths().append(1.0)
    assert s.band_wavelengths() == [8.0, 10.5]
    s.clear_for_reuse()
    assert not s.thermal_mode() and s.band_wavelengths() == []
    assert s.repetitive_config() == (3, 10.0, 20.0)


V = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], F)
T = np.array([[0, 1, 2]], np.int32)
X = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], F)


def one_mesh():
    s = cpu.EmbreeSceneManager()
    s.add_mesh(V, NO_NORMALS, T)
    return s


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.add_mesh(V[:, :2], NO_NORMALS, T), ValueError, r"vertices, normals, and indices must have shape \(N, 3\)"),
    (lambda s: s.add_mesh(V, NO_NORMALS, T[:, :2]), ValueError, r"vertices, normals, and indices must have shape \(N, 3\)"),
    (lambda s: s.add_mesh(V, NO_NORMALS, T, texcoords=np.zeros((2, 2), F)), ValueError,
     r"texcoords must have shape \(N, 2\) matching vertices"),
    (lambda s: s.add_mesh(V, V[:2], T), ValueError, "mesh normals must be empty or have one entry per vertex"),
    (lambda s: s.add_mesh(V, NO_NORMALS, np.array([[0, 1, 3]], np.int32)), ValueError,
     "mesh triangle 0 references a vertex outside the vertex buffer"),
    (lambda s: s.add_instance(1), IndexError, r"instance mesh id 1 is outside \[0, 1\)"),
    (lambda s: s.add_instance_xform(-1, X), IndexError, r"instance mesh id -1 is outside \[0, 1\)"),
    (lambda s: s.add_instance_xform(0, X[:11]), ValueError, r"xform must have shape \(12,\)"),
    (lambda s: s.add_instances_xform(0, X), ValueError, r"add_instances_xform: expected \(N, 12\) float32 array"),
    (lambda s: s.update_instance_transform(0, X), RuntimeError, "update_instance_transform: id out of range"),
    (lambda s: s.optical_turbid_medium(0), IndexError, "invalid vector subscript"),
    (lambda s: s.conditional_hotspot_transmittance(0, 1.0, 1.0, 1.0, np.zeros(2, F), np.zeros(3, F)),
     ValueError, "source and observation directions need 3 values"),
    (lambda s: s.sample_combined_free_path(np.zeros((1, 1), np.int32), np.zeros(3, F), 0.5, 0.5), ValueError,
     "active medium ids must be one-dimensional"),
    (lambda s: s.sample_combined_free_path(np.zeros(9, np.int32), np.zeros(3, F), 0.5, 0.5), ValueError,
     "At most 8 overlapping active turbid media are supported."),
    (lambda s: s.sample_combined_free_path(np.zeros(1, np.int32), np.zeros(2, F), 0.5, 0.5), ValueError,
     "direction must contain three values"),
    (lambda s: s.sample_combined_free_path(np.zeros(1, np.int32), np.zeros(3, F), 0.5, 0.5), ValueError,
     "active medium ids contains an invalid id"),
    (lambda s: cpu.EmbreeSceneManager(1), TypeError, None),
    (lambda s: s.add_instance("a"), TypeError, None),
])
def test_argument_errors_change_nothing(call, error, message):
    s = one_mesh()
    with pytest.raises(error, match=None if message is None else "^" + message + "$"):
        call(s)
    assert (s.total_triangles(), s.num_instances()) == (1, 0)


def test_defaults_of_the_class():
    s = one_mesh()
    assert s.add_instance(0) == 0
    g = s.primitive_geometry()
    np.testing.assert_array_equal(g["vertices"][0], V)
    assert s.add_instances_xform(5, np.zeros((0, 12), F)) == 1   # no rows: nothing checked
    assert s.add_instances_xform(0, np.tile(X, (3, 1))) == 1 and s.num_instances() == 4
    assert s.sample_combined_free_path(np.zeros(0, np.int32), np.zeros(3, F), 0.5, 0.5) == {
        "distance": pytest.approx(3.4028235e38), "sigma_total": 0.0, "selected_slot": -1, "medium_id": -1}


def test_sensor_defaults_and_report():
    s = cpu.EmbreeSceneManager()
    cam = np.arange(16, dtype=F)
    s.set_sensor(1, 64, 32, 2.0, 1.0, cam)
    c = s.sensor_config()
    assert list(c) == ["type", "width", "height", "ortho_width", "ortho_height", "fov", "projection_type",
                       "camera_to_world"]
    assert (c["type"], c["width"], c["height"], c["ortho_width"], c["ortho_height"]) == (1, 64, 32, 2.0, 1.0)
    assert c["fov"] == pytest.approx(np.radians(60.0), rel=1e-6) and c["projection_type"] == 0
    assert c["camera_to_world"].dtype == np.float32 and c["camera_to_world"].tolist() == list(range(16))
    # Fewer than 16 transform values leave the rest zero.
    s.set_sensor(4, 8, 8, 0.0, 0.0, np.ones(12, F), 90.0, 2)
    c = s.sensor_config()
    assert c["camera_to_world"].tolist() == [1.0] * 12 + [0.0] * 4 and c["projection_type"] == 2
