// What differs between the backends, as one record type. Each backend names
// its own record in backends/<backend>/backend_record.h; shared shells take
// the record as their parameter instead of branching on the backend.
#pragma once

#include <cstdint>

#include "core/physics/constants.h"

namespace vorn {

// Backend identity byte, as published in execution records.
enum class BackendIdentity : std::uint8_t { optix = 0, vulkan = 1, embree = 2 };

// How a scene's per-primitive process state behaves (PrimitiveProcessState).
struct ProcessStatePolicy {
    const char* label;  // names the backend in messages: "Embree", "Vulkan"
    // When the StateField-backed PropertyField entries are made: after every
    // change, or appended when the scene prepares its tables.
    enum class Binding : std::uint8_t { on_publication, at_table_preparation } binding;
    // Whether clearing temperatures or fluorescence raises the revision too.
    enum class Clears : std::uint8_t { keep_revision, raise_revision } clears;
    // Temperatures for a scene without primitives: refused by the publication,
    // or taken as a clear of the temperature StateField.
    enum class EmptyTemperatures : std::uint8_t { refused, clear } empty_temperatures;
    // Whether instance SIF source fields set the shared SIF band count.
    enum class SourceFieldBands : std::uint8_t { keep, set_band_count } source_field_bands;
    // Raised (as ValueError) when a face of face-resolved SIF spectra does not
    // hold bands x n_primitives values.
    const char* sided_sif_length_message;
};

// How a module's scene-content methods read and name their arguments, where
// the modules differ.
struct SceneArgumentRules {
    enum class TransformShape : std::uint8_t {
        flat_12,    // exactly shape (12,)
        any_of_12,  // any shape of 12 values, read in row-major order
    };
    enum class Error : std::uint8_t { value_error, runtime_error };

    // One instance transform (add_instance_xform, update_instance_transform).
    TransformShape instance_transform_shape;
    const char* instance_transform_message;
    // A batch of transforms (add_instances_xform) that is not (N, 12).
    const char* instance_transforms_message;
    Error instance_transforms_error;
    // set_sensor: the field of view from degrees to radians.
    float (*fov_radians)(float degrees);

    // Argument names.
    const char* instance_transform_arg;   // add_instance_xform, update_instance_transform
    const char* instance_transforms_arg;  // add_instances_xform
    const char* instance_id_arg;          // update_instance_transform
    const char* camera_transform_arg;     // set_sensor
    const char* repetitions_arg;          // set_repetitive
    // add_instance: x, y, z required, or each 0 by default.
    bool instance_position_required;
    // set_emitter, update_emitter_direction and upload_spectral_params take
    // keyword arguments (else positional only, unnamed).
    bool emitter_and_spectra_keywords;
    // set_measurement_plane takes `height` as a keyword.
    bool measurement_plane_keyword;
    // Docstring of add_instances_xform, or null.
    const char* instance_transforms_doc;
    // set_primitive_temperatures / set_primitive_emissivities given an array
    // of other than one dimension.
    Error one_dimension_error;
    // upload_spectral_params / update_spectral_params refuse a table of other
    // than one dimension (ValueError "array has incorrect number of
    // dimensions: <n>; expected 1"), else take every element in row-major order.
    bool spectral_params_one_dimension;
    // Docstring of a scene method by name, or null; a null function gives
    // no method a docstring.
    const char* (*method_doc)(const char* method);
};

// The backend's docstring of a scene method, or null for none.
inline const char* scene_method_doc(const SceneArgumentRules& rules, const char* method) {
    return rules.method_doc != nullptr ? rules.method_doc(method) : nullptr;
}

// The scene-argument rules the CPU and CUDA modules share: one transform of
// shape (12,), a batch of shape (N, 12) refused with ValueError, the field of
// view through pi, and the CPU scene's argument names. Their records start
// from these and change only what their module does differently.
inline constexpr SceneArgumentRules kFlatTransformSceneArguments = [] {
    SceneArgumentRules a{};
    a.instance_transform_shape = SceneArgumentRules::TransformShape::flat_12;
    a.instance_transform_message = "xform must have shape (12,)";
    a.instance_transforms_message = "add_instances_xform: expected (N, 12) float32 array";
    a.instance_transforms_error = SceneArgumentRules::Error::value_error;
    a.fov_radians = [](float degrees) { return degrees * physics::kPi / 180.0f; };
    a.instance_transform_arg = "xform";
    a.instance_transforms_arg = "xforms";
    a.instance_id_arg = "id";
    a.camera_transform_arg = "cam_xform";
    a.repetitions_arg = "num_repetitions";
    a.instance_position_required = false;
    a.emitter_and_spectra_keywords = false;
    a.measurement_plane_keyword = true;
    a.instance_transforms_doc = nullptr;
    a.one_dimension_error = SceneArgumentRules::Error::value_error;
    a.spectral_params_one_dimension = false;
    a.method_doc = nullptr;
    return a;
}();

// Which leaf solves of a Turbid static-physiology stage must converge: every
// sample's (the CPU module refuses the stage at any leaf that does not), or
// at least one sample's per owner (the GPU modules refuse an owner none of
// whose samples converged). `message` is the RuntimeError of a refusal.
struct StaticPhysiologyConvergence {
    enum class Scope : std::uint8_t { every_sample, every_owner } scope;
    const char* message;
};

struct BackendTraits {
    BackendIdentity identity;
    const char* word;            // "optix", "vulkan", "embree"
    const char* backend_suffix;  // suffix of backend-specific hooks: "_optix", "_vulkan", "_embree"
    const char* process_suffix;  // suffix of process and simulation functions: "_optix", "_vulkan", "_cpu"
    const char* message_word;    // how messages name the backend: "OptiX", "Vulkan", "Embree"
    // Program count the backend publishes in its native Field-program coverage.
    std::int32_t field_program_coverage_count;
    ProcessStatePolicy process_state;
    SceneArgumentRules scene_arguments;
    StaticPhysiologyConvergence static_physiology_convergence;
};

}  // namespace vorn
