/*
 * Adapts the size of work pieces towards a target duration: done() measures the time since the
 * previous mark and took() rescales the size from that pace, within bounds. Fixing the size turns
 * the adaptation off.
 */
#include "core/runtime/piece_sizer.h"

#include <algorithm>
#include <cstdlib>

namespace vorn::runtime {

PieceSizer::PieceSizer(std::uint64_t first, std::uint64_t smallest, std::uint64_t largest)
    : largest_(std::max<std::uint64_t>(largest, 1)), mark_(std::chrono::steady_clock::now()) {
    // Needs largest_ settled first, as clamp requires ordered bounds: smallest 50 with largest 20
    // becomes 20.
    smallest_ = std::clamp<std::uint64_t>(smallest, 1, largest_);
    size_ = std::clamp(first, smallest_, largest_);
}

void PieceSizer::fix(std::uint64_t units) {
    fixed_ = true;
    size_ = std::clamp<std::uint64_t>(units, 1, largest_);
}

void PieceSizer::done(std::uint64_t units) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - mark_).count();
    mark_ = now;
    took(units, seconds);
}

void PieceSizer::took(std::uint64_t units, double seconds) {
    if (fixed_ || units == 0) return;
    const double target = std::chrono::duration<double>(kPieceTarget).count();
    // Units the last piece's pace would fit in the target; a piece too short
    // for the clock counts as four times faster than needed.
    const double fits =
        seconds > 0.0 ? static_cast<double>(units) * target / seconds : 4.0 * static_cast<double>(size_);
    // Growth is at most fourfold per piece: at size 100, a full piece done in a tenth of the
    // target fits 1000 but yields 400.
    double next = std::min(fits, 4.0 * static_cast<double>(size_));
    // A piece shorter than the current size, such as a remainder, may lower the size but not raise
    // it.
    if (units < size_) next = std::min(next, static_cast<double>(size_));
    const double bounded = std::clamp(next, static_cast<double>(smallest_), static_cast<double>(largest_));
    size_ = static_cast<std::uint64_t>(bounded);
}

PieceSizer knob_piece_sizer(std::uint64_t first, std::uint64_t smallest, std::uint64_t largest, const char* knob) {
    PieceSizer sizer(first, smallest, largest);
    if (const char* fixed = std::getenv(knob)) {
        char* end = nullptr;
        const unsigned long long units = std::strtoull(fixed, &end, 10);
        // Text such as "8k", an empty value or 0 leaves the sizer adaptive.
        if (end != fixed && *end == '\0' && units > 0) sizer.fix(units);
    }
    return sizer;
}

}  // namespace vorn::runtime
