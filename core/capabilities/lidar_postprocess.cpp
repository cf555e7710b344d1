/*
 * Smooths recorded pulse waveforms with a Gaussian receiver kernel, finds the peaks in them and
 * appends each peak as an 8-float row. The waveform path runs in order: lidar_bin_count sizes the
 * range axis, make_lidar_waveform allocates zeros, make_receiver_kernel builds the taps, a
 * convolve function smooths, and an extract function reads the smoothed values. The whole-run and
 * single-pulse forms share the same file-local helpers, which is what keeps their results equal.
 * First-hit records skip all of this and are only widened by decode_direct_lidar_returns. No state
 * survives a call, and in the parallel loops a pulse writes only to its own slice.
 */
#include "core/capabilities/lidar_postprocess.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "core/capabilities/input_checks.h"
#include "core/capabilities/lidar_timeline.h"
#include "core/physics/lidar_pulse.h"
#include "core/physics/lidar_waveform.h"

namespace vorn {
namespace {

// Below this many pulses the post-processing stays on the calling thread.
constexpr std::int64_t kParallelPulses = 1024;

// The negated comparison refuses NaN along with zero and negative values; isfinite then catches
// +infinity.
void check_resolution(float range_resolution) {
    if (!(range_resolution > 0.0f) || !std::isfinite(range_resolution)) {
        throw std::invalid_argument("range_resolution must be finite and positive");
    }
}

// The waveform must hold exactly num_pulses x num_bins x num_wavelengths values.
void check_waveform_extents(std::size_t size, std::int32_t num_pulses, std::int32_t num_bins,
                            std::int32_t num_wavelengths) {
    // Signs are tested before the casts below, because a negative int32 turned into uint64 would
    // become a huge extent.
    if (num_pulses < 0 || num_bins < 0 || num_wavelengths < 0) {
        throw std::invalid_argument("LiDAR waveform extents must not be negative");
    }
    // The product is taken in 64 bits: 4,000,000 pulses of 667 bins already make 2,668,000,000
    // values, past the int32 range.
    const std::uint64_t expected =
        checked_extent_product({static_cast<std::uint64_t>(num_pulses), static_cast<std::uint64_t>(num_bins),
                                static_cast<std::uint64_t>(num_wavelengths)},
                               "LiDAR waveform");
    if (expected != size) throw std::invalid_argument("LiDAR waveform buffer length mismatch");
}

// How many returns one pulse has, up to `limit`.
std::int32_t count_pulse_returns(const float* pulse, std::int64_t nb, std::int64_t nw, float threshold,
                                 std::int32_t limit) {
    // A counting call: zero rows are requested and the output is null, so the ray, index and range
    // arguments are placeholders. The threshold and the bin span from 1 to nb - 1 must stay the
    // same as in write_pulse_rows, or the count would not match the rows written later.
    return physics::lidar_pulse_returns(pulse, nb, nw, nullptr, nullptr, 0, 0.0f, 1.0f, threshold, limit, 1, nb - 1,
                                        0, nullptr);
}

void check_rays(const LidarPulseRays& rays, std::int32_t num_pulses) {
    // Expects a non-negative pulse count, since a negative one would wrap in the cast;
    // extract_lidar_points returns early for those. Buffers longer than needed are accepted.
    const std::size_t need = static_cast<std::size_t>(num_pulses) * 3;
    if (rays.origins == nullptr || rays.origin_floats < need) {
        throw std::invalid_argument("pulse origins must hold 3 values per pulse");
    }
    if (rays.directions == nullptr || rays.direction_floats < need) {
        throw std::invalid_argument("pulse directions must hold 3 values per pulse");
    }
}


// Convolves one pulse into `res`, writing only the bins within h of a
// non-zero input: every other bin of the convolution is +0 exactly, which
// `res` must already hold.
void convolve_active_bins(const float* src, float* res, std::int64_t nb, std::int64_t nw, const float* taps,
                          std::int64_t h) {
    // Limits the work to the lit part of the pulse, so a sparse waveform costs little however long
    // its range axis is. An empty pulse comes back with first above last and leaves `res` at zero.
    const physics::LidarActiveBins active =
        physics::lidar_active_bins(src, static_cast<std::int32_t>(nb), static_cast<std::int32_t>(nw));
    if (active.first > active.last) return;
    // The lit span grows by h on both sides and is clamped to the axis. With bins 100 to 120 lit
    // and h = 5, bins 95 to 125 are written; with first = 2 the lower end would be -3 and becomes
    // 0.
    const std::int64_t lo = std::max<std::int64_t>(active.first - h, 0);
    const std::int64_t hi = std::min<std::int64_t>(active.last + h, nb - 1);
    for (std::int64_t j = lo; j <= hi; ++j) {
        // `src` and `res` must be separate buffers, because later bins still need the unsmoothed
        // values of earlier ones.
        for (std::int64_t w = 0; w < nw; ++w) res[j * nw + w] = physics::lidar_smoothed_value(src, j, w, nb, nw, taps, h);
    }
}

void check_kernel(const ReceiverKernel& kernel) {
    // Widened to 64 bits so that 2h + 1 cannot overflow. A half width of 3 needs exactly 7 taps.
    const std::int64_t h = kernel.half_width;
    if (h < 0 || kernel.taps.size() != static_cast<std::size_t>(2 * h + 1)) {
        throw std::invalid_argument("receiver kernel is malformed");
    }
    // Skipping the dark bins relies on zero times a tap being zero. An infinite or NaN tap would
    // give NaN there, so the shortcut would no longer equal the full convolution.
    for (float tap : kernel.taps) {
        if (!std::isfinite(tap)) throw std::invalid_argument("receiver kernel is malformed");
    }
}

// Writes the `count` return rows of one pulse from row0 on.
void write_pulse_rows(const float* pulse, std::int64_t nb, std::int64_t nw, const float* o, const float* d,
                      std::int64_t index, float min_range, float range_resolution, float peak_threshold,
                      std::int32_t count, float* row0) {
    // The called function fixes the column order itself, so changing these constants alone has to
    // stop the build.
    static_assert(kLidarPointColumns == 8 && kLidarPointRangeColumn == 6 && kLidarPointPulseIndexColumn == 7,
                  "the row layout of lidar_pulse_returns");
    // The count from the first pass serves both as the return limit and as the number of rows to
    // write, so row0 needs room for count x 8 floats.
    physics::lidar_pulse_returns(pulse, nb, nw, o, d, index, min_range, range_resolution, peak_threshold, count, 1,
                                 nb - 1, count, row0);
}

}  // namespace

// Exactly 2^24 pulses pass, because their last index is 16777215. Index 16777217 would round to
// 16777216 in float32 and two pulses would share a number.
void check_lidar_pulse_count(std::int64_t num_pulses) {
    if (num_pulses > kMaxLidarRunPulses) {
        throw std::invalid_argument("num_pulses must be at most 16777216 (pulse indices are stored as float32)");
    }
}

// A window from 0 to 100 m at 0.15 m gives q of about 666.67, hence 667 bins. Equal bounds give
// one bin.
std::int32_t lidar_bin_count(float min_range, float max_range, float range_resolution) {
    check_resolution(range_resolution);
    if (!std::isfinite(min_range) || !std::isfinite(max_range)) {
        throw std::invalid_argument("min_range and max_range must be finite");
    }
    if (max_range < min_range) throw std::length_error("max_range must not be below min_range");
    // The subtraction or the division can overflow to infinity; the negated test below refuses
    // that too, so the cast to int32 only sees values in range.
    const float q = (max_range - min_range) / range_resolution;
    // The largest float below 2^31 with room for the +1.
    if (!(q < 2147483520.0f)) {
        std::ostringstream text;
        text << "LiDAR range window holds too many range bins: (max_range - min_range) / range_resolution = "
             << q << " bins, at most 2147483519 (int32 bin indexing)";
        throw std::length_error(text.str());
    }
    // The largest float that passes is 2147483392, as floats here lie 128 apart, so adding 1 still
    // fits.
    return static_cast<std::int32_t>(q) + 1;
}

std::vector<float> make_lidar_waveform(std::int64_t num_pulses, std::int64_t num_bins, std::int64_t num_wavelengths) {
    if (num_pulses < 0 || num_bins < 0 || num_wavelengths < 0) {
        throw std::length_error("LiDAR waveform extents must not be negative");
    }
    const std::uint64_t size = checked_extent_product(
        {static_cast<std::uint64_t>(num_pulses), static_cast<std::uint64_t>(num_bins),
         static_cast<std::uint64_t>(num_wavelengths)},
        "LiDAR waveform");
    // Also keeps the cast to size_t below from truncating where size_t is narrower than 64 bits.
    if (size > std::vector<float>().max_size()) throw std::length_error("LiDAR waveform is too large");
    return std::vector<float>(static_cast<std::size_t>(size), 0.0f);
}

ReceiverKernel make_receiver_kernel(float pulse_fwhm_ns, float range_resolution) {
    if (!(pulse_fwhm_ns > 0.0f) || !std::isfinite(pulse_fwhm_ns)) {
        throw std::invalid_argument("pulse_fwhm_ns must be finite and positive");
    }
    check_resolution(range_resolution);
    ReceiverKernel kernel;
    kernel.sigma = physics::lidar_pulse_sigma_m(pulse_fwhm_ns);
    // A pulse so short that sigma^2 vanishes in single precision has no
    // defined taps.
    if (!(kernel.sigma * kernel.sigma > 0.0f)) throw std::invalid_argument("pulse_fwhm_ns is too small to resolve");
    // A negative half width is the signal that the kernel is too wide to count, so it must be
    // tested before it sizes the taps.
    kernel.half_width = physics::lidar_receiver_half_width(kernel.sigma, range_resolution);
    if (kernel.half_width < 0) throw std::length_error("receiver kernel is too wide for the range resolution");
    const std::int32_t h = kernel.half_width;
    // Computed in 64 bits, since 2h + 1 can pass the int32 range for a large h.
    kernel.taps.resize(static_cast<std::size_t>(2 * static_cast<std::int64_t>(h) + 1));
    float sum = 0.0f;
    for (std::int64_t i = 0; i <= 2 * static_cast<std::int64_t>(h); ++i) {
        // Index i maps to the bin offset i - h: for h = 2, indices 0 to 4 give offsets -2 to 2.
        const float tap = physics::lidar_receiver_tap(static_cast<std::int32_t>(i - h), range_resolution, kernel.sigma);
        kernel.taps[static_cast<std::size_t>(i)] = tap;
        sum += tap;
    }
    // Dividing by the sum makes the taps add to 1 up to float rounding, so smoothing keeps an
    // echo's energy unless part of it falls off the ends of the axis.
    for (float& tap : kernel.taps) tap /= sum;
    return kernel;
}

void convolve_lidar_waveforms(std::vector<float>& waveform, std::int32_t num_pulses, std::int32_t num_bins,
                              std::int32_t num_wavelengths, const ReceiverKernel& kernel) {
    check_waveform_extents(waveform.size(), num_pulses, num_bins, num_wavelengths);
    check_kernel(kernel);
    if (waveform.empty()) return;
    // The zero fill is required, because convolve_active_bins leaves untouched bins as they are. A
    // second buffer of the waveform's full size is alive until the function returns.
    std::vector<float> out(waveform.size(), 0.0f);
    const float* in = waveform.data();
    float* dst = out.data();
    const std::int64_t nb = num_bins;
    const std::int64_t nw = num_wavelengths;
    const std::int64_t stride = nb * nw;
    const std::int64_t np = num_pulses;
#pragma omp parallel for schedule(static) if (np >= kParallelPulses)
    for (std::int64_t p = 0; p < np; ++p) {
        convolve_active_bins(in + p * stride, dst + p * stride, nb, nw, kernel.taps.data(), kernel.half_width);
    }
    // The swap avoids a copy, but pointers into the caller's old buffer dangle once `out` is
    // destroyed.
    waveform.swap(out);
}

void convolve_lidar_pulse(const float* in, float* out, std::int32_t num_bins, std::int32_t num_wavelengths,
                          const ReceiverKernel& kernel) {
    if (num_bins < 0 || num_wavelengths < 0) throw std::length_error("LiDAR waveform extents must not be negative");
    check_kernel(kernel);
    const std::int64_t nb = num_bins, nw = num_wavelengths;
    if (nb * nw == 0) return;
    // `out` may still hold an earlier pulse, and bins outside the active span are not written
    // below.
    std::fill(out, out + nb * nw, 0.0f);
    convolve_active_bins(in, out, nb, nw, kernel.taps.data(), kernel.half_width);
}

void extract_lidar_points(const std::vector<float>& waveform, const LidarPulseRays& rays, std::int32_t num_pulses,
                          std::int32_t num_bins, std::int32_t num_wavelengths, float min_range,
                          float range_resolution, float peak_threshold, std::int32_t max_returns_per_pulse,
                          std::vector<float>& points) {
    const std::int32_t limit = std::max<std::int32_t>(0, max_returns_per_pulse);
    // Returning before the checks means a run that asks for no returns is accepted even when its
    // buffers do not match.
    if (limit == 0 || num_pulses <= 0) return;
    check_lidar_pulse_count(num_pulses);
    check_waveform_extents(waveform.size(), num_pulses, num_bins, num_wavelengths);
    check_rays(rays, num_pulses);

    const std::int64_t np = num_pulses;
    const std::int64_t nb = num_bins;
    const std::int64_t nw = num_wavelengths;
    const std::int64_t stride = nb * nw;
    const float* wave = waveform.data();

    // Two passes instead of max_returns slots per pulse: count each pulse's
    // returns, then write every row straight to its place. The rows land in
    // pulse order whatever the thread count, and memory stays that of the
    // rows themselves.
    std::vector<std::int32_t> counts(static_cast<std::size_t>(np), 0);
#pragma omp parallel for schedule(static) if (np >= kParallelPulses)
    for (std::int64_t p = 0; p < np; ++p) {
        counts[static_cast<std::size_t>(p)] = count_pulse_returns(wave + p * stride, nb, nw, peak_threshold, limit);
    }
    // A running sum turns counts into row offsets: counts 2, 0, 3 give first rows 0, 2, 2 and 5
    // rows in total.
    std::vector<std::uint64_t> first_row(static_cast<std::size_t>(np), 0);
    std::uint64_t rows = 0;
    for (std::int64_t p = 0; p < np; ++p) {
        first_row[static_cast<std::size_t>(p)] = rows;
        rows += static_cast<std::uint64_t>(counts[static_cast<std::size_t>(p)]);
    }
    if (rows == 0) return;
    // Rows go after those already in `points`. The vector grows only once every check has passed,
    // and `out` is taken after the resize because that may move the storage.
    const std::size_t base = points.size();
    points.resize(base + static_cast<std::size_t>(rows) * kLidarPointColumns);
    float* out = points.data() + base;
    const float* origins = rays.origins;
    const float* directions = rays.directions;
#pragma omp parallel for schedule(static) if (np >= kParallelPulses)
    for (std::int64_t p = 0; p < np; ++p) {
        const std::int32_t count = counts[static_cast<std::size_t>(p)];
        if (count == 0) continue;
        write_pulse_rows(wave + p * stride, nb, nw, origins + 3 * p, directions + 3 * p, p, min_range,
                         range_resolution, peak_threshold, count,
                         out + first_row[static_cast<std::size_t>(p)] * kLidarPointColumns);
    }
}

void extract_lidar_pulse_points(const float* pulse_waveform, std::int32_t num_bins, std::int32_t num_wavelengths,
                                const float* origin, const float* direction, std::int64_t pulse_index,
                                float min_range, float range_resolution, float peak_threshold,
                                std::int32_t max_returns_per_pulse, std::vector<float>& points) {
    const std::int32_t limit = std::max<std::int32_t>(0, max_returns_per_pulse);
    if (limit == 0 || num_bins < 0 || num_wavelengths < 0) return;
    // The upper bound is exclusive here since this is an index, not a count.
    if (pulse_index < 0 || pulse_index >= kMaxLidarRunPulses) {
        throw std::invalid_argument("num_pulses must be at most 16777216 (pulse indices are stored as float32)");
    }
    const std::int64_t nb = num_bins, nw = num_wavelengths;
    const std::int32_t count = count_pulse_returns(pulse_waveform, nb, nw, peak_threshold, limit);
    if (count == 0) return;
    // Rows are appended in call order, so calls in ascending pulse order reproduce the whole-run
    // order. Concurrent calls must not share `points`.
    const std::size_t base = points.size();
    points.resize(base + static_cast<std::size_t>(count) * kLidarPointColumns);
    write_pulse_rows(pulse_waveform, nb, nw, origin, direction, pulse_index, min_range, range_resolution,
                     peak_threshold, count, points.data() + base);
}

void decode_direct_lidar_returns(const float* records, std::size_t record_floats, std::int64_t count,
                                 std::vector<float>& points) {
    if (count < 0) throw std::invalid_argument("direct LiDAR return count must not be negative");
    if (count == 0) return;
    // Dividing the buffer length avoids overflow in count x 6, and a partial record does not
    // count: 13 floats hold 2 records.
    if (records == nullptr || record_floats / kLidarDirectReturnColumns < static_cast<std::uint64_t>(count)) {
        throw std::invalid_argument("direct LiDAR return buffer length mismatch");
    }
    const std::size_t n = static_cast<std::size_t>(count);
    // Reserving once avoids repeated growth, but it may move the storage, so `records` must not
    // point into `points`.
    points.reserve(points.size() + n * kLidarPointColumns);
    for (std::size_t i = 0; i < n; ++i) {
        const float* r = records + i * kLidarDirectReturnColumns;
        // The last two fields change places: range, r[5], comes before pulse index, r[4], in a
        // point row. The two ones are the return number and the return total.
        points.insert(points.end(), {r[0], r[1], r[2], r[3], 1.0f, 1.0f, r[5], r[4]});
    }
}

}  // namespace vorn
