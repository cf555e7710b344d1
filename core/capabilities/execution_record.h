// What every workflow result carries to say which backend, workflow and
// executor produced it; published to Python as the "_execution" dict.
#pragma once

#include <cstdint>
#include <string>

#include "core/backend_traits.h"

namespace vorn {

// No workflow has the value 11.
enum class WorkflowIdentity : std::uint8_t {
    optical_backward = 0,
    optical_forward = 1,
    optical_flux = 2,
    optical_brf = 3,
    radiation_field_process = 4,
    physiology_solver = 5,
    photosynthesis_process_static = 6,
    absorbed_par_extraction = 7,
    photosynthesis_process_dynamic = 8,
    photosynthesis_process = 9,
    energy_balance_process = 10,
    sif_process_finalization = 12,
    sif_source_assembly = 13,
    lidar_point_cloud = 14,
    lidar_waveform = 15,
    passive_microwave = 16,
    active_microwave = 17,
    four_component_classification = 18,
};

struct ExecutionRecord {
    // backend and workflow are left to the producer, which always sets them.
    std::uint8_t backend;
    std::uint8_t workflow;
    std::string executor;
    bool native = false;
    std::string field_program_profile;  // empty: no Field program was involved
    std::string field_program_key;
    std::string field_program_requirements;
    std::string field_program_source_sha256;
    double pipeline_create_jit_seconds = -1.0;  // negative: not measured
    double dispatch_seconds = -1.0;

    ExecutionRecord() = default;
    ExecutionRecord(BackendIdentity b, WorkflowIdentity w, std::string executor_id, bool is_native)
        : backend(static_cast<std::uint8_t>(b)),
          workflow(static_cast<std::uint8_t>(w)),
          executor(std::move(executor_id)),
          native(is_native) {}
};

// Names of the identities; values without a name throw std::runtime_error
// ("unknown native backend identity", "unknown native workflow identity").
const char* backend_identity_name(std::uint8_t backend);
const char* workflow_identity_name(std::uint8_t workflow);

}  // namespace vorn
