// The CPU Turbid candidate generator: every record is a pure function of the
// owner and its index, whatever the batch cut or the number of threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <vector>

#include "backends/cpu/turbid_sampling.h"
#include "tests/native/turbid_geometry_fixtures.h"

namespace {

using namespace vorn;

// Builds an owner whose boundary is the octahedron |x| + |y| + |z| <= 1 in its tight box from -1
// to 1. The fixed stream key makes every call describe the same candidate stream.
TurbidOwnerPlan octahedron_owner(std::uint8_t leaf_angles) {
    const test::Mesh mesh = test::octahedron();
    TurbidOwnerPlan plan;
    plan.component.bounds_min = {-1, -1, -1};
    plan.component.bounds_max = {1, 1, 1};
    plan.component.leaf_angle_distribution = leaf_angles;
    plan.stream_key = 0x1234567u;
    // Mesh vertices are flat x, y, z triples, so vertex i starts at 3 * i; the plan stores four
    // floats per corner, the last one zero.
    for (std::uint32_t index : mesh.triangles)
        plan.world_triangles.insert(plan.world_triangles.end(), {mesh.vertices[3 * index], mesh.vertices[3 * index + 1],
                                                                 mesh.vertices[3 * index + 2], 0.0f});
    return plan;
}

std::vector<TurbidCandidate> generate(const TurbidOwnerPlan& plan, std::uint32_t first, std::size_t n) {
    std::vector<TurbidCandidate> out(n);
    embree::generate_turbid_candidates_cpu(plan, first, out.data(), n);
    return out;
}

// Comparing bytes is stricter than comparing floats: 0.0 and -0.0 differ here, and equal NaN bits
// match.
bool same_bytes(const TurbidCandidate& a, const TurbidCandidate& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(TurbidCpuCandidates, RecordsDependOnlyOnTheIndex) {
    for (std::uint8_t code = 0; code <= 5; ++code) {
        const TurbidOwnerPlan plan = octahedron_owner(code);
        const std::vector<TurbidCandidate> whole = generate(plan, 0, 4096);
        // Another cut of the same stream.
        for (std::uint32_t first : {1u, 4u, 1000u, 3000u}) {
            // Seven records from an odd or even start, for example 1000 to 1006, must equal the
            // same places in the full run.
            const std::vector<TurbidCandidate> part = generate(plan, first, 7);
            for (std::uint32_t j = 0; j < 7; ++j) EXPECT_TRUE(same_bytes(part[j], whole[first + j])) << first + j;
        }
        // Another number of threads.
        const int threads = omp_get_max_threads();
        omp_set_num_threads(1);
        const std::vector<TurbidCandidate> serial = generate(plan, 0, 4096);
        // The thread count is restored before the assertions, because a failing ASSERT leaves the
        // test at once and would otherwise keep later tests on one thread.
        omp_set_num_threads(threads);
        for (std::size_t k = 0; k < whole.size(); ++k) ASSERT_TRUE(same_bytes(serial[k], whole[k])) << k;

        // Records are complete: index, status, a unit normal when accepted and
        // the preset normal otherwise; every accepted point is inside.
        int accepted = 0;
        for (std::uint32_t k = 0; k < whole.size(); ++k) {
            const TurbidCandidate& c = whole[k];
            EXPECT_EQ(c.index, k);
            const bool inside = std::abs(c.x) + std::abs(c.y) + std::abs(c.z) <= 1.0f + 1e-6f;
            if (c.status == 1) {
                ++accepted;
                EXPECT_TRUE(inside) << k;
                EXPECT_NEAR(c.nx * c.nx + c.ny * c.ny + c.nz * c.nz, 1.0f, 1e-5f);
                EXPECT_GE(c.nz, 0.0f);
            } else {
                EXPECT_EQ(c.status, 0u);
                // Rejected points may lie up to 1e-5 inside a face, and accepted ones up to 1e-6
                // outside, since rounding can tip a point near the boundary either way.
                EXPECT_FALSE(std::abs(c.x) + std::abs(c.y) + std::abs(c.z) < 1.0f - 1e-5f) << k;
                EXPECT_EQ(c.nz, 1.0f);
            }
        }
        // The octahedron fills 1/6 of its box.
        EXPECT_NEAR(accepted / 4096.0, 1.0 / 6.0, 0.01);
    }
}

TEST(TurbidCpuCandidates, BoundaryPointsCountAsInsideAndNoTrianglesMeansNothingInside) {
    const TurbidOwnerPlan plan = octahedron_owner(0);
    // The coordinates sum to one, which puts the point on the face of the positive octant.
    const float on_face[3] = {1.0f / 3, 1.0f / 3, 1.0f / 3};
    EXPECT_TRUE(inside_closed_boundary(plan, on_face));
    const float vertex[3] = {1, 0, 0};
    EXPECT_TRUE(inside_closed_boundary(plan, vertex));

    // The box stays, so candidates are still drawn, but without a boundary each must be rejected.
    TurbidOwnerPlan empty = plan;
    empty.world_triangles.clear();
    for (const TurbidCandidate& c : generate(empty, 0, 256)) EXPECT_EQ(c.status, 0u);
}

}  // namespace
