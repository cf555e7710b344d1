/*
 * Hands out process-wide 64-bit identifiers from three atomic counters and raises revisions. The
 * three next_ functions share one compare-and-swap loop, so concurrent callers get distinct values
 * and an exhausted counter stays where it is. The exhaustion report runs that same loop on a
 * counter of its own.
 */
#include "core/turbid/identifiers.h"

#include <limits>
#include <stdexcept>

namespace vorn {
namespace {

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

// Constant-initialised, so they exist before any static constructor runs.
std::atomic<std::uint64_t> g_domain_ids{1};
std::atomic<std::uint64_t> g_state_ids{1};
std::atomic<std::uint64_t> g_field_ids{1};

bool takes_exhausted(std::atomic<std::uint64_t>& counter) {
    try {
        take_turbid_identifier(counter);
    } catch (const std::overflow_error&) {
        return true;
    }
    return false;
}

}  // namespace

std::uint64_t take_turbid_identifier(std::atomic<std::uint64_t>& counter) {
    std::uint64_t v = counter.load(std::memory_order_seq_cst);
    for (;;) {
        // Never advance past all-ones, so exhaustion cannot wrap back to 0.
        if (v == 0 || v == kAllOnes) {
            throw std::overflow_error("TurbidDomain identifier space is permanently exhausted");
        }
        // A failed exchange reloads v with the counter's current value, so the exhaustion test
        // above runs again before the next attempt.
        if (counter.compare_exchange_weak(v, v + 1, std::memory_order_seq_cst)) return v;
    }
}

std::uint64_t next_turbid_domain_id() { return take_turbid_identifier(g_domain_ids); }
std::uint64_t next_turbid_state_id() { return take_turbid_identifier(g_state_ids); }
std::uint64_t next_turbid_field_id() { return take_turbid_identifier(g_field_ids); }

std::uint64_t bump_revision(std::uint64_t old, std::uint64_t floor) {
    if (old == kAllOnes) throw std::overflow_error("TurbidDomain revision overflow");
    // With old 4 and floor 9 the result is 9; with old 9 and floor 4 it is 10, so a revision rises
    // even past a lower floor.
    return old + 1 > floor ? old + 1 : floor;
}

TurbidIdExhaustionReport turbid_domain_id_exhaustion_report() {
    // The first take returns 2^64 - 2 and leaves all-ones, so the next two both throw.
    std::atomic<std::uint64_t> local{kAllOnes - 1};
    TurbidIdExhaustionReport report;
    report.last_id = take_turbid_identifier(local);
    report.first_exhausted = takes_exhausted(local);
    report.second_exhausted = takes_exhausted(local);
    report.reused = local.load() != kAllOnes;
    return report;
}

}  // namespace vorn
