// LiDAR internals that Python cannot reach: the water parameter reader's
// defaults, the angle-range counting behind tripod surveys, and the timeline's
// checks on raw buffers.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/binding/water_lidar_dict.h"
#include "core/capabilities/lidar_survey.h"
#include "core/capabilities/lidar_timeline.h"
#include "tests/native/test_support.h"

namespace py = pybind11;
using namespace vorn;

namespace {

using vorn::test::message_of;

// Compares the whole message text, so rewording an exception fails the test. As an EXPECT, a
// mismatch still lets the remaining cases of a calling loop run.
template <typename F>
void expect_invalid_argument(F&& f, const char* message) {
    EXPECT_EQ(message_of<std::invalid_argument>(std::forward<F>(f)), message);
}

}  // namespace

// Building a py::dict needs a live Python interpreter, so one must be running before the test body
// starts. With no keys present, each checked field shows its fallback.
TEST(WaterLidarParameterReader, EmptyDictGivesTheDefaults) {
    const WaterLidarParameters p = binding::parse_water_lidar_parameters(py::dict());
    struct FloatField {
        float value, expected;
    };
    for (const FloatField& f : std::vector<FloatField>{
             {p.exterior_refractive_index, 1.0f}, {p.interior_refractive_index, 1.333f}, {p.absorption, 0.0f},
             {p.scattering, 0.0f}, {p.density_scale, 1.0f}, {p.majorant, 0.0f}, {p.group_refractive_index, 1.34f},
             {p.phase_asymmetry, 0.0f}, {p.air_path_m, 0.0f}, {p.water_depth_m, 0.0f}, {p.sample_depth_m, 0.0f},
             {p.sample_thickness_m, 0.0f}, {p.incident_cosine_air, 1.0f}, {p.pulse_energy, 1.0f},
             {p.receiver_geometric_factor, 1.0f}, {p.bottom_projected_response, 0.0f},
             {p.waveform_minimum_range_m, 0.0f}, {p.waveform_range_resolution_m, 0.1f}}) {
        // Exact equality works because both sides are floats: 1.333f and 0.1f must not be replaced
        // by the doubles 1.333 and 0.1, which differ from them.
        EXPECT_EQ(f.value, f.expected);
    }
    EXPECT_EQ(p.exterior_region_id, -1);
    EXPECT_EQ(p.interior_region_id, 0);
    EXPECT_EQ(p.phase_function_id, -1);
    EXPECT_EQ(p.medium_provenance_id, -1);
    EXPECT_EQ(p.reserved[0], 0);
    EXPECT_EQ(p.reserved[1], 0);
    EXPECT_EQ(p.phase_provenance_id, -1);
    // Bit 0 is set even with no keys, which is why each flag value expected in the next test
    // contains 1u.
    EXPECT_EQ(p.flags, 1u);
    EXPECT_EQ(p.waveform_num_bins, 100000);
}

// The phase function's fallback depends on another key: -1 normally, 0 once scattering is 0.5. An
// explicit id wins over both.
TEST(WaterLidarParameterReader, FlagsAndThePhaseFunctionDefault) {
    struct Case {
        py::dict d;
        std::int32_t phase_function_id;
        std::uint32_t flags;
    };
    using namespace py::literals;
    // A false value leaves its bit clear, while the integer 1 counts as true: deep_water_leaving =
    // 1 gives 1 + 2 = 3. The two mesh keys together give 1 + 4 + 16 = 21.
    const std::vector<Case> cases = {
        {py::dict("scattering"_a = 0.5), 0, 1u},
        {py::dict("scattering"_a = 0.5, "phase_function_id"_a = 3), 3, 1u},
        {py::dict("deep_water_leaving"_a = false), -1, 1u},
        {py::dict("deep_water_leaving"_a = 1), -1, 3u},
        {py::dict("macro_wave_mesh"_a = true, "mesh_contains_micro_roughness"_a = true), -1, 1u | 4u | 16u},
        {py::dict("cox_munk_micro_roughness"_a = true), -1, 1u | 8u},
    };
    for (const Case& c : cases) {
        const WaterLidarParameters p = binding::parse_water_lidar_parameters(c.d);
        EXPECT_EQ(p.phase_function_id, c.phase_function_id) << py::str(c.d).cast<std::string>();
        EXPECT_EQ(p.flags, c.flags) << py::str(c.d).cast<std::string>();
    }
}

