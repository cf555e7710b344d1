// Docstrings of the CUDA module's SceneManager methods (the methods not
// named here have none).
#pragma once

#include <cstring>

namespace vorn::optix {

// Looks up a method's docstring by exact, case-sensitive name in a table of string literals and
// hands back a pointer to the literal, or null when the name is absent. The table is constant and
// local to the function, so lookups change no shared state, and a returned pointer stays valid for
// the life of the program without being freed. A caller has to handle null, the normal answer for
// a method without an entry.
inline const char* scene_method_docstring(const char* method) {
    // As a static local of an inline function, the table is one object however many sources
    // include this header. A new row needs no other edit, because the loop takes its bounds from
    // the array.
    static const struct {
        const char* method;
        const char* doc;
    } kDocs[] = {
        {"set_populate_primitive_soa",
         "Enable per-primitive SoA + per-instance lookup tables for the next build(). Required by EB / SIF / "
         "RRT-based paths."},
        {"is_populate_primitive_soa",
         "Whether the per-primitive SoA will be (or has been) populated on the next build (true if explicitly "
         "enabled or implied by thermal/SIF mode)."},
        {"n_primitives", "Total triangle count across all instances (after build)."},
        {"get_instance_primitive_offsets", "Return the primitive prefix sum for each backend instance."},
        {"get_primitive_areas", "Return per-primitive areas (m\u00b2) as a numpy array."},
        {"get_primitive_normals", "Return world-space per-primitive unit normals."},
        {"get_primitive_mat_ids",
         "Return per-primitive material IDs as a numpy array (materialised on demand from instance + mesh "
         "metadata)."},
        {"set_primitive_temperatures",
         "Upload per-primitive temperatures (K). Length must equal n_primitives(). Closesthit thermal mode reads "
         "these in preference to mat.params[2..4] when set."},
        {"clear_primitive_temperatures",
         "Clear the per-primitive temperature override (kernel reverts to mat.params[2..4])."},
        {"get_primitive_temperatures", "Return host-side per-primitive temperatures (mostly for testing)."},
        {"set_primitive_emissivities",
         "Upload per-primitive longwave emissivities. Length must equal n_primitives(). Used by the EB reverse-RT "
         "kernel for \u03b5 in the Lambertian emission term \u03b5 \u03c3 T\u2074 / \u03c0."},
        {"clear_primitive_emissivities", "Clear the per-primitive emissivity override."},
        {"set_instance_turbid_thermal_state", "Upload conditional TurbidBoundary thermal state by instance."},
        {"set_primitive_sif_spectra",
         "Upload per-primitive SIF emission spectra. spectra: float32[n_sif_bands * n_primitives] SoA "
         "(band-major). After upload, the backward kernel emits SIF from each hit primitive."},
        {"set_primitive_sif_spectra_sided", "Upload face-resolved per-primitive SIF radiance in band-major layout."},
        {"set_primitive_fluorescence_state_sided",
         "Publish APAR, absorption, yield, EEM identity and face-resolved SIF sources as one primitive StateField "
         "assembly."},
        {"clear_primitive_sif_spectra", "Clear the per-primitive SIF emission spectra."},
        {"set_instance_sif_spectra",
         "Upload per-instance TurbidBoundary SIF spectra in band-major layout [n_sif_bands * num_instances]."},
        {"set_sif_only_mode",
         "Enable/disable SIF-only mode. When true the backward kernel returns pure SIF emission and suppresses "
         "optical reflectance (BSDF/NEE/sky)."},
    };
    // The scan stops at the first match, so a second row with the same name would not be reached.
    // Names that share a beginning stay apart, since strcmp compares up to the terminator.
    // `method` must be a non-null, terminated string.
    for (const auto& d : kDocs)
        if (std::strcmp(d.method, method) == 0) return d.doc;
    // Check for null before making a std::string of the result.
    return nullptr;
}

}  // namespace vorn::optix
