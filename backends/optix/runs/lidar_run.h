// The LiDAR run of _engine_cuda, the body of Simulator.simulate_lidar: the
// pulses traced on the device (programs "time_resolved_active" and its
// constant variant, one launch index per pulse), then in waveform mode the
// receiver response and return product kernel stages; the run's waveforms
// and returns are the CPU module's (the same transport and post-processing
// steps, summed in the same order).
#pragma once

#include "backends/optix/programs/simulator.h"
#include "core/capabilities/lidar_run.h"

namespace vorn {

class SceneManager;

// Every argument is checked before the first device step (the pulses as the
// CPU module checks them; the range window, pulse width and beam grid by
// the shared post-processing); a failed device step leaves the scene and the
// simulator ready for the next run, which is unchanged by it. A pulse the
// media walks cannot follow ends the run with the result's
// native_error_flags set. Ctrl-C is looked for between launches.
LidarResult run_lidar(Simulator& simulator, SceneManager& scene, const LidarPulses& pulses,
                      const LidarSettings& settings);

}  // namespace vorn
