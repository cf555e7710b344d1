/*
 * Runs a backward image on the worker pool and turns its double-precision sums into the returned
 * means. A per-pixel kernel is first wrapped into a row kernel, so both entry points share one
 * driver that checks extents and memory, allocates the sums and runs the rows of every pass.
 * Finished samples reach the sums through the row sink, while transport failures go into the run's
 * error word instead. The sums are reduced only after the pool has returned, and only when that
 * word is zero.
 */
#include "backends/cpu/backward_frame.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "backends/cpu/transport_failure.h"
#include "core/capabilities/memory_limit.h"
#include "core/capabilities/input_checks.h"

namespace vorn::backend {

namespace {

// The range test comes before the cast, so a negative or huge slot count throws instead of
// wrapping into an enormous vector size. INT32_MAX itself still passes.
std::size_t slot_count(const OpticalOutputSelection& outputs) {
    const std::int64_t slots = scattering_order_slot_count(outputs);
    if (slots < 1 || slots > INT32_MAX) throw std::length_error("max_output_order is too large");
    return static_cast<std::size_t>(slots);
}

// The results size vectors of double, hence the bound on elements rather than bytes: with a 64-bit
// size_t and 8-byte doubles, at most 2^61 - 1 elements pass.
std::size_t checked_size(std::initializer_list<std::uint64_t> extents, const char* name) {
    const std::uint64_t n = checked_extent_product(extents, name);
    if (n > SIZE_MAX / sizeof(double)) throw std::length_error(std::string(name) + " size overflows size_t");
    return static_cast<std::size_t>(n);
}

}  // namespace

// An output that is not selected gets an empty vector, so code that indexes components or orders
// has to test the same flag first. With 3 bands and four event components, components holds 12
// values.
PathSample::PathSample(int band_count, const OpticalOutputSelection& outputs)
    : bands(band_count),
      throughput(static_cast<std::size_t>(band_count), 1.0),
      radiance(static_cast<std::size_t>(band_count), 0.0),
      components(outputs.event_aov ? static_cast<std::size_t>(band_count) * kEventComponentCount : 0, 0.0),
      orders(outputs.scattering_order ? static_cast<std::size_t>(band_count) * slot_count(outputs) : 0, 0.0) {}

// run_backward_frame passes a worker's sample on without calling this. Contributions are added
// with +=, so a sample reused without a reset would carry the previous pixel's radiance into the
// next one.
void PathSample::reset() {
    std::fill(throughput.begin(), throughput.end(), 1.0);
    std::fill(radiance.begin(), radiance.end(), 0.0);
    std::fill(components.begin(), components.end(), 0.0);
    std::fill(orders.begin(), orders.end(), 0.0);
}

// The plane sizes go through checked_size because they multiply len again: an image that fits can
// still overflow once it is repeated for every scattering order.
BackwardAccumulators::BackwardAccumulators(std::size_t n, const OpticalOutputSelection& outputs)
    : len(n),
      sum(n, 0.0),
      sum_sq(outputs.standard_error ? n : 0, 0.0),
      components(outputs.event_aov ? checked_size({n, kEventComponentCount}, "event_aov") : 0, 0.0),
      orders(outputs.scattering_order ? checked_size({n, slot_count(outputs)}, "scattering_order") : 0, 0.0) {}

// Sample and sums both store whole planes of bands, but with different strides: nb in the sample,
// len in the sums. With 3 bands and len 300, pixel 12 and band 1 give e = 37; component 2 is then
// read from index 7 and added at index 637.
void accumulate_pixel_samples(BackwardAccumulators& acc, std::size_t pixel, int bands, const PathSample& sample,
                              const OpticalOutputSelection& outputs) {
    const std::size_t nb = static_cast<std::size_t>(bands);
    // The slot count comes from the buffer the sample really has. The divisor falls back to 1 so
    // that zero bands do not divide by zero, and 0 slots make the orders loop below do nothing.
    const std::size_t slots = outputs.scattering_order ? sample.orders.size() / (nb ? nb : 1) : 0;
    for (std::size_t b = 0; b < nb; ++b) {
        const std::size_t e = pixel * nb + b;
        const double r = sample.radiance[b];
        acc.sum[e] += r;
        // The square is taken of each pass's sample before summing, since the spread between
        // passes cannot be recovered from the plain sum.
        if (outputs.standard_error) acc.sum_sq[e] += r * r;
        if (outputs.event_aov) {
            for (std::size_t k = 0; k < static_cast<std::size_t>(kEventComponentCount); ++k) {
                acc.components[k * acc.len + e] += sample.components[k * nb + b];
            }
        }
        for (std::size_t s = 0; s < slots; ++s) acc.orders[s * acc.len + e] += sample.orders[s * nb + b];
    }
}

// Pointers of unselected outputs refer to empty vectors here, so outputs must be the selection
// that acc was built with.
void reduce_backward(const BackwardAccumulators& acc, int passes, const OpticalOutputSelection& outputs,
                     OpticalBackwardResult& result) {
    result.radiance = mean_of_sums(acc.sum.data(), acc.len, passes);
    reduce_backward_products({acc.len, acc.sum.data(), acc.sum_sq.data(), acc.components.data(), acc.orders.data()},
                             passes, outputs, result);
}

OpticalBackwardResult run_backward_frame_rows(const BackwardFrameConfig& config, const ExecutionRecord& record,
                                              const BackwardRowKernel& kernel, runtime::SharedHold scene_hold) {
    check_pass_count(config.passes);
    check_backward_extent(config.width, config.height, config.bands);
    const int width = config.width;
    const int height = config.height;
    const int bands = config.bands;
    const OpticalOutputSelection& outputs = config.outputs;
    // Each extent is widened to 64 bits before the product. As int, 40000 x 40000 x 3 = 4.8
    // billion would already overflow.
    const std::size_t len = checked_size(
        {static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), static_cast<std::uint64_t>(bands)},
        "image");
    // Per value: the double sums (and sums of squares, components, orders)
    // and each float product with its copy in the caller's array.
    std::uint64_t per_value = 8 + 8;
    // Radiance alone costs 16 bytes per value, the standard error brings it to 32, and four event
    // components to 96. An image of 1000 x 1000 pixels and 4 bands thus needs 64 million bytes for
    // radiance alone.
    if (outputs.standard_error) per_value += 8 + 8;
    if (outputs.event_aov) per_value += kEventComponentCount * (8 + 8);
    if (outputs.scattering_order) per_value += slot_count(outputs) * (8 + 8);
    const std::string image = "CPU backward image of " + std::to_string(width) + " x " + std::to_string(height) +
                              " pixels x " + std::to_string(bands) + " bands";
    // This has to stay ahead of the result and the sums, which are the large allocations it
    // estimates.
    check_memory_limit(saturating_product({static_cast<std::uint64_t>(len), per_value}), physical_memory_bytes(),
                       image.c_str());

