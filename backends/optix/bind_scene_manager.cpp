// Python class SceneManager: constructor, the shared scene-content, media and
// thermal-state methods of every scene class, per-primitive switches and
// queries, and the closest-hit debug query.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "backends/optix/backend_record.h"
#include "backends/optix/module_body.h"
#include "backends/optix/scene/debug_trace.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/binding/interrupts.h"
#include "core/binding/media_binding.h"
#include "core/binding/method_order.h"
#include "core/binding/receiver.h"
#include "core/binding/scene_args.h"
#include "core/binding/scene_change.h"
#include "core/binding/scene_content_binding.h"
#include "core/binding/scene_docs.h"
#include "core/binding/thermal_state_binding.h"
#include "core/binding/trace_result.h"

namespace py = pybind11;

namespace vorn::optix {

namespace {

const std::vector<std::string> kSceneManagerMethodOrder = {
    // scene content
    "__init__", "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform", "update_instance_transform",
    "refit_ias", "refit_instances", "set_num_bands", "set_field_program_requirements", "clear_for_reuse",
    "build_reuse_gas", "build_reuse_geometry", "has_gpu_meshes", "has_meshes", "add_material", "add_texture2d",
    "add_rgb_texture2d", "bind_material_texture", "upload_spectral_params", "update_spectral_params",
    // optical media
    "set_optical_turbid_media", "set_homogeneous_medium", "num_optical_turbid_media", "material_medium_ids",
    "optical_turbid_medium", "sample_combined_free_path", "conditional_hotspot_transmittance",
    // scene content again
    "geometry_build_revision", "set_emitter", "update_emitter_direction", "set_sensor", "set_sky",
    "set_directional_sky", "set_hw_sky", "set_repetitive", "build", "is_built", "total_triangles", "num_instances",
    "max_height", "min_height",
    // per-primitive and per-instance state
    "aabb", "set_measurement_plane", "set_thermal_mode", "thermal_mode", "band_wavelengths", "num_emitters",
    "set_populate_primitive_soa", "is_populate_primitive_soa", "n_primitives", "get_instance_primitive_offsets",
    "get_primitive_areas", "get_primitive_normals", "get_primitive_mat_ids", "set_primitive_temperatures",
    "clear_primitive_temperatures", "get_primitive_temperatures", "set_primitive_emissivities",
    "clear_primitive_emissivities", "set_instance_turbid_thermal_state", "clear_instance_turbid_thermal_state",
    "set_primitive_sif_spectra", "set_primitive_sif_spectra_sided", "set_primitive_fluorescence_state_sided",
    "clear_primitive_sif_spectra", "set_instance_sif_spectra", "clear_instance_sif_spectra",
    "set_instance_sif_source_fields", "clear_instance_sif_source_fields", "instance_triangle_counts",
    "set_sif_only_mode"};

py::dict debug_trace(const SceneManager& scene, const binding::CArray<float>& origins,
                     const binding::CArray<float>& directions, float t_min, float t_max) {
    const binding::RayRows rays = binding::read_ray_rows(origins, directions, t_min, t_max);
    binding::TraceColumns columns(rays.count);
    const std::string directory = module_program_directory();
    binding::for_each_chunk(rays.count, [&](std::size_t first, std::size_t count) {
        debug_trace_closest(scene, directory, rays.part(first, count), columns.rows().from(first));
    });
    return columns.to_dict();
}

}  // namespace

// In an install "vorn/programs/" beside the module (the project's data stays
// in its own package directory, where no other distribution's files meet
// it), else "programs/" beside it, where the build tree has it.
std::string module_program_directory() {
    namespace fs = std::filesystem;
    const fs::path module_directory =
        fs::path(py::module_::import("_engine_cuda").attr("__file__").cast<std::string>()).parent_path();
    const fs::path installed = module_directory / "vorn" / "programs";
    std::error_code unreadable;
    return ((fs::is_directory(installed, unreadable) ? installed : module_directory / "programs") / "").string();
}

void bind_scene_manager(py::module_& m) {
    using S = SceneManager;
    py::class_<S> cls(m, "SceneManager");
    // The context is taken positionally; the scene keeps it alive.
    cls.def(py::init<OptiXContext&>(), py::keep_alive<1, 2>(), R"doc(Create an empty scene on a CUDA context.

Parameters
----------
context : OptiXContext
    The device context; the scene keeps it alive.)doc",
            py::arg("context"), py::pos_only());
    binding::def_scene_content_methods(cls, kOptixBackend);
    binding::def_media_methods(cls);
    binding::def_thermal_state_methods(cls);
    cls.def("num_emitters", binding::by_reference(&S::num_emitters), binding::scene_doc("num_emitters"));
    cls.def("clear_primitive_emissivities", binding::changing(+[](S& s) { s.clear_primitive_emissivities(); }),
            binding::scene_doc(kOptixBackend.scene_arguments, "clear_primitive_emissivities"));
    // A debug query: the CUDA scene has no closest-hit method of its own; this
    // one runs the debug program so that its hits can be set beside the other
    // modules' trace_closest.
    cls.def("_debug_trace_closest", &debug_trace, "Closest hits through the debug program; for tests.",
            py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f,
            py::arg("t_max") = 1e30f);
    // The module's documented registration order; methods beyond it (shared
    // queries, debug methods) follow in their own order.
    binding::order_class_attributes(cls, kSceneManagerMethodOrder);
}

}  // namespace vorn::optix
