// Pieces of work sized by the time the pieces before took: each aims at
// kPieceTarget, so a slow machine gets small pieces and a fast one large ones,
// within the caller's bounds; a fixed size ignores the clock.
#include <gtest/gtest.h>

#include <chrono>

#include "core/runtime/piece_sizer.h"

using namespace vorn::runtime;

namespace {

const double kTarget = std::chrono::duration<double>(kPieceTarget).count();

}  // namespace

TEST(PieceSizer, AimsAtTheTargetWithinItsBounds) {
    PieceSizer s(100, 10, 1000);
    EXPECT_EQ(s.size(), 100u);
    s.took(100, 4.0 * kTarget);  // four times too slow: a quarter at once
    EXPECT_EQ(s.size(), 25u);
    s.took(25, 100.0 * kTarget);  // far too slow: never below the smallest
    EXPECT_EQ(s.size(), 10u);
    s.took(10, kTarget / 2.0);  // twice as fast: twice as large
    EXPECT_EQ(s.size(), 20u);
    s.took(20, kTarget / 100.0);  // much faster: four times at most per piece
    EXPECT_EQ(s.size(), 80u);
    s.took(80, 0.0);  // too short for the clock
    EXPECT_EQ(s.size(), 320u);
    s.took(320, kTarget / 100.0);
    EXPECT_EQ(s.size(), 1000u);  // never above the largest
}

TEST(PieceSizer, AShortLastPieceOfARangeOnlyShrinksIt) {
    PieceSizer s(100, 1, 1000);
    s.took(3, kTarget / 100.0);  // the last 3 rows of a pass, quickly
    EXPECT_EQ(s.size(), 100u);
    s.took(50, kTarget);  // half the size in the whole target: slower than thought
    EXPECT_EQ(s.size(), 50u);
}

TEST(PieceSizer, BoundsAndAFixedSize) {
    EXPECT_EQ(PieceSizer(0, 5, 9).size(), 5u);
    EXPECT_EQ(PieceSizer(50, 5, 9).size(), 9u);
    EXPECT_EQ(PieceSizer(3, 0, 0).size(), 1u);  // at least one unit
    PieceSizer s(100, 10, 1000);
    s.fix(3);  // below the smallest: a test's split
    s.took(3, 100.0 * kTarget);
    s.done(3);
    EXPECT_EQ(s.size(), 3u);
    s.fix(5000);
    EXPECT_EQ(s.size(), 1000u);  // the largest stays a bound (the buffers are sized by it)
}
