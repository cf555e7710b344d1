// The backward (camera) optical run of _engine_cuda: the body of
// Simulator.simulate. It picks the ray-generation variant from the scene,
// passes the Field-program gate, sizes the per-path buffers, launches the
// variant's pipeline over row tiles in passes of at most 16 samples per
// pixel and downloads the image and the requested diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "backends/optix/programs/simulator.h"
#include "core/capabilities/optical_result.h"

namespace vorn {

class SceneManager;
struct FieldProgramRequirements;

// What the variant choice reads of a scene and its compiler requirements.
struct BackwardSceneFacts {
    bool turbid = false;          // at least one optical turbid medium
    bool homogeneous = false;     // one of them homogeneous
    bool textured = false;        // at least one texture record
    bool state_fields = false;    // at least one process StateField record
    std::uint8_t radiance_mode = 0;
    std::uint8_t profile = 0;     // the compiler's: 0 constant, 1 sampled, 2 reconstructed, 3 state
    std::int32_t bands = 0;
    bool all_diffuse = false;
};

struct BackwardVariantChoice {
    BackwardVariant variant = BackwardVariant::plain;
    bool fixed_spectrum = false;
    std::uint8_t artifact_profile = 0;  // announced to the Field-program gate
    std::int32_t program_count = 0;     // likewise: the bands the program holds
};

BackwardVariantChoice choose_backward_variant(const BackwardSceneFacts& facts);

// Rows per tile, paths per launch and tiles per pass of an image. The
// dynamic-spectrum family holds `state_bytes` per path and band (12; 24
// through media, whose path also keeps a scratch value per band).
struct BackwardWorkShape {
    std::int32_t rows_per_tile = 0;
    std::int32_t paths_per_launch = 0;
    std::int32_t tiles = 0;
};
BackwardWorkShape size_backward_work(std::int32_t width, std::int32_t height, std::int32_t bands, bool fixed_spectrum,
                                     std::uint32_t state_bytes = 12);

// A zeroed float64 sum array of `values` values that the device programs
// add to, or none for 0 values.
optix::DeviceBuffer zeroed_doubles(std::size_t values, const char* alloc_label, const char* zero_label);

// The Field-program gate of a run whose raygen module is `raygen_module`:
// the identity of its source with the shared hit and miss programs, and the
// coverage it announces (entry "turbid" or "mesh", artifact profile, band
// count), checked against the compiler requirements. Fills the record's four
// Field-program texts.
void pass_field_program_gate(const Simulator& simulator, const FieldProgramRequirements& compiler,
                             const char* raygen_module, bool turbid, std::uint8_t profile, std::int32_t count,
                             ExecutionRecord& record);

using BackwardProgress = std::function<void(std::int64_t, std::int64_t, float)>;

// One image of `spp` samples per pixel of a built scene. Non-zero transport
// flags come back in the result (with empty vectors), not as a failure.
OpticalBackwardResult run_backward_optical(Simulator& simulator, SceneManager& scene, std::int32_t spp,
                                           std::int32_t max_depth, const BackwardProgress& progress,
                                           const OpticalOutputSelection& outputs);

}  // namespace vorn
