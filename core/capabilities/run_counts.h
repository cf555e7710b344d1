// The counts of the work a run is asked for (photons, samples x pixels, beam
// samples x pulses, rays x elements) and the products and sums made of them,
// in checked 64-bit arithmetic: an overflow is detected, never wrapped, and
// the run is refused before it starts with std::overflow_error (OverflowError
// in Python) naming the arguments counted. Counts that can be counted are the
// caller's to ask for, however long they take. The counts given are never
// negative (runs refuse negative ones first).
#pragma once

#include <cstdint>
#include <limits>

namespace vorn {

inline constexpr std::int64_t kMaxRunCount = std::numeric_limits<std::int64_t>::max();

// a x b, or std::overflow_error "<what> (<a> x <b>) exceeds <limit>, the most
// the run can count" when it is larger than `limit`. `what` names the
// arguments, e.g. "spp x sensor pixels".
std::int64_t count_product(std::int64_t a, std::int64_t b, const char* what, std::int64_t limit = kMaxRunCount);

// a + b, refused as count_product refuses ("<what> (<a> + <b>) exceeds ...").
std::int64_t count_sum(std::int64_t a, std::int64_t b, const char* what, std::int64_t limit = kMaxRunCount);

// The batches of `batch` items (at least 1) that hold `count` items, without
// the overflow of (count + batch - 1) / batch near the largest count.
constexpr std::int64_t batch_count(std::int64_t count, std::int64_t batch) {
    return count / batch + (count % batch != 0 ? 1 : 0);
}

// The end of the batch that starts at item `first` of `count`: first + batch,
// or count for the last batch, without the overflow of first + batch.
constexpr std::int64_t batch_end(std::int64_t first, std::int64_t batch, std::int64_t count) {
    return count - first > batch ? first + batch : count;
}

}  // namespace vorn
