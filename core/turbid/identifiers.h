// Process-wide identifiers of Turbid domains, states and fields, and the one
// rule by which every Turbid revision is raised.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorn {

// Takes the next identifier from `counter`: returns its value and advances it
// by one. 0 and all-ones are never handed out; a counter that holds either is
// exhausted for good and every call throws std::overflow_error. Lock-free.
std::uint64_t take_turbid_identifier(std::atomic<std::uint64_t>& counter);

// The three independent process-wide counters (each starts at 1).
std::uint64_t next_turbid_domain_id();
std::uint64_t next_turbid_state_id();
std::uint64_t next_turbid_field_id();

// max(old + 1, floor); old == all-ones throws std::overflow_error.
std::uint64_t bump_revision(std::uint64_t old, std::uint64_t floor);

// Exercises the exhaustion rule on a local counter started at 2^64 - 2,
// leaving the process-wide counters alone.
struct TurbidIdExhaustionReport {
    std::uint64_t last_id = 0;
    bool first_exhausted = false;
    bool second_exhausted = false;
    bool reused = false;
};
TurbidIdExhaustionReport turbid_domain_id_exhaustion_report();

}  // namespace vorn
