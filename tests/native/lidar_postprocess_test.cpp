// LiDAR post-processing shared by the modules: the receiver kernel of a
// Gaussian pulse, waveform smoothing, return extraction, the range axis and
// the round-trip time, and the beam footprint, checked against the physics
// they stand for.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/capabilities/lidar_beam_pattern.h"
#include "core/capabilities/lidar_postprocess.h"
#include "core/capabilities/lidar_run.h"
#include "core/capabilities/lidar_timeline.h"
#include "core/physics/lidar_beam.h"
#include "core/physics/lidar_echo.h"
#include "core/physics/lidar_pulse.h"
#include "tests/native/test_support.h"

using namespace vorn;
using vorn::test::message_of;

namespace {

constexpr double kC = 299792458.0;  // m/s
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// sigma of a Gaussian pulse in metres of one-way range, from first principles:
// the pulse's FWHM in time, times c, halved for the round trip, over 2 sqrt(2 ln 2).
double pulse_sigma_m(double fwhm_ns) { return fwhm_ns * 1e-9 * kC / 2.0 / (2.0 * std::sqrt(2.0 * std::log(2.0))); }

// Adding in double keeps the rounding of the sum itself well below the 1e-6 tolerances used on it.
double sum_of(const std::vector<float>& v) {
    double s = 0.0;
    for (float x : v) s += x;
    return s;
}

// One pulse along +x from the origin per pulse.
struct Rays {
    std::vector<float> origins, directions;
    explicit Rays(int n) : origins(3 * n, 0.0f), directions(3 * n, 0.0f) {
        for (int p = 0; p < n; ++p) {
            // Each pulse starts at its own y, (0, p, 0), so the origins of different pulses can be
            // told apart.
            origins[3 * p + 1] = static_cast<float>(p);
            directions[3 * p] = 1.0f;
        }
    }
    // The view borrows the vectors, so the Rays object must outlive it and must not be resized
    // meanwhile. The sizes count floats, three per pulse, not pulses.
    LidarPulseRays view() const { return {origins.data(), origins.size(), directions.data(), directions.size()}; }
};

// The output vector starts empty on each call, so the returned length divided by
// kLidarPointColumns is the number of returns found.
std::vector<float> extract(const std::vector<float>& w, int pulses, int bins, int wavelengths, float threshold,
                           int max_returns, float min_range = 0.0f, float resolution = 0.15f) {
    Rays rays(pulses);
    std::vector<float> points;
    extract_lidar_points(w, rays.view(), pulses, bins, wavelengths, min_range, resolution, threshold, max_returns,
                         points);
    return points;
}

}  // namespace

TEST(LidarReceiverKernel, IsTheNormalisedGaussianOfThePulse) {
    struct Case {
        float fwhm_ns, resolution;
    };
    for (const Case c : {Case{4.0f, 0.15f}, Case{4.0f, 1.0f}, Case{10.0f, 0.05f}, Case{1.0f, 0.5f}}) {
        SCOPED_TRACE(testing::Message() << c.fwhm_ns << " ns, " << c.resolution << " m");
        // For 4 ns, sigma is 0.5996 m / 2.3548 = 0.2546 m and three sigma 0.764 m. At 0.15 m that
        // needs a half width of 6 bins, since 5 reach just 0.75 m, and so 13 taps.
        const ReceiverKernel k = make_receiver_kernel(c.fwhm_ns, c.resolution);
        const double sigma = pulse_sigma_m(c.fwhm_ns);
        EXPECT_NEAR(k.sigma, sigma, 1e-6 * sigma);
        // The taps reach just past three standard deviations.
        EXPECT_GT(k.half_width * c.resolution, 3.0 * sigma);
        // One bin fewer must not reach three sigma, which pins the half width to the smallest that
        // fits. The factor 1 + 1e-6 absorbs float rounding in sigma.
        EXPECT_LE((k.half_width - 1) * c.resolution, 3.0 * sigma * (1 + 1e-6));
        // An ASSERT, because the loop below indexes the taps from both ends of this length.
        ASSERT_EQ(k.taps.size(), static_cast<std::size_t>(2 * k.half_width + 1));
        // Taps that sum to one make smoothing keep the energy of an echo that lies clear of the
        // range ends.
        EXPECT_NEAR(sum_of(k.taps), 1.0, 1e-6);
        const int h = k.half_width;
        for (int i = 1; i <= h; ++i) {
            EXPECT_EQ(k.taps[h - i], k.taps[h + i]);
            // Neighbouring taps of a Gaussian: ratio exp(-(2i - 1) res^2 / (2 sigma^2)).
            const double expected = std::exp(-(2.0 * i - 1.0) * c.resolution * c.resolution / (2.0 * sigma * sigma));
            // The absolute 1e-5 is needed where taps almost vanish: for 1 ns at 0.5 m the expected
            // ratio is about 4e-14, and a relative tolerance alone would be meaningless.
            EXPECT_NEAR(k.taps[h + i] / k.taps[h + i - 1], expected, 1e-5 + 1e-4 * expected);
        }
    }
    // Fine bins resolve the Gaussian: the discrete variance is sigma^2.
    const ReceiverKernel fine = make_receiver_kernel(10.0f, 0.01f);
    // Second moment about the centre tap, in square metres; no division by the sum is needed
    // because the taps already add up to one.
    double var = 0.0;
    for (int i = 0; i < static_cast<int>(fine.taps.size()); ++i) {
        const double x = (i - fine.half_width) * 0.01;
        var += fine.taps[i] * x * x;
    }
    // ... of a normal distribution cut at +-a sigma: sigma^2 (1 - 2 a phi(a) / (2 Phi(a) - 1)).
    const double sigma = pulse_sigma_m(10.0);
    // Here the half width is 191 bins, or 1.91 m, so a is just over 3. The cut lowers the variance
    // by about 2.7 percent, far more than the 0.1 percent allowed, so comparing with plain sigma^2
    // would fail.
    const double a = fine.half_width * 0.01 / sigma;
    const double phi = std::exp(-0.5 * a * a) / std::sqrt(2.0 * M_PI);
    // erf(a / sqrt(2)) equals 2 Phi(a) - 1, the share of the normal distribution that lies inside
    // the cut.
    const double truncated = sigma * sigma * (1.0 - 2.0 * a * phi / std::erf(a / std::sqrt(2.0)));
    EXPECT_NEAR(var, truncated, 1e-3 * truncated);
}

