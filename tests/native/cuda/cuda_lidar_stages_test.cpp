// The LiDAR kernel stages of the CUDA module (receiver response, return
// product) on the emulated device against the host post-processing that the
// CPU module runs: the same smoothed waveforms and return rows, bit for bit,
// on waveforms with many peaks, plateaus, edge peaks and empty pulses; and a
// launch too large for a 32-bit grid refused before it starts.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "backends/optix/kernels/lidar_stages.h"
#include "backends/optix/platform/launch.h"
#include "core/capabilities/lidar_postprocess.h"

namespace {

struct Case {
    std::int32_t pulses, bins, wavelengths, max_returns;
    float threshold;
};

// Sparse echoes: a few non-zero bins per pulse, one pulse left empty, one
// with seven separated peaks, one with a plateau and peaks at the ends.
std::vector<float> raw_waveforms(const Case& c, std::mt19937& rng) {
    const std::size_t per_pulse = static_cast<std::size_t>(c.bins) * c.wavelengths;
    std::vector<float> raw(per_pulse * c.pulses, 0.0f);
    std::uniform_int_distribution<int> bin(0, c.bins - 1);
    std::uniform_real_distribution<float> energy(1e-7f, 1e-5f);
    for (std::int32_t p = 0; p < c.pulses; ++p) {
        float* w = raw.data() + per_pulse * p;
        if (p == 0) continue;
        if (p == 1) {
            for (int k = 0; k < 7; ++k) w[(40 + 30 * k) * c.wavelengths] = energy(rng);
            continue;
        }
        if (p == 2) {
            w[0] = w[(c.bins - 1) * c.wavelengths] = 1e-5f;
            for (int k = 100; k < 104; ++k) w[k * c.wavelengths] = 2e-6f;
            continue;
        }
        for (int e = 0; e < 4; ++e) w[bin(rng) * c.wavelengths + e % c.wavelengths] += energy(rng);
    }
    return raw;
}

TEST(CudaLidarStages, GiveTheHostPostProcessingBitForBit) {
    std::mt19937 rng(11);
    const vorn::ReceiverKernel kernel = vorn::make_receiver_kernel(4.0f, 0.15f);
    for (const Case c : {Case{9, 667, 1, 5, 1e-8f}, Case{6, 400, 3, 2, 1e-9f}, Case{5, 300, 1, 9, -1.0f}}) {
        const std::vector<float> raw = raw_waveforms(c, rng);
        std::vector<float> origins(3 * c.pulses), directions(3 * c.pulses);
        for (std::int32_t p = 0; p < c.pulses; ++p) {
            origins[3 * p] = 0.5f * p, origins[3 * p + 1] = -0.25f * p, origins[3 * p + 2] = 60.0f;
            directions[3 * p] = 0.0f, directions[3 * p + 1] = 0.6f, directions[3 * p + 2] = -0.8f;
        }
        // The host: smoothing, then the rows.
        std::vector<float> smoothed = raw;
        vorn::convolve_lidar_waveforms(smoothed, c.pulses, c.bins, c.wavelengths, kernel);
        std::vector<float> rows;
        const vorn::LidarPulseRays rays{origins.data(), origins.size(), directions.data(), directions.size()};
        vorn::extract_lidar_points(smoothed, rays, c.pulses, c.bins, c.wavelengths, 2.0f, 0.15f, c.threshold,
                                   c.max_returns, rows);
        // The device stages (device memory is host memory on the emulated device).
        std::vector<float> convolved(raw.size(), 0.0f);
        std::vector<std::int32_t> ranges(2 * c.pulses), counts(c.pulses, -1);
        std::vector<float> slots(8 * static_cast<std::size_t>(c.pulses) * c.max_returns, 0.0f);
        vorn::optix::kernels::launch_receiver_response(raw.data(), convolved.data(), kernel.taps.data(),
                                                       ranges.data(), c.pulses, c.bins, c.wavelengths,
                                                       kernel.half_width);
        vorn::optix::kernels::launch_peak_slot_extraction(convolved.data(), ranges.data(), origins.data(),
                                                          directions.data(), slots.data(), counts.data(), c.pulses,
                                                          c.bins, c.wavelengths, kernel.half_width, 2.0f, 0.15f,
                                                          c.threshold, c.max_returns);
        EXPECT_EQ(convolved, smoothed);
        EXPECT_EQ(ranges[0], c.bins);  // the empty pulse
        EXPECT_EQ(ranges[1], -1);
        EXPECT_EQ(counts[0], 0);
        EXPECT_EQ(counts[1], std::min(7, c.max_returns));  // the nearest peaks only
        std::vector<float> device_rows;
        for (std::int32_t p = 0; p < c.pulses; ++p) {
            const float* first = slots.data() + 8 * static_cast<std::size_t>(p) * c.max_returns;
            device_rows.insert(device_rows.end(), first, first + 8 * counts[p]);
        }
        EXPECT_EQ(device_rows, rows);
    }
}

TEST(CudaLidarStages, ALaunchBeyondA32BitGridIsRefusedBeforeItStarts) {
    const std::size_t limit = std::size_t{2147483647} * 256;
    EXPECT_NO_THROW(vorn::optix::platform::check_launch_grid(limit, "stage"));
    EXPECT_THROW(vorn::optix::platform::check_launch_grid(limit + 1, "stage"), std::length_error);
    try {
        vorn::optix::platform::check_launch_grid(limit * 2, "lidar receiver response launch");
    } catch (const std::length_error& e) {
        EXPECT_NE(std::string(e.what()).find("lidar receiver response launch: "), std::string::npos) << e.what();
    }
}

}  // namespace
