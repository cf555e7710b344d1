// The CUDA module's backend record: CUDA and OptiX (emulated without a GPU).
#pragma once

#include "backends/cpu/backend_record.h"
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

    // The CUDA scene is not built yet; its process state follows the Vulkan one.
    b.process_state = {"OptiX", Policy::Binding::at_table_preparation, Policy::Clears::raise_revision,
                       Policy::EmptyTemperatures::clear, Policy::SourceFieldBands::set_band_count};

    // The CUDA scene reads its arguments as the CPU scene does, but reports a
    // batch of transforms of the wrong shape as RuntimeError.
    b.scene_arguments = kEmbreeBackend.scene_arguments;
    b.scene_arguments.instance_transforms_error = Error::runtime_error;
    b.scene_arguments.instance_transforms_doc = nullptr;
    return b;
}();

}  // namespace vorn