TEST(LidarReceiverKernel, RefusesPulsesAndBinsItCannotResolve) {
    struct Case {
        float fwhm, resolution;
        const char* message;
    };
    // Each row spoils one argument and keeps the other usable, so the message shows which check
    // fired. 1e-30 ns is finite and positive, yet has a refusal of its own.
    for (const Case& c : {Case{0.0f, 0.15f, "pulse_fwhm_ns must be finite and positive"},
                          Case{-4.0f, 0.15f, "pulse_fwhm_ns must be finite and positive"},
                          Case{kNaN, 0.15f, "pulse_fwhm_ns must be finite and positive"},
                          Case{kInf, 0.15f, "pulse_fwhm_ns must be finite and positive"},
                          Case{1e-30f, 0.15f, "pulse_fwhm_ns is too small to resolve"},
                          Case{4.0f, 0.0f, "range_resolution must be finite and positive"},
                          Case{4.0f, -0.15f, "range_resolution must be finite and positive"},
                          Case{4.0f, kNaN, "range_resolution must be finite and positive"},
                          Case{4.0f, kInf, "range_resolution must be finite and positive"}}) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { make_receiver_kernel(c.fwhm, c.resolution); }), c.message);
    }
    // Half width beyond what 2h + 1 taps can count: refused before any cast.
    EXPECT_EQ(message_of<std::length_error>([] { make_receiver_kernel(1e30f, 1e-10f); }),
              "receiver kernel is too wide for the range resolution");
    // This helper reports failure as -1 instead of throwing, so its callers must test the sign
    // before sizing anything. The width asked for is about 1.9e39 bins, more than even a float can
    // hold.
    EXPECT_EQ(physics::lidar_receiver_half_width(1e30f, 1e-10f), -1);
    EXPECT_EQ(physics::lidar_receiver_half_width(kNaN, 0.15f), -1);
}

TEST(LidarWaveformConvolution, ADeltaReturnBecomesThePulseAtItsBinWithItsEnergy) {
    const int bins = 200;
    const float resolution = 0.15f;
    // The half width is 6 bins, so an echo in bin 82 of 200 stays well clear of both ends and
    // loses no energy.
    const ReceiverKernel k = make_receiver_kernel(4.0f, resolution);
    // A surface 12.34 m away reflects energy E into one bin.
    const float range = 12.34f;
    const int bin = physics::lidar_range_bin(range, 0.0f, 30.0f, resolution, bins);
    // 12.34 / 0.15 is 82.27, so the echo belongs in bin 82. An ASSERT, because the result is used
    // as an index and a failed lookup gives -1.
    ASSERT_EQ(bin, static_cast<int>(12.34 / 0.15));
    const float energy = 6.3662e-6f;
    std::vector<float> w = make_lidar_waveform(1, bins, 1);
    w[bin] = energy;
    // Smoothing works in place: w holds the spike before the call and the spread echo after it.
    convolve_lidar_waveforms(w, 1, bins, 1, k);
    // Energy is conserved away from the range ends.
    EXPECT_NEAR(sum_of(w), energy, 1e-6 * energy);
    // The smoothed echo has the pulse's shape: mean at the bin, spread sigma.
    double mean = 0.0, var = 0.0;
    for (int b = 0; b < bins; ++b) mean += w[b] * b;
    // Dividing by the energy put in, rather than by the sum found, is fair because the sum was
    // checked against it just above.
    mean /= energy;
    for (int b = 0; b < bins; ++b) var += w[b] * (b - mean) * (b - mean) * resolution * resolution;
    var /= energy;
    EXPECT_NEAR(mean, bin, 1e-4);
    // The taps end at 0.9 m, about 3.5 sigma, so the measured spread need not equal sigma exactly;
    // 5 percent leaves room for the cut and the bin width.
    EXPECT_NEAR(std::sqrt(var), pulse_sigma_m(4.0), 0.05 * pulse_sigma_m(4.0));

    const std::vector<float> points = extract(w, 1, bins, 1, 1e-12f, 5, 0.0f, resolution);
    ASSERT_EQ(points.size(), kLidarPointColumns);
    // A return reports the centre of its bin, not the true range: 82.5 x 0.15 = 12.375 m for a
    // surface at 12.34 m. The error of 0.035 m is within half a bin.
    const float centre = (bin + 0.5f) * resolution;
    EXPECT_NEAR(points[kLidarPointRangeColumn], range, resolution / 2);
    EXPECT_FLOAT_EQ(points[kLidarPointRangeColumn], centre);
    EXPECT_FLOAT_EQ(points[0], centre);  // along +x from (0, 0, 0)
    // The energy column holds the smoothed peak bin, not the whole echo: the centre tap is about
    // 0.235, so under a quarter of the input energy is reported.
    EXPECT_FLOAT_EQ(points[3], energy * k.taps[k.half_width]);
    // Column 4 is the return's number within its pulse, counted from one, and column 5 the number
    // of returns reported for that pulse.
    EXPECT_EQ(points[4], 1.0f);
    EXPECT_EQ(points[5], 1.0f);
    EXPECT_EQ(points[kLidarPointPulseIndexColumn], 0.0f);
}

