"""The CUDA scene's per-primitive and per-instance state methods as Python
sees them: the documented registration order of the SceneManager methods,
their docstrings, the one-dimension checks and what a refused call leaves."""
import numpy as np
import pytest

cu = pytest.importorskip("_engine_cuda")

from optix_platform import fresh_platform  # noqa: F401 (autouse)

# The order in which the module registers the SceneManager methods.
ORDER = [
    "__init__", "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform",
    "update_instance_transform", "refit_ias", "refit_instances", "set_num_bands",
    "set_field_program_requirements", "clear_for_reuse", "build_reuse_gas", "build_reuse_geometry",
    "has_gpu_meshes", "has_meshes", "add_material", "add_texture2d", "add_rgb_texture2d",
    "bind_material_texture", "upload_spectral_params", "update_spectral_params",
    "set_optical_turbid_media", "set_homogeneous_medium", "num_optical_turbid_media",
    "material_medium_ids", "optical_turbid_medium", "sample_combined_free_path",
    "conditional_hotspot_transmittance", "geometry_build_revision", "set_emitter",
    "update_emitter_direction", "set_sensor", "set_sky", "set_directional_sky", "set_hw_sky",
    "set_repetitive", "build", "is_built", "total_triangles", "num_instances", "max_height",
    "min_height", "aabb", "set_measurement_plane", "set_thermal_mode", "thermal_mode",
    "band_wavelengths", "num_emitters", "set_populate_primitive_soa", "is_populate_primitive_soa",
    "n_primitives", "get_instance_primitive_offsets", "get_primitive_areas", "get_primitive_normals",
    "get_primitive_mat_ids", "set_primitive_temperatures", "clear_primitive_temperatures",
    "get_primitive_temperatures", "set_primitive_emissivities", "clear_primitive_emissivities",
    "set_instance_turbid_thermal_state", "clear_instance_turbid_thermal_state",
    "set_primitive_sif_spectra", "set_primitive_sif_spectra_sided",
    "set_primitive_fluorescence_state_sided", "clear_primitive_sif_spectra",
    "set_instance_sif_spectra", "clear_instance_sif_spectra", "set_instance_sif_source_fields",
    "clear_instance_sif_source_fields", "instance_triangle_counts", "set_sif_only_mode",
]

DOCS = {
    "set_populate_primitive_soa": "Enable per-primitive SoA + per-instance lookup tables for the next build(). "
                                  "Required by EB / SIF / RRT-based paths.",
    "n_primitives": "Total triangle count across all instances (after build).",
    "get_primitive_areas": "Return per-primitive areas (m\u00b2) as a numpy array.",
    "set_primitive_temperatures": "Upload per-primitive temperatures (K). Length must equal n_primitives(). "
                                  "Closesthit thermal mode reads these in preference to mat.params[2..4] when set.",
    "set_primitive_emissivities": "Upload per-primitive longwave emissivities. Length must equal n_primitives(). "
                                  "Used by the EB reverse-RT kernel for \u03b5 in the Lambertian emission term "
                                  "\u03b5 \u03c3 T\u2074 / \u03c0.",
    "clear_primitive_emissivities": "Clear the per-primitive emissivity override.",
    "set_instance_sif_spectra": "Upload per-instance TurbidBoundary SIF spectra in band-major layout "
                                "[n_sif_bands * num_instances].",
    "set_sif_only_mode": "Enable/disable SIF-only mode. When true the backward kernel returns pure SIF emission "
                         "and suppresses optical reflectance (BSDF/NEE/sky).",
}

QUAD_V = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
QUAD_T = np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def test_methods_are_registered_in_the_documented_order():
    own = list(vars(cu.SceneManager))
    assert [name for name in own if name in ORDER] == ORDER
    # Methods beyond the documented ones (shared queries, debug hooks) come after them.
    last = own.index(ORDER[-1])
    assert "_debug_trace_closest" in own[last:]
    module = list(vars(cu))
    assert (module.index("HAS_VULKAN") < module.index("HAS_OPTIX") < module.index("OptiXContext")
            < module.index("SceneManager") < module.index("Simulator") < module.index("HAS_EMBREE"))


