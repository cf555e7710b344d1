// Turbid identifier counters and the revision rule.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/turbid/identifiers.h"
#include "tests/native/test_support.h"

namespace {

using vorn::test::message_of;
// Checks how identifiers are handed out and how revisions advance. The domain and state counters
// shared by the process are compared with their own earlier values, since other tests may already
// have advanced them. Exhaustion and concurrency use local counters, which can start anywhere
// without spoiling the shared ones.
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

TEST(TurbidIdentifiers, CountersAreIndependentAndIncreaseByOne) {
    const std::uint64_t domain = vorn::next_turbid_domain_id();
    const std::uint64_t state = vorn::next_turbid_state_id();
    vorn::next_turbid_field_id();
    EXPECT_GE(domain, 1u);
    EXPECT_GE(state, 1u);
    EXPECT_EQ(vorn::next_turbid_domain_id(), domain + 1);
    EXPECT_EQ(vorn::next_turbid_state_id(), state + 1);
}

TEST(TurbidIdentifiers, ExhaustionIsPermanent) {
    // The last identifier that can be granted is the maximum minus one; the maximum itself marks
    // an exhausted counter.
    std::atomic<std::uint64_t> counter{kAllOnes - 1};
    EXPECT_EQ(vorn::take_turbid_identifier(counter), kAllOnes - 1);
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(message_of<std::overflow_error>([&] { vorn::take_turbid_identifier(counter); }),
                  "TurbidDomain identifier space is permanently exhausted");
        // A refused call must not advance the counter: one more step would wrap to 0 and lead to
        // identifiers being given out again.
        EXPECT_EQ(counter.load(), kAllOnes);
    }
    // Zero counts as exhausted too, and is left as it is.
    std::atomic<std::uint64_t> zero{0};
    EXPECT_EQ(message_of<std::overflow_error>([&] { vorn::take_turbid_identifier(zero); }),
              "TurbidDomain identifier space is permanently exhausted");
    EXPECT_EQ(zero.load(), 0u);

    const vorn::TurbidIdExhaustionReport report = vorn::turbid_domain_id_exhaustion_report();
    EXPECT_EQ(report.last_id, kAllOnes - 1);
    EXPECT_TRUE(report.first_exhausted);
    EXPECT_TRUE(report.second_exhausted);
    EXPECT_FALSE(report.reused);
}

TEST(TurbidIdentifiers, ConcurrentTakersNeverShareAnIdentifier) {
    std::atomic<std::uint64_t> counter{1};
    constexpr int kThreads = 4, kPerThread = 2000;
    // One list per thread, all created before the threads start, so the appends need no lock.
    std::vector<std::vector<std::uint64_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) taken[t].push_back(vorn::take_turbid_identifier(counter));
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::uint64_t> all;
    for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), std::size_t{kThreads * kPerThread});
    EXPECT_EQ(*all.begin(), 1u);
    // With 8000 distinct values, a minimum of 1 and a maximum of 8000 leave no gaps.
    EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kPerThread});
}

TEST(TurbidIdentifiers, BumpRevision) {
    struct Case {
        std::uint64_t old, floor, expected;
    };
    // The result is the larger of old + 1 and the floor: (5, 9) gives 9, (5, 3) gives 6. Unlike an
    // identifier, a revision may reach the maximum.
    for (const Case& c : {Case{5, 0, 6}, Case{5, 9, 9}, Case{5, 6, 6}, Case{5, 3, 6}, Case{kAllOnes - 1, 0, kAllOnes}}) {
        EXPECT_EQ(vorn::bump_revision(c.old, c.floor), c.expected) << c.old << " " << c.floor;
    }
    // The floor cannot rescue an exhausted revision, even when it equals the maximum.
    for (std::uint64_t floor : {std::uint64_t{0}, kAllOnes}) {
        EXPECT_EQ(message_of<std::overflow_error>([&] { vorn::bump_revision(kAllOnes, floor); }),
                  "TurbidDomain revision overflow");
    }
}

}  // namespace