TEST(LidarWaveformConvolution, KeepsWavelengthsAndPulsesApartAndCutsAtTheRangeEnds) {
    const int bins = 40, wavelengths = 2, pulses = 2;
    const ReceiverKernel k = make_receiver_kernel(4.0f, 0.15f);
    const int h = k.half_width;
    std::vector<float> w = make_lidar_waveform(pulses, bins, wavelengths);
    // Wavelengths vary fastest, then bins, then pulses. The last bin of pulse 0 at wavelength 1
    // has index 79, and one bin stride further, index 81, is already bin 0 of pulse 1, so a
    // missing end check would spill there.
    auto at = [&](int p, int b, int l) -> float& { return w[(p * bins + b) * wavelengths + l]; };
    at(0, bins - 1, 1) = 1.0f;  // last bin of pulse 0, second wavelength
    // Bin 20 is more than the 6-bin half width from either end, so the full 2.0 must survive,
    // unlike the echo in the last bin.
    at(1, 20, 0) = 2.0f;
    convolve_lidar_waveforms(w, pulses, bins, wavelengths, k);
    double p0w0 = 0, p0w1 = 0, p1w0 = 0, p1w1 = 0;
    for (int b = 0; b < bins; ++b) {
        p0w0 += at(0, b, 0);
        p0w1 += at(0, b, 1);
        p1w0 += at(1, b, 0);
        p1w1 += at(1, b, 1);
    }
    // Exact zeros, not near ones: no term from the other wavelength or pulse may enter these sums.
    EXPECT_EQ(p0w0, 0.0);
    EXPECT_EQ(p1w1, 0.0);
    EXPECT_NEAR(p1w0, 2.0, 2e-6);
    // At the far end half the pulse (and the centre tap) falls inside.
    double inside = 0.0;
    // Energy smoothed past the window is lost, since the taps are not rescaled at the ends. About
    // 0.62 of the unit echo remains.
    for (int t = 0; t <= h; ++t) inside += k.taps[t];
    EXPECT_NEAR(p0w1, inside, 1e-6);
    // Follows from symmetry and the unit sum: the two sides share what the centre tap leaves, so
    // one side plus the centre is 0.5 + 0.5 x centre.
    EXPECT_NEAR(inside, 0.5 + 0.5 * k.taps[h], 1e-6);
    // Nothing leaks into the first bins of the next pulse.
    for (int b = 0; b < h; ++b) EXPECT_EQ(at(1, b, 1), 0.0f);
}

TEST(LidarReturnExtraction, TwoSeparatedSurfacesGiveTwoReturnsAtTheirRanges) {
    const float resolution = 0.15f, min_range = 5.0f, max_range = 60.0f;
    const int bins = lidar_bin_count(min_range, max_range, resolution);
    const ReceiverKernel k = make_receiver_kernel(4.0f, resolution);
    // A canopy top at 21.7 m with a weak echo, the ground at 38.2 m with a strong one.
    const float r1 = 21.7f, r2 = 38.2f;
    std::vector<float> w = make_lidar_waveform(1, bins, 1);
    // Bins count from min_range: (21.7 - 5) / 0.15 gives bin 111 and 38.2 m gives bin 221. The 110
    // bins between them far exceed twice the half width of 6, so the smoothed echoes do not
    // overlap.
    w[physics::lidar_range_bin(r1, min_range, max_range, resolution, bins)] += 1e-6f;
    w[physics::lidar_range_bin(r2, min_range, max_range, resolution, bins)] += 4e-6f;
    convolve_lidar_waveforms(w, 1, bins, 1, k);
    std::vector<float> pts = extract(w, 1, bins, 1, 1e-8f, 5, min_range, resolution);
    // Must hold before the checks below read as far as element 13, in the second row.
    ASSERT_EQ(pts.size(), 2 * kLidarPointColumns);
    EXPECT_NEAR(pts[kLidarPointRangeColumn], r1, resolution / 2);
    EXPECT_NEAR(pts[8 + kLidarPointRangeColumn], r2, resolution / 2);
    EXPECT_EQ(pts[4], 1.0f);
    EXPECT_EQ(pts[12], 2.0f);
    // Both rows carry the pulse's total of 2, so the total has to be known before the first row is
    // complete.
    EXPECT_EQ(pts[5], 2.0f);
    EXPECT_EQ(pts[13], 2.0f);
    // Both peaks are scaled by the same centre tap, so the ratio of the input energies, 4e-6 to
    // 1e-6, survives smoothing.
    EXPECT_NEAR(pts[11] / pts[3], 4.0, 1e-5);
    // A threshold between the two echoes keeps only the ground.
    pts = extract(w, 1, bins, 1, 0.5f * (1e-6f + 4e-6f) * k.taps[k.half_width], 5, min_range, resolution);
    ASSERT_EQ(pts.size(), kLidarPointColumns);
    EXPECT_NEAR(pts[kLidarPointRangeColumn], r2, resolution / 2);
    // An echo below the threshold is not counted either, so the ground becomes return 1 of 1.
    EXPECT_EQ(pts[5], 1.0f);
}

