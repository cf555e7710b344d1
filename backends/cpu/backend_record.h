// The CPU module's backend record: Embree, threads, OpenMP.
#pragma once

#include "core/backend_traits.h"

namespace vorn {

inline constexpr BackendTraits kEmbreeBackend = [] {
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

    b.scene_arguments = kFlatTransformSceneArguments;
    b.scene_arguments.instance_transforms_doc =
        "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the "
        "FIRST added instance.";

    b.static_physiology_convergence = {StaticPhysiologyConvergence::Scope::every_sample,
                                       "Turbid static physiology did not converge. No fallback was performed."};
    return b;
}();

}  // namespace vorn
