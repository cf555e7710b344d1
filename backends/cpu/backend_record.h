// The CPU module's backend record: Embree, threads, OpenMP.
#pragma once

#include "core/backend_traits.h"
#include "core/physics/constants.h"

namespace vorn {

inline constexpr BackendTraits kEmbreeBackend = [] {
    using Shape = SceneArgumentRules::TransformShape;
    using Error = SceneArgumentRules::Error;
    using Policy = ProcessStatePolicy;
    BackendTraits b{};
    b.identity = BackendIdentity::embree;
    b.word = "embree";
    b.backend_suffix = "_embree";
    b.process_suffix = "_cpu";
    b.message_word = "Embree";
    b.field_program_coverage_count = 2500;

    // Bindings follow every change (the queries read them at once); clears
    // keep the revision; an empty scene's temperatures are refused.
    b.process_state = {"Embree", Policy::Binding::on_publication, Policy::Clears::keep_revision,
                       Policy::EmptyTemperatures::refused, Policy::SourceFieldBands::keep,
                       "Embree sided primitive SIF spectra must each equal bands * n_primitives()"};

    SceneArgumentRules& a = b.scene_arguments;
    a.instance_transform_shape = Shape::flat_12;
    a.instance_transform_message = "xform must have shape (12,)";
    a.instance_transforms_message = "add_instances_xform: expected (N, 12) float32 array";
    a.instance_transforms_error = Error::value_error;
    a.fov_radians = [](float degrees) { return degrees * physics::kPi / 180.0f; };
    a.instance_transform_arg = "xform";
    a.instance_transforms_arg = "xforms";
    a.instance_id_arg = "id";
    a.camera_transform_arg = "cam_xform";
    a.repetitions_arg = "num_repetitions";
    a.instance_position_required = false;
    a.emitter_and_spectra_keywords = false;
    a.measurement_plane_keyword = true;
    a.instance_transforms_doc =
        "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the "
        "FIRST added instance.";
    return b;
}();

}  // namespace vorn