TEST(LidarReturnExtraction, PeakRules) {
    struct Case {
        const char* name;
        std::vector<float> bins;
        float threshold;
        int max_returns;
        std::vector<int> peak_bins;
        // Expected in column 5 of each row: the returns kept after the max_returns limit, not the
        // peaks present in the waveform.
        int reported_count;
    };
    // The peaks grow with range, from 1 in bin 1 to 7 in bin 13, so a limit of five tells nearest
    // first from strongest first: bins 1 to 9 must be kept, the two strongest dropped.
    const std::vector<float> seven = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0};
    // A peak must exceed the threshold strictly and have a neighbour on each side, so end bins
    // cannot qualify. On the plateau neither 2 beats both neighbours. NaN fails each comparison,
    // even against a threshold of -1. The limit of 100000000 must not change what is found, and
    // zero or negative limits give no rows.
    for (const Case& c : std::vector<Case>{
             {"single", {0, 0, 1, 0, 0}, 0.0f, 5, {2}, 1},
             {"first and last bin never", {5, 1, 0, 1, 5}, 0.0f, 5, {}, 0},
             {"plateau", {0, 2, 2, 0, 0}, 0.0f, 5, {}, 0},
             {"equal to the threshold", {0, 0, 1, 0, 0}, 1.0f, 5, {}, 0},
             {"just above the threshold", {0, 0, 1, 0, 0}, 0.999f, 5, {2}, 1},
             {"NaN", {0, 0, kNaN, 0, 0}, -1.0f, 5, {}, 0},
             {"two bins", {0, 1}, -1.0f, 5, {}, 0},
             {"nearest first", seven, 0.0f, 5, {1, 3, 5, 7, 9}, 5},
             {"all seven", seven, 0.0f, 100000000, {1, 3, 5, 7, 9, 11, 13}, 7},
             {"no returns asked", seven, 0.0f, 0, {}, 0},
             {"negative returns asked", seven, 0.0f, -3, {}, 0},
         }) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.bins.size());
        // One metre bins from zero put the centres at bin + 0.5, which floats hold exactly, so the
        // range check below can use equality.
        const std::vector<float> pts = extract(c.bins, 1, n, 1, c.threshold, c.max_returns, 0.0f, 1.0f);
        ASSERT_EQ(pts.size(), c.peak_bins.size() * kLidarPointColumns);
        for (std::size_t i = 0; i < c.peak_bins.size(); ++i) {
            const float* row = pts.data() + i * kLidarPointColumns;
            EXPECT_EQ(row[kLidarPointRangeColumn], c.peak_bins[i] + 0.5f);
            // No smoothing runs here, so the energy is the bin's own value unchanged.
            EXPECT_EQ(row[3], c.bins[c.peak_bins[i]]);
            EXPECT_EQ(row[4], static_cast<float>(i + 1));
            EXPECT_EQ(row[5], static_cast<float>(c.reported_count));
        }
    }
    // The energy of a bin is summed over its wavelengths.
    const std::vector<float> two = {0, 0, 0.6f, 0.6f, 0, 0};  // bins 0..2, 2 wavelengths
    // Each wavelength holds 0.6, below the threshold of 1; just their sum of 1.2 passes it.
    // Comparing wavelengths one by one would find nothing.
    EXPECT_EQ(extract(two, 1, 3, 2, 1.0f, 5).size(), kLidarPointColumns);
}