def summary(method):
    """The first paragraph after pybind11's signature line."""
    return getattr(cu.SceneManager, method).__doc__.split("\n\n")[1].strip()


@pytest.mark.parametrize("method, text", sorted(DOCS.items()))
def test_documented_methods_carry_their_docstrings(method, text):
    # The module's own words lead; the shared Parameters/Returns text follows.
    assert summary(method) == text


def test_other_methods_carry_the_shared_docstrings():
    for method, words in [("band_wavelengths", "Band wavelengths given to ``set_thermal_mode``."),
                          ("clear_instance_sif_spectra", "Remove the per-instance SIF spectra.")]:
        assert summary(method) == words
    assert "Parameters\n----------\nspatial_spectra" in cu.SceneManager.set_instance_sif_source_fields.__doc__


def thermal_scene():
    scene = cu.SceneManager(cu.OptiXContext())
    scene.add_material(0, 0, [])
    mesh = scene.add_mesh(QUAD_V, np.zeros((0, 3), np.float32), QUAD_T)
    scene.add_instance_xform(mesh, np.eye(3, 4, dtype=np.float32).reshape(12))
    scene.set_thermal_mode(True, [10.0])
    scene.build()
    return scene


def test_temperatures_and_emissivities_must_be_one_dimensional():
    scene = thermal_scene()
    scene.set_primitive_temperatures(np.array([300.0, 301.0]))
    scene.set_primitive_emissivities([0.9, 0.95])
    cases = [
        (scene.set_primitive_temperatures, np.full((1, 2), 290.0), "temperatures must be 1D"),
        (scene.set_primitive_temperatures, np.float32(290.0), "temperatures must be 1D"),
        (scene.set_primitive_emissivities, np.full((2, 1), 0.5), "emissivities must be 1D"),
    ]
    for method, values, message in cases:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            method(values)
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), [300.0, 301.0])
    np.testing.assert_array_equal(scene.get_primitive_emissivities(), np.float32([0.9, 0.95]))
    # The spectra are flattened in row-major order whatever their shape.
    scene.set_primitive_sif_spectra(np.ones((2, 2), np.float32), 2)


def test_temperatures_follow_each_upload_and_clear():
    scene = thermal_scene()
    for values in ([300.0, 301.0], [250.5, 260.25], np.array([280.0, 281.0])[::-1]):
        scene.set_primitive_temperatures(values)
        np.testing.assert_array_equal(scene.get_primitive_temperatures(), np.float32(values))
    scene.clear_primitive_temperatures()
    assert scene.get_primitive_temperatures().size == 0
    # A wrong length is a bad argument, as in the other modules.
    with pytest.raises(ValueError, match=r"^set_primitive_temperatures: array length 3 does not match "
                                           r"n_primitives\(\) = 2$"):
        scene.set_primitive_temperatures([1.0, 2.0, 3.0])


def test_thermal_wavelengths_are_taken_from_a_list_only():
    scene = cu.SceneManager(cu.OptiXContext())
    scene.set_thermal_mode(True, [550, 650])
    assert scene.band_wavelengths() == [550.0, 650.0]
    for refused in ((10.5,), np.array([10.5], np.float32)):
        with pytest.raises(TypeError):
            scene.set_thermal_mode(False, refused)
    with pytest.raises(RuntimeError):
        scene.set_thermal_mode(False, [10.5, "warm"])
    assert scene.thermal_mode() and scene.band_wavelengths() == [550.0, 650.0]


def test_returned_arrays_are_copies():
    scene = thermal_scene()
    scene.set_populate_primitive_soa(True)
    scene.build()
    scene.set_primitive_temperatures([300.0, 301.0])
    for getter in ("get_primitive_temperatures", "get_primitive_areas", "get_primitive_normals",
                   "get_instance_primitive_offsets", "get_primitive_mat_ids"):
        first = getattr(scene, getter)()
        assert first.flags.writeable
        kept = first.copy()
        first[...] = 7
        np.testing.assert_array_equal(getattr(scene, getter)(), kept)
