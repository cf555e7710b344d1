// The scene-independent frame of the backward (camera) run: per-thread path
// scratch, the shared double-precision sums, their reduction into the result,
// the maximum-depth override and the pass/row driver that runs a per-pixel
// kernel on the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/capabilities/max_depth_override.h"
#include "core/capabilities/optical_result.h"
#include "core/runtime/scene_gate.h"
#include "core/runtime/worker_pool.h"
#include "core/transport/path_constants.h"

namespace vorn::backend {

using runtime::ProgressCallback;
using transport::kBrfRouletteDepth;
using transport::kCameraRouletteDepth;
using transport::kClosestHitTfar;
using transport::kClosestHitTnear;
using transport::kConeReceiverSunScale;
using transport::kMediumStep;
using transport::kRouletteMaxSurvival;
using transport::kSunShadowRayExtent;
using transport::kThroughputCutoff;

// Scratch of one thread, reused for every pixel sample: no allocation per pixel.
struct PathSample {
    int bands = 0;
    std::vector<double> throughput;  // bands
    std::vector<double> radiance;    // bands
    std::vector<double> components;  // 4 x bands with event components
    std::vector<double> orders;      // slots x bands with scattering orders

    PathSample() = default;
    PathSample(int bands, const OpticalOutputSelection& outputs);

    // Start of a sample: throughput 1, everything else 0.
    void reset();
};

// Adds value to band b of the sample, and to its event component and
// scattering-order slot when those outputs are selected.
inline void accumulate_band_contribution(PathSample& s, int band, double value, int component, int order,
                                         const OpticalOutputSelection& outputs) {
    const std::size_t b = static_cast<std::size_t>(band);
    const std::size_t bands = static_cast<std::size_t>(s.bands);
    s.radiance[b] += value;
    if (outputs.event_aov) s.components[static_cast<std::size_t>(component) * bands + b] += value;
    if (outputs.scattering_order) {
        const std::int64_t slot = scattering_order_slot(order, outputs.max_output_order);
        s.orders[static_cast<std::size_t>(slot) * bands + b] += value;
    }
}

// One set of sums per run, shared by every thread; each pixel is written by
// exactly one thread. Pixel p = x + y * width, element p * bands + b; plane k
// of components or orders starts at k * len.
struct BackwardAccumulators {
    std::size_t len = 0;  // width * height * bands
    std::vector<double> sum;
    std::vector<double> sum_sq;
    std::vector<double> components;
    std::vector<double> orders;

    BackwardAccumulators(std::size_t len, const OpticalOutputSelection& outputs);
};

void accumulate_pixel_samples(BackwardAccumulators& acc, std::size_t pixel, int bands, const PathSample& sample,
                              const OpticalOutputSelection& outputs);

// Mean over the passes, and the standard error of that mean (0 for a single
// pass), converted to single precision into the result.
void reduce_backward(const BackwardAccumulators& acc, int passes, const OpticalOutputSelection& outputs,
                     OpticalBackwardResult& result);

// The VORN_MAX_DEPTH environment override (core/capabilities).
using vorn::apply_max_depth_override;
using vorn::parse_max_depth_override;

// One pixel sample: returns true when a sample was made, which is then added
// to the sums; false (no camera ray) leaves the sums alone. A TransportFailure
// sets its bit in the error word and discards the sample.
using BackwardPixelKernel = std::function<bool(int x, int y, int pass, PathSample& sample)>;

// Where the samples of one row of one pass go, and whether the run goes on.
class BackwardRowSink {
public:
    BackwardRowSink(runtime::RunState& state, BackwardAccumulators& acc, const OpticalOutputSelection& outputs,
                    int width, int bands, int y)
        : state_(state), acc_(acc), outputs_(outputs), width_(width), bands_(bands), y_(y) {}

    // True once the run is stopped (an error, an exception, Ctrl-C): the
    // kernel ends the row early.
    bool stopped() const { return state_.stopped(); }
    // The sample of pixel x, added to the sums; once per pixel and pass.
    void emit(int x, const PathSample& sample) const {
        const std::size_t pixel =
            static_cast<std::size_t>(x) + static_cast<std::size_t>(y_) * static_cast<std::size_t>(width_);
        accumulate_pixel_samples(acc_, pixel, bands_, sample, outputs_);
    }
    // A sample failed in transport: its bits go into the run's error word.
    void fail(std::uint32_t flags) const { state_.raise_error_flags(flags); }

private:
    runtime::RunState& state_;
    BackwardAccumulators& acc_;
    const OpticalOutputSelection& outputs_;
    int width_, bands_, y_;
};

// The samples of row y of pass `pass` at once, made on worker `thread`.
using BackwardRowKernel = std::function<void(int thread, int y, int pass, const BackwardRowSink& sink)>;

struct BackwardFrameConfig {
    int width = 0;
    int height = 0;
    int bands = 0;
    int passes = 1;
    int num_threads = 0;  // 0: every hardware thread
    OpticalOutputSelection outputs;
    ProgressCallback progress;  // may be empty
};

// Runs kernel for every pixel of every pass on the pool and reduces the sums.
// The result carries the given record; its dispatch_seconds is the run time,
// or -1 when the run aborted with transport error flags, in which case the
// image stays zero and the optional products stay empty. Exceptions of the
// kernel or the progress callback reach the caller after every thread joined.
// `scene_hold` is the run's read hold of its scene, taken before the run read
// anything of it: the frame hands it to the workers and the last of them lets
// it go, so the scene cannot change under the run, while a change asked for on
// the calling thread meanwhile (a signal handler's; the progress callback's
// are refused) waits for the workers instead of for itself.
OpticalBackwardResult run_backward_frame(const BackwardFrameConfig& config, const ExecutionRecord& record,
                                         const BackwardPixelKernel& kernel, runtime::SharedHold scene_hold = {});

// As above, with a kernel that makes a whole row of a pass at once.
OpticalBackwardResult run_backward_frame_rows(const BackwardFrameConfig& config, const ExecutionRecord& record,
                                              const BackwardRowKernel& kernel, runtime::SharedHold scene_hold = {});

}  // namespace vorn::backend