TEST(LidarReturnExtraction, RefusesBuffersThatDoNotMatchAndLeavesPointsAlone) {
    const std::vector<float> w(3 * 10, 0.0f);
    Rays rays(3);
    // Filled with recognisable values so that a refused call that clears or extends the output is
    // caught at the end.
    std::vector<float> points = {1, 2, 3, 4, 5, 6, 7, 8};
    // The rays come by value, so a case can spoil a copy of the view without touching the others.
    // With 11 bins the call asks for 33 samples where the buffer holds 30.
    auto call = [&](LidarPulseRays r, int pulses, int bins) {
        extract_lidar_points(w, r, pulses, bins, 1, 0.0f, 0.15f, 0.0f, 5, points);
    };
    EXPECT_EQ(message_of<std::invalid_argument>([&] { call(rays.view(), 3, 11); }),
              "LiDAR waveform buffer length mismatch");
    LidarPulseRays short_origins = rays.view();
    // Three pulses need 9 floats. One short is the smallest mismatch, and a check in whole pulses
    // could miss it.
    short_origins.origin_floats = 8;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { call(short_origins, 3, 10); }),
              "pulse origins must hold 3 values per pulse");
    LidarPulseRays no_directions = rays.view();
    // The length still says 9, so a check of the length alone would let the null pointer through.
    no_directions.directions = nullptr;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { call(no_directions, 3, 10); }),
              "pulse directions must hold 3 values per pulse");
    // Pulse indices above 2^24 would not survive as float32: refused up front.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { call(rays.view(), (1 << 24) + 1, 10); }),
              "num_pulses must be at most 16777216 (pulse indices are stored as float32)");
    // The limit itself is allowed. The refused call above also has a waveform of the wrong length,
    // yet the pulse message appears, so the count is checked before the buffer size.
    EXPECT_NO_THROW(check_lidar_pulse_count(std::int64_t{1} << 24));
    EXPECT_EQ(points, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(LidarPostProcessing, ResultsDoNotDependOnTheThreadCount) {
    // Enough pulses for the parallel loops, sparse echoes like a real survey.
    const int pulses = 3000, bins = 120, wavelengths = 2;
    // A fixed seed gives both runs and the plain sum below the same waveform, and makes a failure
    // repeatable.
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> raw = make_lidar_waveform(pulses, bins, wavelengths);
    for (float& v : raw) {
        // About 3 percent of the 720000 samples get an echo, which leaves long runs of zeros for
        // the smoothing to skip.
        if (u(rng) < 0.03f) v = u(rng) * 1e-5f;
    }
    const ReceiverKernel k = make_receiver_kernel(4.0f, 0.15f);
    Rays rays(pulses);
    // These directions are not unit vectors. That does not matter here, because the results are
    // compared with each other and not with a geometry.
    for (float& d : rays.directions) d = u(rng);

    // Smooths and extracts with a given number of threads, then puts the old setting back so that
    // later tests keep theirs. The smoothed waveform goes out by reference, the points by return.
    auto run = [&](int threads, std::vector<float>& smoothed) {
        const int saved = omp_get_max_threads();
        omp_set_num_threads(threads);
        // Smoothing overwrites its input, so each run must start from a fresh copy of raw.
        smoothed = raw;
        convolve_lidar_waveforms(smoothed, pulses, bins, wavelengths, k);
        std::vector<float> points;
        extract_lidar_points(smoothed, rays.view(), pulses, bins, wavelengths, 0.0f, 0.15f, 1e-7f, 3, points);
        omp_set_num_threads(saved);
        return points;
    };
    std::vector<float> w1, w4;
    const std::vector<float> p1 = run(1, w1);
    const std::vector<float> p4 = run(4, w4);
    EXPECT_EQ(w1, w4);
    EXPECT_EQ(p1, p4);
    // Asks for more than 1500 rows, half a return per pulse, so the equality above cannot pass on
    // two nearly empty results.
    ASSERT_GT(p1.size(), pulses * kLidarPointColumns / 2);
    // Rows are in pulse order.
    for (std::size_t r = 1; r < p1.size() / kLidarPointColumns; ++r) {
        // Equality is allowed because a pulse can contribute up to three rows. Indices below 3000
        // are exact in float32.
        EXPECT_LE(p1[(r - 1) * 8 + kLidarPointPulseIndexColumn], p1[r * 8 + kLidarPointPulseIndexColumn]);
    }
    // Skipping silent stretches of a waveform changes no bit of the plain sum.
    const int h = k.half_width;
    std::vector<float> plain(raw.size(), 0.0f);
    for (int p = 0; p < pulses; ++p)
        for (int j = 0; j < bins; ++j)
            for (int l = 0; l < wavelengths; ++l) {
                // The sum stays in float and runs from the lowest tap to the highest. Float
                // addition depends on order, so a double accumulator or a reversed loop would
                // change the last bits and break the exact comparison below.
                float s = 0.0f;
                for (int t = -h; t <= h; ++t) {
                    // Taps that reach past either end are dropped without rescaling the rest, the
                    // same end rule as for the echo in the last bin earlier.
                    if (j + t < 0 || j + t >= bins) continue;
                    s += raw[(p * bins + j + t) * wavelengths + l] * k.taps[t + h];
                }
                plain[(p * bins + j) * wavelengths + l] = s;
            }
    // Compared bit for bit, so a smoothing loop that adds the nonzero terms in another order fails
    // here even if its result is equally accurate.
    EXPECT_EQ(w1, plain);
}

TEST(LidarRangeAxis, BinsOfTheRangeWindow) {
    // 100 / 0.15 is 666.67, rounded up so that the last, partly used bin covers the far end.
    EXPECT_EQ(lidar_bin_count(0.0f, 100.0f, 0.15f), 667);
    // A window of zero width still gets one bin, so an echo exactly at that range has somewhere to
    // go.
    EXPECT_EQ(lidar_bin_count(5.0f, 5.0f, 0.15f), 1);
    struct Bad {
        float min, max, resolution;
        const char* message;
    };
    for (const Bad& b : {Bad{0, 100, 0.0f, "range_resolution must be finite and positive"},
                         Bad{0, 100, -0.15f, "range_resolution must be finite and positive"},
                         Bad{0, 100, kNaN, "range_resolution must be finite and positive"},
                         Bad{0, 100, kInf, "range_resolution must be finite and positive"},
                         Bad{0, kInf, 0.15f, "min_range and max_range must be finite"},
                         Bad{kNaN, 100, 0.15f, "min_range and max_range must be finite"}}) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { lidar_bin_count(b.min, b.max, b.resolution); }),
                  b.message);
    }
    // A reversed window is a length_error, while a range or resolution that is not finite is an
    // invalid_argument; code that catches one type will miss the other.
    EXPECT_EQ(message_of<std::length_error>([] { lidar_bin_count(10.0f, 9.9f, 0.15f); }),
              "max_range must not be below min_range");
    EXPECT_EQ(message_of<std::length_error>([] { lidar_bin_count(0.0f, 1e10f, 1e-3f); }),
              "LiDAR range window holds too many range bins: (max_range - min_range) / range_resolution = "
              "1e+13 bins, at most 2147483519 (int32 bin indexing)");

    // An echo lands in the bin that covers its range; the window is closed.
    const int bins = 667;
    EXPECT_EQ(physics::lidar_range_bin(50.0f, 0.0f, 100.0f, 0.15f, bins), static_cast<int>(50.0 / 0.15));
    // Both ends of the window belong to it: 100 m falls in bin 666, the last one, and 10 m with
    // min_range 10 in bin 0. A millimetre below the start gives -1.
    EXPECT_EQ(physics::lidar_range_bin(100.0f, 0.0f, 100.0f, 0.15f, bins), bins - 1);
    EXPECT_EQ(physics::lidar_range_bin(10.0f, 10.0f, 100.0f, 0.15f, bins), 0);
    EXPECT_EQ(physics::lidar_range_bin(9.999f, 10.0f, 100.0f, 0.15f, bins), -1);
    EXPECT_EQ(physics::lidar_range_bin(100.01f, 0.0f, 100.0f, 0.15f, bins), -1);
    EXPECT_EQ(physics::lidar_range_bin(kNaN, 0.0f, 100.0f, 0.15f, bins), -1);
    // The range lies inside this open-ended window, but 3e38 / 1e-30 overflows a float. It has to
    // give -1, since casting such a value to an int is undefined.
    EXPECT_EQ(physics::lidar_range_bin(3e38f, 0.0f, kInf, 1e-30f, bins), -1);
    // Steps of 37 visit bin 0 and, as 18 x 37 = 666, also the last bin. Each centre must map back
    // to its own bin.
    for (int k = 0; k < bins; k += 37) {
        const float centre = physics::lidar_bin_centre_range(k, 0.0f, 0.15f);
        EXPECT_EQ(physics::lidar_range_bin(centre, 0.0f, 100.0f, 0.15f, bins), k);
    }

    // The bins whose centres lie in [a, b), against a direct count.
    std::mt19937 rng(7);
    // The window below runs from 2 m to about 102 m, so draws from -5 to 110 also fall before and
    // beyond it and exercise the clamping.
    std::uniform_real_distribution<float> u(-5.0f, 110.0f);
    for (int i = 0; i < 200; ++i) {
        // The two are left unordered on purpose of the comparison: when b is below a, both the bin
        // range and the direct test are empty.
        const float a = u(rng), b = u(rng);
        // The number of centres below a limit is also the index of the first centre at or above
        // it, which makes [k0, k1) half open. With centres at 2.075, 2.225 and so on, a limit of
        // 2.2 gives 1.
        const int k0 = physics::lidar_bins_centred_below(a, 2.0f, 0.15f, bins);
        const int k1 = physics::lidar_bins_centred_below(b, 2.0f, 0.15f, bins);
        for (int k = 0; k < bins; ++k) {
            const float c = physics::lidar_bin_centre_range(k, 2.0f, 0.15f);
            EXPECT_EQ(k >= k0 && k < k1, c >= a && c < b) << a << " " << b << " " << k;
        }
    }
    // Infinite limits clamp to the whole window or to none of it, and NaN counts as no bins, so a
    // loop over the result stays within the array.
    EXPECT_EQ(physics::lidar_bins_centred_below(kInf, 0.0f, 0.15f, bins), bins);
    EXPECT_EQ(physics::lidar_bins_centred_below(-kInf, 0.0f, 0.15f, bins), 0);
    EXPECT_EQ(physics::lidar_bins_centred_below(kNaN, 0.0f, 0.15f, bins), 0);

    // The shares of the bins an interval covers add up to its length inside
    // the window, each share in [0, 1] and whole bins exactly 1; no bin
    // outside the span is touched.
    for (int i = 0; i < 200; ++i) {
        float a = u(rng), b = u(rng);
        if (a > b) std::swap(a, b);
        // Ranges become positions in units of bins. From 2.15 m to 2.375 m is 1 to 2.5, so bin 1
        // is covered wholly, bin 2 by half, and the shares add up to 1.5.
        const float u0 = physics::lidar_bin_coordinate(a, 2.0f, 0.15f);
        const float u1 = physics::lidar_bin_coordinate(b, 2.0f, 0.15f);
        const int first = physics::lidar_bin_span_first(u0, bins), end = physics::lidar_bin_span_end(u1, bins);
        double sum = 0.0;
        for (int k = 0; k < bins; ++k) {
            const float f = physics::lidar_bin_overlap_fraction(k, u0, u1);
            EXPECT_TRUE(f >= 0.0f && f <= 1.0f) << k;
            // Bins outside [first, end) must have no share, so a loop limited to that span loses
            // nothing.
            if (k < first || k >= end) {
                EXPECT_EQ(f, 0.0f) << a << " " << b << " " << k;
            }
            // The first and last bins of the span are left out because the interval may cover them
            // in part. Those between must give exactly 1, without rounding.
            if (k > first && k + 1 < end) {
                EXPECT_EQ(f, 1.0f) << a << " " << b << " " << k;
            }
            sum += f;
        }
        // Length of the overlap of [u0, u1] with [0, bins]. The outer max turns the negative
        // result for an interval wholly outside the window into zero.
        const double inside = std::max(0.0, std::min<double>(u1, bins) - std::max<double>(u0, 0.0));
        EXPECT_NEAR(sum, inside, 1e-4) << a << " " << b;
    }
    // NaN gives 0 for both ends, an empty span, so such an interval deposits nothing.
    EXPECT_EQ(physics::lidar_bin_span_first(kNaN, bins), 0);
    EXPECT_EQ(physics::lidar_bin_span_end(kNaN, bins), 0);
    EXPECT_EQ(physics::lidar_bin_span_end(kInf, bins), bins);
    EXPECT_EQ(physics::lidar_bin_span_first(-kInf, bins), 0);
}

