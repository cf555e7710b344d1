// Work that a calling thread hands out in pieces, with a look for Ctrl-C
// between them (a Vulkan run's submissions): each piece is sized by the time
// the pieces before it took, so that one takes about kPieceTarget whatever
// the machine's load, and the look comes about every tenth of a second.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/runtime/host_interpreter.h"

namespace vorn::runtime {

// What one piece should take: half the interrupt interval, so that a piece
// that runs somewhat longer than the last one still ends within it.
constexpr std::chrono::milliseconds kPieceTarget{kInterruptCheckInterval / 2};

class PieceSizer {
public:
    // Sizes in the caller's units (rows, photons, samples): the first piece
    // holds `first`, the later ones stay within [smallest, largest]. The
    // clock starts here.
    PieceSizer(std::uint64_t first, std::uint64_t smallest, std::uint64_t largest);

    // Every piece holds `units` (within [1, largest]), whatever it takes.
    void fix(std::uint64_t units);

    // Units the next piece should hold.
    std::uint64_t size() const { return size_; }

    // A piece of `units` is done: the time since the previous one ended (or
    // since the clock started) sizes the next (took).
    void done(std::uint64_t units);

    // The next size after a piece of `units` that took `seconds`: what that
    // pace fits in the target, within [smallest, largest]. A piece slower
    // than the target shrinks the next at once; a faster one grows it at
    // most fourfold; a short last piece of a range (fewer units than asked
    // for) can only shrink it.
    void took(std::uint64_t units, double seconds);

private:
    std::uint64_t size_, smallest_, largest_;
    bool fixed_ = false;
    std::chrono::steady_clock::time_point mark_;
};

// A sizer as above, unless the environment variable `knob` holds a positive
// integer: every piece then holds that many units, so that a test can run
// the same work in two cuts and compare the bits.
PieceSizer knob_piece_sizer(std::uint64_t first, std::uint64_t smallest, std::uint64_t largest, const char* knob);

}  // namespace vorn::runtime
