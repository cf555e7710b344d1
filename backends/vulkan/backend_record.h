// The Vulkan module's backend record: Vulkan 1.2 ray queries.
#pragma once

#include "core/backend_traits.h"

namespace vorn {

inline constexpr BackendTraits kVulkanBackend = [] {
    using Shape = SceneArgumentRules::TransformShape;
    using Error = SceneArgumentRules::Error;
    using Policy = ProcessStatePolicy;
    BackendTraits b{};
    b.identity = BackendIdentity::vulkan;
    b.word = "vulkan";
    b.backend_suffix = "_vulkan";
    b.process_suffix = "_vulkan";
    b.message_word = "Vulkan";
    b.field_program_coverage_count = 128;

    // Bindings are appended when the scene prepares its tables; every change,
    // clears included, raises the revision; a scene without primitives takes
    // an empty temperature array as a clear.
    b.process_state = {"Vulkan", Policy::Binding::at_table_preparation, Policy::Clears::raise_revision,
                       Policy::EmptyTemperatures::clear, Policy::SourceFieldBands::set_band_count,
                       "Vulkan sided primitive SIF spectra must each equal bands * n_primitives()"};

    SceneArgumentRules& a = b.scene_arguments;
    a.instance_transform_shape = Shape::any_of_12;
    a.instance_transform_message = "transform must contain 12 floats";
    a.instance_transforms_message = "transforms must have shape (N, 12)";
    a.instance_transforms_error = Error::value_error;
    a.fov_radians = [](float degrees) { return degrees * 0.017453292f; };
    a.instance_transform_arg = "transform";
    a.instance_transforms_arg = "transforms";
    a.instance_id_arg = "instance_id";
    a.camera_transform_arg = "camera_transform";
    a.repetitions_arg = "count";
    a.instance_position_required = true;
    a.emitter_and_spectra_keywords = true;
    a.measurement_plane_keyword = false;
    a.spectral_params_one_dimension = false;
    a.instance_transforms_doc = nullptr;

    b.static_physiology_convergence = {StaticPhysiologyConvergence::Scope::every_owner,
                                       "Vulkan Turbid static physiology did not converge. No fallback was performed."};
    return b;
}();

}  // namespace vorn
