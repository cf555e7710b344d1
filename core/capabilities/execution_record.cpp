/*
 * Turns the numeric backend and workflow codes of an execution record into their text names,
 * throwing for a code that has none.
 */
#include "core/capabilities/execution_record.h"

#include <stdexcept>

namespace vorn {

const char* backend_identity_name(std::uint8_t backend) {
    switch (backend) {
        case 0: return "optix";
        case 1: return "vulkan";
        case 2: return "embree";
        default: throw std::runtime_error("unknown native backend identity");
    }
}

const char* workflow_identity_name(std::uint8_t workflow) {
    // Indexed by the WorkflowIdentity value, so the order must follow that enum. The null entry
    // holds the place of the unused 11 and keeps sif_process_finalization at 12; the bounds test
    // must come before the lookup.
    static const char* const kNames[] = {
        "optical_backward", "optical_forward", "optical_flux", "optical_brf",
        "radiation_field_process", "physiology_solver", "photosynthesis_process_static",
        "absorbed_par_extraction", "photosynthesis_process_dynamic", "photosynthesis_process",
        "energy_balance_process", nullptr, "sif_process_finalization", "sif_source_assembly",
        "lidar_point_cloud", "lidar_waveform", "passive_microwave", "active_microwave",
        "four_component_classification",
    };
    if (workflow >= sizeof(kNames) / sizeof(kNames[0]) || kNames[workflow] == nullptr) {
        throw std::runtime_error("unknown native workflow identity");
    }
    return kNames[workflow];
}

}  // namespace vorn
