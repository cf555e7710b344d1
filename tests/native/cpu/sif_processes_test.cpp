// The CPU fluorescence (SIF) executors do not depend on the thread count,
// and the sample assembly keeps its sums per instance whichever thread runs it.
#include <gtest/gtest.h>

#include <vector>

#include "backends/cpu/processes/sif_processes.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/processes/field_program.h"
#include "tests/native/sif_request_fixtures.h"
#include "tests/native/test_support.h"

namespace {

using namespace vorn;
using vorn::test::same_bits;
using vorn::test::with_threads;

TEST(SifProcessesCpu, ResultsDoNotDependOnTheThreadCount) {
    // More instances than threads, so threads reuse their sums.
    test::SifAssemblyFixture samples(11, 3000, 3);
    // The request is captured by reference and assembled twice, so the thread count is the one
    // thing that differs between a1 and a4.
    auto assemble = [&] { return embree::assemble_sif_source_fields_cpu(samples.r); };
    const SifAssemblyResult a1 = with_threads(1, assemble), a4 = with_threads(4, assemble);
    // The counts are compared along with the fields: a sample credited to the wrong instance
    // changes a count even where the field values happen to agree.
    EXPECT_TRUE(same_bits(a1.spatial_field, a4.spatial_field) &&
                same_bits(a1.orientation_field, a4.orientation_field) && same_bits(a1.joint_field, a4.joint_field) &&
                same_bits(a1.direct_joint_field, a4.direct_joint_field) &&
                same_bits(a1.spatial_counts, a4.spatial_counts) &&
                same_bits(a1.orientation_counts, a4.orientation_counts) && same_bits(a1.joint_counts, a4.joint_counts));
    std::uint64_t accepted = 0;
    // Adds up the samples that were counted in some instance. The total must lie strictly between
    // 2000 and 3000, so that the comparison above covers a good number of accepted samples and
    // some rejected ones too.
    for (std::uint32_t c : a1.spatial_counts) accepted += c;
    EXPECT_GT(accepted, 2000u);
    EXPECT_LT(accepted, 3000u);  // some samples lie outside their box or have no normal

    // 997 here and 1009 further down are not multiples of 4, so the four threads get unequal
    // shares.
    test::MeshSifFixture mesh(997, 7, 5);
    auto sources = [&] { return embree::assemble_mesh_sif_sources_cpu(mesh.r); };
    const MeshSifResult m1 = with_threads(1, sources), m4 = with_threads(4, sources);
    EXPECT_TRUE(same_bits(m1.normal_source, m4.normal_source) && same_bits(m1.reverse_source, m4.reverse_source));

    scene::SceneContent content;
    // The requirements have to be on the content before the finalisation runs, since it receives
    // this content along with the request; "sif" and "constant" turn up again in the program key
    // checked at the end.
    set_field_program_requirements(content, "sif", "constant", 0, 0, 0, 0, 0, 0, 8, 1, false, 1,
                                   std::string(64, '0'));
    test::SifProcessFixture fin(1009, 6);
    auto finalise = [&] { return embree::run_sif_process_finalization_cpu(content, fin.r); };
    const SifProcessResult f1 = with_threads(1, finalise), f4 = with_threads(4, finalise);
    // Checks the partition beside the absorbed amounts, so a difference between threads in either
    // one is caught.
    EXPECT_TRUE(same_bits(f1.phi_f, f4.phi_f) && same_bits(f1.absorbed_top, f4.absorbed_top) &&
                same_bits(f1.absorbed_bottom, f4.absorbed_bottom) &&
                same_bits(f1.absorption_partition, f4.absorption_partition));
    EXPECT_EQ(f1.execution.field_program_key, "embree:sif:mesh:constant:2500:v1");
}

}  // namespace
