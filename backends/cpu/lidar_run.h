// The CPU LiDAR run: pulses traced through the Embree scene on the worker
// pool, as raw waveforms smoothed with the pulse and searched for returns
// (waveform mode) or as first-hit returns (direct mode).
#pragma once

#include <string>

#include "core/capabilities/lidar_run.h"
#include "core/processes/field_program.h"
#include "core/runtime/worker_pool.h"

namespace vorn::embree {

class EmbreeSceneManager;

// Source identity of the CPU LiDAR transport (64 lowercase hex characters).
const std::string& cpu_lidar_source_identity();

// The LiDAR run's Field-program gate: the compiler's workflow and profile
// unchanged, entry "mesh" or "turbid". Raises the Field-program mismatch.
FieldProgramSelection lidar_field_program(const EmbreeSceneManager& scene);

// One LiDAR run on a built scene, which it only reads. Argument, pulse and
// gate failures are raised before any thread starts and before the summary
// line is printed; a pulse the transport cannot trace (a containing-media
// query that overflows with homogeneous media in the scene) ends the run with
// the result's native_error_flags set. Waveforms and return rows do not
// depend on the thread count: direct-mode rows come in pulse order too.
LidarResult run_lidar_cpu(const EmbreeSceneManager& scene, const LidarPulses& pulses, const LidarSettings& settings,
                          int num_threads, const runtime::ProgressCallback& progress);

}  // namespace vorn::embree