TEST(AngularSampleRange, CountsTheAnglesBelowTheUpperBound) {
    struct Case {
        double min, max, step;
    };
    // Including bounds that land on a multiple of the step after rounding.
    const std::vector<Case> cases = {{0.0, 360.0, 10.0}, {0.0, 360.0, 0.04}, {30.0, 150.0, 0.04},
                                     {0.0, 1.0, 0.1},    {0.0, 0.3, 0.1},    {0.0, 0.30000000000000004, 0.1},
                                     {-45.0, 45.0, 0.7}, {5.0, 5.0, 1.0},    {6.0, 5.0, 1.0},
                                     {1e20, 1e20 + 131072.0, 1.0}};
    for (const Case& c : cases) {
        // The reference count walks the angles by multiplying, not by adding up steps, so rounding
        // does not accumulate. For 0 to 0.3 in steps of 0.1, 3 x 0.1 is 0.30000000000000004, not
        // below 0.3, hence 3 angles. Near 1e20 doubles lie 16384 apart, so the sum rounds up to
        // the bound at 122880 steps, not 131072.
        std::uint64_t expected = 0;
        while (c.min + static_cast<double>(expected) * c.step < c.max) ++expected;
        // The cap of 16777216 lies far above these counts, so it cannot hide a wrong one. Equal or
        // reversed bounds must give 0.
        const std::uint64_t count = angular_sample_count(c.min, c.max, c.step, 1u << 24);
        EXPECT_EQ(count, expected) << c.min << " " << c.max << " " << c.step;
        const std::vector<double> values = angular_sample_range(c.min, c.step, count);
        ASSERT_EQ(values.size(), count);
        for (double v : values) EXPECT_LT(v, c.max);
    }
    // Uncapped, this range would hold about 1e12 angles; the cap bounds the count before any list
    // is built from it.
    EXPECT_EQ(angular_sample_count(0.0, 1e9, 1e-3, 100), 100u);  // stops at the cap
}

TEST(AngularSampleRange, RefusesBadStepsAndEndlessBounds) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The bounds stay valid here and the step stays valid in the loop below, so each call has one
    // kind of bad input and its message is unambiguous.
    for (double step : {0.0, -1.0, nan, inf}) {
        expect_invalid_argument([&] { angular_sample_count(0.0, 10.0, step, 100); },
                                "LiDAR angular resolution must be finite and positive");
    }
    for (auto [lo, hi] : std::vector<std::pair<double, double>>{{-inf, 0.0}, {0.0, inf}, {nan, 1.0}, {0.0, nan}}) {
        expect_invalid_argument([&] { angular_sample_count(lo, hi, 1.0, 100); },
                                "LiDAR scan position angles must be finite");
    }
}

TEST(LidarReturnTimeline, ChecksRawBuffers) {
    const double times[2] = {0.0, 1.0};
    // Column 6 is the range, 3 m, and column 7 the pulse index, 1, so the row belongs to the pulse
    // fired at times[1] = 1.0 s.
    const float row[8] = {0, 0, 0, 0, 1, 1, 3.0f, 1.0f};
    expect_invalid_argument([&] { validate_pulse_timeline(nullptr, 2); },
                            "transient timeline requires a non-empty pulse timeline");
    expect_invalid_argument([&] { validate_pulse_timeline(times, 0); },
                            "transient timeline requires a non-empty pulse timeline");
    // Seven floats are not a whole row of eight, so the length must be refused before rows are
    // read.
    expect_invalid_argument([&] { summarize_lidar_return_timeline(row, 7, times, 2); },
                            "transient timeline requires 8-column LiDAR return records");
    expect_invalid_argument([&] { build_lidar_return_timeline(row, 8, times, -1); },
                            "transient timeline requires a non-empty pulse timeline");
    // The earliest emission is 1.0 although pulse 0 fired at 0.0: pulses without a return do not
    // enter the summary. The echo comes 2 x 3 m / c, about 20 ns, after emission.
    const LidarReturnTimelineSummary s = summarize_lidar_return_timeline(row, 8, times, 2);
    EXPECT_EQ(s.num_returns, 1u);
    EXPECT_EQ(s.min_emission_seconds, 1.0);
    EXPECT_NEAR(s.max_arrival_seconds - s.max_emission_seconds, 6.0 / 299792458.0, 1e-15);
}