TEST(LidarRangeAxis, WaveformsStartAtZero) {
    const std::vector<float> w = make_lidar_waveform(3, 667, 2);
    ASSERT_EQ(w.size(), 3u * 667u * 2u);
    // ASSERT stops at the first nonzero sample instead of reporting up to 4002 of them.
    for (float v : w) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(message_of<std::length_error>([] { make_lidar_waveform(3, -1, 2); }),
              "LiDAR waveform extents must not be negative");
    // The product is 2^90. Two of the factors give 2^60, which still fits a 64-bit size_t, so the
    // multiplication by the third needs its own overflow check.
    EXPECT_EQ(message_of<std::invalid_argument>([] { make_lidar_waveform(1 << 30, 1 << 30, 1 << 30); }),
              "LiDAR waveform size overflows size_t");
}

TEST(LidarRoundTrip, AnEchoArrivesAfterTwiceItsRangeAtTheSpeedOfLight) {
    // 50 m: the light goes out and back, 100 m in total.
    EXPECT_DOUBLE_EQ(physics::lidar_round_trip_seconds(50.0), 100.0 / kC);
    // The timeline of a return row uses the same time.
    const float row[8] = {0, 0, 0, 1, 1, 1, 50.0f, 1.0f};
    // The row's last column names pulse 1, so its emission time is 2.0 s and the 0.5 s of pulse 0
    // must not appear.
    const double times[2] = {0.5, 2.0};
    const LidarReturnTimeline t = build_lidar_return_timeline(row, 8, times, 2);
    EXPECT_EQ(t.emission_times[0], 2.0);
    EXPECT_NEAR(t.arrival_times[0] - 2.0, 100.0 / kC, 1e-15);
}

