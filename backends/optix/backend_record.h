// The CUDA module's backend record: CUDA and OptiX (emulated without a GPU).
#pragma once

#include "backends/optix/scene_method_docs.h"
#include "core/backend_traits.h"

namespace vorn {

inline constexpr BackendTraits kOptixBackend = [] {
    using Error = SceneArgumentRules::Error;
    using Policy = ProcessStatePolicy;
    BackendTraits b{};
    b.identity = BackendIdentity::optix;
    b.word = "optix";
    b.backend_suffix = "_optix";
    b.process_suffix = "_optix";
    b.message_word = "OptiX";
    b.field_program_coverage_count = 128;

    // The CUDA scene refreshes its device StateField tables after every
    // publication and clear, so the bindings follow every change; clears do
    // not count as publications; a scene without primitives has no
    // temperatures to publish; the source fields' band count only sizes them.
    b.process_state = {"OptiX", Policy::Binding::on_publication, Policy::Clears::keep_revision,
                       Policy::EmptyTemperatures::refused, Policy::SourceFieldBands::keep,
                       "set_primitive_sif_spectra_sided: each face must contain n_sif_bands * n_primitives values"};

    // The CUDA scene reads its arguments as the CPU scene does, but reports a
    // batch of transforms of the wrong shape and a temperature or emissivity
    // array of more than one dimension as RuntimeError, refuses a spectral
    // table of other than one dimension, and documents its per-primitive
    // methods.
    b.scene_arguments = kFlatTransformSceneArguments;
    b.scene_arguments.instance_transforms_error = Error::runtime_error;
    b.scene_arguments.one_dimension_error = Error::runtime_error;
    b.scene_arguments.spectral_params_one_dimension = true;
    b.scene_arguments.method_doc = &optix::scene_method_docstring;

    b.static_physiology_convergence = {StaticPhysiologyConvergence::Scope::every_owner,
                                       "OptiX Turbid static physiology did not converge. No fallback was performed."};
    return b;
}();

}  // namespace vorn