    OpticalBackwardResult result;
    result.width = width;
    result.height = height;
    result.num_bands = bands;
    result.execution = record;
    result.execution.dispatch_seconds = -1.0;
    result.radiance.assign(len, 0.0f);

    const int n = runtime::resolve_thread_count(config.num_threads);
    // The clock starts before the sums are allocated and is read after the reduction, so
    // dispatch_seconds covers both as well as the tracing.
    const auto start = std::chrono::steady_clock::now();
    BackwardAccumulators acc(len, outputs);

    runtime::RunState state;
    auto row = [&](int t, int pass, int y) {
        const BackwardRowSink sink(state, acc, outputs, width, bands, y);
        try {
            kernel(t, y, pass, sink);
        } catch (const TransportFailure& failure) {
            // A failure that leaves the row kernel ends that row, unlike one caught per pixel in
            // run_backward_frame. Samples the row has already emitted stay in the sums, which does
            // no harm because a nonzero error word skips the reduction.
            state.raise_error_flags(static_cast<std::uint32_t>(failure.flags));
        }
    };
    runtime::hold_for_workers(state, std::move(scene_hold));
    runtime::run_pass_rows(n, config.passes, height, state, row, config.progress, start);

    result.native_error_flags = state.error_flags();
    // Failed samples are missing from the sums, yet the mean divides by the full pass count, so
    // reducing here would give an image that is too dark.
    if (result.native_error_flags != 0) return result;
    reduce_backward(acc, config.passes, outputs, result);
    result.execution.dispatch_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

OpticalBackwardResult run_backward_frame(const BackwardFrameConfig& config, const ExecutionRecord& record,
                                         const BackwardPixelKernel& kernel, runtime::SharedHold scene_hold) {
    const int width = config.width;
    const int bands = config.bands;
    const OpticalOutputSelection outputs = config.outputs;
    // Each worker makes its own sample on its own thread: samples made one
    // after the other here would share cache lines between threads that
    // write them at every path segment.
    const int n = runtime::resolve_thread_count(config.num_threads);
    // std::function needs a copyable callable, and a vector of unique_ptr cannot be copied, so the
    // lambda holds it through a shared_ptr. The size uses the same thread count as the row driver,
    // which keeps every worker index in range.
    auto samples = std::make_shared<std::vector<std::unique_ptr<PathSample>>>(static_cast<std::size_t>(n));
    const BackwardRowKernel pixels = [&kernel, samples, width, bands, outputs](int t, int y, int pass,
                                                                               const BackwardRowSink& sink) {
        std::unique_ptr<PathSample>& own = (*samples)[static_cast<std::size_t>(t)];
        // Slot t is touched by worker t alone, so creating the sample on its first row needs no
        // lock.
        if (!own) own = std::make_unique<PathSample>(bands, outputs);
        PathSample& sample = *own;
        for (int x = 0; x < width; ++x) {
            if (sink.stopped()) return;
            try {
                if (kernel(x, y, pass, sample)) sink.emit(x, sample);
            } catch (const TransportFailure& failure) {
                // The sample is discarded; the row goes on.
                sink.fail(static_cast<std::uint32_t>(failure.flags));
            }
        }
    };
    return run_backward_frame_rows(config, record, pixels, std::move(scene_hold));
}

}  // namespace vorn::backend