TEST(LidarDirectReturns, WidenIntoFirstOfOneRows) {
    // A record is six floats: position, energy, pulse index, range. The full row puts 1 and 1 for
    // return number and count after the energy and swaps the last two, so 7, 42.5 becomes 42.5, 7.
    const std::vector<float> records = {1, 2, 3, 0.25f, 7, 42.5f, 4, 5, 6, 0.5f, 9, 11.0f};
    std::vector<float> points;
    decode_direct_lidar_returns(records.data(), records.size(), 2, points);
    EXPECT_EQ(points, (std::vector<float>{1, 2, 3, 0.25f, 1, 1, 42.5f, 7, 4, 5, 6, 0.5f, 1, 1, 11.0f, 9}));
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { decode_direct_lidar_returns(records.data(), records.size() - 1, 2, points); }),
              "direct LiDAR return buffer length mismatch");
    // The pointer is null as well, but the message is about the negative count, which must be
    // refused before it is used in a size.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { decode_direct_lidar_returns(nullptr, 0, -1, points); }),
              "direct LiDAR return count must not be negative");
    // Two rows of eight from the first call: both refused calls left the earlier output in place.
    EXPECT_EQ(points.size(), 16u);
}

TEST(LidarBeamPattern, WeighsTheFootprintLikeAGaussianBeam) {
    struct Case {
        int n;
        std::size_t samples;
    };
    // The counts match a lattice of n + 1 points a side over [-1, 1], cut to the unit circle: n =
    // 2 leaves the centre and four rim points, n = 10 gives 81. For n = 1 just the four corners
    // exist, all outside, yet one sample is expected. The 0 for n = 25 means its count is not
    // checked.
    for (const Case c : {Case{10, 81}, Case{2, 5}, Case{3, 4}, Case{1, 1}, Case{25, 0}}) {
        SCOPED_TRACE(c.n);
        const BeamSamplePattern p = build_beam_sample_pattern(c.n, false);
        ASSERT_EQ(p.offsets.size(), 2 * p.weights.size());
        if (c.samples != 0) {
            EXPECT_EQ(p.weights.size(), c.samples);
        }
        EXPECT_NEAR(sum_of(p.weights), 1.0, 1e-6);
        // The irradiance profile: weight relative to the centre is 0.368^(r^2),
        // the same for every sample at the same radius.
        double w_centre = 0.0;
        for (std::size_t s = 0; s < p.weights.size(); ++s) {
            const double x = p.offsets[2 * s], y = p.offsets[2 * s + 1];
            // The small excess lets points exactly on the rim pass after float rounding.
            EXPECT_LE(x * x + y * y, 1.0001);
            // Needs a sample at exactly (0, 0). Without one w_centre stays 0 and the profile check
            // below is skipped, as for n = 3.
            if (x == 0.0 && y == 0.0) w_centre = p.weights[s];
        }
        for (std::size_t s = 0; s < p.weights.size(); ++s) {
            const double x = p.offsets[2 * s], y = p.offsets[2 * s + 1];
            // At the rim, r = 1, a sample weighs 0.368 of the centre one; at half the radius about
            // 0.779.
            const double profile = std::exp(std::log(0.368) * (x * x + y * y));
            if (w_centre > 0.0) {
                EXPECT_NEAR(p.weights[s] / w_centre, profile, 1e-5);
            }
        }
    }
    // n = 3 has no centre point: four equal samples.
    const BeamSamplePattern three = build_beam_sample_pattern(3, false);
    for (float w : three.weights) EXPECT_FLOAT_EQ(w, 0.25f);
    // First-hit runs trace the centre alone.
    const BeamSamplePattern single = build_beam_sample_pattern(10, true);
    // The second argument overrides n: one sample on the axis with the full weight, instead of the
    // 81 that n = 10 gives otherwise.
    EXPECT_EQ(single.offsets, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(single.weights, (std::vector<float>{1.0f}));
    // The last value is the smallest int, written as a difference because 2147483648 does not fit
    // an int. The check holds in both modes, so asking for the centre alone does not excuse a bad
    // n.
    for (int n : {0, -1, -2147483647 - 1}) {
        for (bool s : {false, true}) {
            EXPECT_EQ(message_of<std::invalid_argument>([&] { build_beam_sample_pattern(n, s); }),
                      "beam_samples_per_dim must be at least 1");
        }
    }
}

TEST(LidarBeamPattern, SampleDirectionsFillTheBeamCone) {
    const float half_angle = 0.05f;
    // Offsets lie on the unit disc, and the tangent scales them to the beam's cross-section one
    // metre along the axis.
    const float tan_half = std::tan(half_angle);
    const BeamSamplePattern p = build_beam_sample_pattern(6, false);
    // Straight down, tilted, general and horizontal unit axes, so that the sideways directions
    // built around the axis are tested in different orientations.
    for (const physics::Vec3 n : {physics::Vec3{0, 0, -1}, physics::Vec3{0.6f, 0, -0.8f},
                                  physics::Vec3{0.48f, 0.6f, 0.64f}, physics::Vec3{1, 0, 0}}) {
        double mx = 0, my = 0, mz = 0;
        for (std::size_t s = 0; s < p.weights.size(); ++s) {
            const float x = p.offsets[2 * s], y = p.offsets[2 * s + 1];
            const physics::Vec3 d = physics::lidar_beam_sample_direction(n, tan_half, x, y);
            EXPECT_NEAR(physics::length(d), 1.0, 1e-6);
            // Off the axis by atan(tan(half angle) x r): the rim is the half angle.
            const double cx = double(d.y) * n.z - double(d.z) * n.y, cy = double(d.z) * n.x - double(d.x) * n.z,
                         cz = double(d.x) * n.y - double(d.y) * n.x;
            // The arctangent of cross and dot product stays accurate near zero, where an arccosine
            // of the dot product would lose digits needed for the 1e-6 tolerance.
            const double angle = std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), double(physics::dot(d, n)));
            EXPECT_NEAR(angle, std::atan(tan_half * std::sqrt(x * x + y * y)), 1e-6);
            mx += p.weights[s] * d.x;
            my += p.weights[s] * d.y;
            mz += p.weights[s] * d.z;
        }
        // A symmetric footprint points, on average, along the pulse.
        const double l = std::sqrt(mx * mx + my * my + mz * mz);
        // The weighted mean is shorter than a unit vector because the samples spread, so it is
        // divided by its length before comparison with the axis.
        EXPECT_NEAR(mx / l, n.x, 1e-6);
        EXPECT_NEAR(my / l, n.y, 1e-6);
        EXPECT_NEAR(mz / l, n.z, 1e-6);
    }
}

TEST(LidarEcho, LambertianPlaneAndVolumeSlabObeyTheLidarEquation) {
    // A nadir pulse of unit energy on a Lambertian plane of reflectance 0.5 at
    // 50 m, receiver area 0.1 m^2: rho E A / (pi r^2).
    const float rho = 0.5f, area = 0.1f, range = 50.0f;
    // A Lambertian surface reflects rho / pi per steradian, times the cosine of incidence, which
    // is 1 at nadir.
    const float response = rho / 3.14159265f * 1.0f;
    const double expected = 0.5 * 1.0 * 0.1 / (M_PI * 50.0 * 50.0);
    EXPECT_NEAR(physics::lidar_surface_echo(area, range, 1.0f, 1.0f, response, 1.0f), expected, 1e-6 * expected);
    // Pins the reference formula to a literal, so a slip in the expression above cannot go
    // unnoticed when both sides share it.
    EXPECT_NEAR(expected, 6.3662e-6, 1e-9);
    // Inverse-square law, and beam samples sharing the pulse energy add up to it.
    EXPECT_NEAR(physics::lidar_surface_echo(area, 2 * range, 1.0f, 1.0f, response, 1.0f), expected / 4,
                1e-6 * expected);
    const BeamSamplePattern beam = build_beam_sample_pattern(10, false);
    double total = 0.0;
    // Each sample carries its weight as its pulse energy. The weights sum to one, so the total is
    // a single full echo scaled by the last factor, 0.25.
    for (float w : beam.weights) total += physics::lidar_surface_echo(area, range, w, 1.0f, response, 0.25f);
    EXPECT_NEAR(total, 0.25 * expected, 1e-5 * expected);

    // A uniform backscattering slab from r0 to r1 (coefficient beta per metre
    // and steradian, no extinction) returns E A beta (1 / r0 - 1 / r1).
    const float beta = 0.02f, r0 = 20.0f, r1 = 26.0f, resolution = 0.01f;
    // 6 m in 0.01 m bins is 600. Rounding rather than truncating matters because the float
    // quotient can land just below the whole number.
    const int slab_bins = static_cast<int>(std::lround((r1 - r0) / resolution));
    double slab = 0.0;
    for (int k = 0; k < slab_bins; ++k) {
        const float r = physics::lidar_bin_centre_range(k, r0, resolution);
        // The factor leaves out the backscatter coefficient, so beta is multiplied in here. Taking
        // each bin at its centre makes the sum a midpoint rule for the integral of 1 / r^2.
        slab += physics::lidar_volume_echo_factor(1.0f, 1.0f, 1.0f, area, resolution, r) * beta;
    }
    // 0.1 x 0.02 x (1/20 - 1/26) is about 2.31e-5.
    const double analytic = 1.0 * area * beta * (1.0 / r0 - 1.0 / r1);
    EXPECT_NEAR(slab, analytic, 1e-4 * analytic);
    // At range zero a bare 1 / r^2 would be infinite and would spread through later sums, so the
    // factor must stay finite there.
    EXPECT_TRUE(std::isfinite(physics::lidar_volume_echo_factor(1.0f, 1.0f, 1.0f, area, resolution, 0.0f)));
}

// The pulse checks of every run read nothing they have not sized first: the
// buffers below hold one pulse while the counts claim more.
TEST(LidarRunPulses, AreCheckedBeforeAnyRead) {
    const float one[3] = {0.0f, 0.0f, -1.0f};
    const double time = 0.0;
    // Builds a pulse set whose claimed lengths are independent of the real buffers. Origins and
    // directions share the three floats of one, and the pointers stay valid while this test runs.
    auto pulses = [&](std::int64_t n, std::size_t origins, std::size_t directions, std::size_t times) {
        LidarPulses p;
        p.origins = one;
        p.origin_floats = origins;
        p.directions = one;
        p.direction_floats = directions;
        p.times = &time;
        p.time_count = times;
        p.num_pulses = n;
        return p;
    };
    EXPECT_NO_THROW(check_lidar_pulses(pulses(1, 3, 3, 1), "Embree"));
    // One past the limit, with lengths that agree with the count, so that just the limit can
    // refuse it. Reading by those lengths would run far beyond the single pulse.
    const std::int64_t too_many = kMaxLidarRunPulses + 1;
    const std::size_t many = static_cast<std::size_t>(too_many);
    struct Case {
        LidarPulses p;
        const char* message;
    };
    LidarPulses absent = pulses(1, 3, 3, 1);
    // The time count still says 1, so the pointer itself has to be checked.
    absent.times = nullptr;
    // Lengths must match exactly: 2 origin floats are too few and 6 direction floats too many for
    // one pulse. A count of -1 is caught as a mismatch with the times, while zero pulses agree
    // with their empty buffers and need a refusal of their own.
    const Case cases[] = {
        {absent, "Embree LiDAR requires a pulse timeline"},
        {pulses(2, 6, 6, 1), "pulse_times must have num_pulses values"},
        {pulses(-1, 0, 0, 0), "pulse_times must have num_pulses values"},
        {pulses(too_many, 3 * many, 3 * many, many),
         "num_pulses must be at most 16777216 (pulse indices are stored as float32)"},
        {pulses(1, 2, 3, 1), "pulse_origins must have 3 x num_pulses values"},
        {pulses(1, 3, 6, 1), "pulse_directions must have 3 x num_pulses values"},
        {pulses(0, 0, 0, 0), "transient timeline requires a non-empty pulse timeline"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { check_lidar_pulses(c.p, "Embree"); }), c.message);
    }
}
