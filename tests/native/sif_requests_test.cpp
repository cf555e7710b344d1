// The request checks of the fluorescence (SIF) process that Python cannot
// reach (absent views, sizes beyond what a test can allocate), and the
// memory bound of the sample assembly, checked with small memory figures.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "core/capabilities/memory_limit.h"
#include "core/processes/sif_requests.h"
#include "tests/native/sif_request_fixtures.h"
#include "tests/native/test_support.h"

namespace {

using namespace vorn;
using vorn::test::message_of;
using vorn::test::MeshSifFixture;
using vorn::test::SifAssemblyFixture;
using vorn::test::SifProcessFixture;

// Used as several factors at once: two of them multiply to just under 2^62, which 64 bits hold,
// while a third passes 2^64 and overflows size_t.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
// Fits in an int32, but twice it is 2^31, one more than kMax. A second dimension of 2 is therefore
// enough to pass the int32 index limit without overflowing size_t.
constexpr std::int32_t k2_30 = 1 << 30;

TEST(SifRequests, FinalisationSizesAndAbsentViews) {
    struct Case {
        // A plain function pointer is enough because the edits capture nothing and change only the
        // request they are handed.
        void (*edit)(SifProcessRequest&);
        const char* message;
    };
    const Case cases[] = {
        {[](SifProcessRequest& r) {
             // 2^30 elements over 2 bands make 2^31 values. absorbed_top is emptied as well, so
             // the expected message shows that the size is checked before the buffers.
             r.n_elements = k2_30;
             r.n_bands = 2;
             r.n_selected_bands = 2;
             r.absorbed_top = {};
         },
         "SIF process spectrum exceeds native device indexing"},
        {[](SifProcessRequest& r) { r.absorbed_top.data = nullptr; }, "absorbed_top buffer length mismatch"},
        {[](SifProcessRequest& r) { r.absorbed_bottom.size = 3; }, "absorbed_bottom buffer length mismatch"},
        // Any one of the three puts the selection in use.
        {[](SifProcessRequest& r) {
             // The validity view stays set, so the selection still counts as in use and the first
             // of its emptied arrays is the one reported.
             r.selected_absorbed_top = {};
             r.selected_absorbed_bottom = {};
         },
         "selected_absorbed_top buffer length mismatch"},
        {[](SifProcessRequest& r) { r.absorption_partition_valid.data = nullptr; },
         "absorption_partition_valid buffer length mismatch"},
        {[](SifProcessRequest& r) { r.selected_band_indices.size = 1; },
         "selected_band_indices buffer length mismatch"},
        {[](SifProcessRequest& r) { r.element_phi_f = {nullptr, 8}; }, "element_phi_f buffer length mismatch"},
    };
    {
        // Every other band of 5 means bands 0, 2 and 4, so the full spectrum has 8 * 5 = 40 values
        // and the selected one 8 * 3 = 24. An empty message means nothing was thrown.
        SifProcessFixture f(8, 5);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_sif_process_request(f.r); }), "");
        EXPECT_EQ(sif_process_spectrum_size(f.r), 40u);
        EXPECT_EQ(sif_selected_spectrum_size(f.r), 24u);
        // The size functions run the count checks first.
        f.r.n_materials = 0;
        // n_materials has no part in the product 8 * 3, yet a zero there still stops the size
        // function.
        EXPECT_EQ(message_of<std::invalid_argument>([&] { sif_selected_spectrum_size(f.r); }),
                  "SIF n_materials must be positive");
    }
    for (const Case& c : cases) {
        // Each case needs a fresh fixture, since the edit spoils the request and the fixture
        // cannot be copied.
        SifProcessFixture f(8, 5);
        c.edit(f.r);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_sif_process_request(f.r); }), c.message);
    }
}

TEST(SifRequests, AssemblySizesInOrder) {
    struct Case {
        void (*edit)(SifAssemblyRequest&);
        const char* message;
    };
    // The edits that enlarge a count leave the arrays at their small size. The expected messages
    // about overflow and indexing therefore show that these checks run before any comparison of
    // buffer lengths.
    const Case cases[] = {
        {[](SifAssemblyRequest& r) { r.n_instances = r.n_bands = r.cell_stride = r.theta_bins = r.phi_bins = kMax; },
         "SIF joint field size overflows size_t"},
        {[](SifAssemblyRequest& r) { r.n_samples = k2_30; }, "sample xyz exceeds native device indexing"},
        {[](SifAssemblyRequest& r) {
             // Three coordinates per instance give 3 * 2^30 values, past kMax. The joint field,
             // with 2 bands, would hold 2^31 values too, so the bounds must be checked before it.
             r.n_instances = k2_30;
             r.cell_stride = r.theta_bins = r.phi_bins = 1;
         },
         "bounds xyz exceeds native device indexing"},
        // The source comes before the fields that are too large as well.
        {[](SifAssemblyRequest& r) { r.n_bands = k2_30; }, "SIF source exceeds native device indexing"},
        {[](SifAssemblyRequest& r) { r.positions.data = nullptr; }, "positions buffer length mismatch"},
        {[](SifAssemblyRequest& r) { r.bounds_max.size = 2; }, "bounds_max buffer length mismatch"},
    };
    {
        // The fixture defaults are 10 cells per instance and 3 * 4 = 12 orientation bins, so the
        // joint field has 3 * 10 * 12 * 2 = 720 values.
        SifAssemblyFixture f(3, 40, 2);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_sif_assembly_request(f.r); }), "");
        EXPECT_EQ(sif_orientation_bin_count(f.r), 12u);
        EXPECT_EQ(sif_joint_field_size(f.r), 3u * 10u * 12u * 2u);
    }
    for (const Case& c : cases) {
        SifAssemblyFixture f(3, 40, 2);
        c.edit(f.r);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_sif_assembly_request(f.r); }), c.message);
    }
}

TEST(SifRequests, MeshSizesInOrder) {
    struct Case {
        void (*edit)(MeshSifRequest&);
        const char* message;
    };
    // The three size cases after the overflow each push one product to 2^31 and hold the other two
    // below the limit, so each message can come from one array only.
    const Case cases[] = {
        {[](MeshSifRequest& r) { r.n_materials = r.n_emission_bands = r.n_excitation_bands = kMax; },
         "mesh SIF EEM size overflows size_t"},
        {[](MeshSifRequest& r) {
             // APAR is elements times excitation bands, 2^30 * 2 = 2^31. With one material and one
             // emission band the matrices need 2 values and the source 2^30, both within range.
             r.n_elements = k2_30;
             r.n_materials = r.n_emission_bands = 1;
             r.n_excitation_bands = 2;
         },
         "mesh SIF APAR exceeds native device indexing"},
        {[](MeshSifRequest& r) {
             // The matrices take materials * emission * excitation = 2^30 * 2 * 1 values, while
             // the elements stay at 6.
             r.n_materials = k2_30;
             r.n_emission_bands = 2;
             r.n_excitation_bands = 1;
         },
         "mesh SIF EEM exceeds native device indexing"},
        {[](MeshSifRequest& r) {
             // One excitation band keeps APAR at 2^30 values, so the source, with 2^30 * 2
             // emission values, is the first to go past the limit.
             r.n_elements = k2_30;
             r.n_emission_bands = 2;
             r.n_excitation_bands = 1;
         },
         "mesh SIF source exceeds native device indexing"},
        {[](MeshSifRequest& r) { r.phi_f.data = nullptr; }, "phi_f buffer length mismatch"},
        {[](MeshSifRequest& r) { r.backward_matrices.size = 1; }, "backward_matrices buffer length mismatch"},
    };
    {
        // 6 elements by 4 excitation bands give 24 APAR values, 2 materials by 3 by 4 give 24
        // matrix values, and 6 elements by 3 emission bands give 18 source values.
        MeshSifFixture f(6, 3, 4);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_mesh_sif_request(f.r); }), "");
        EXPECT_EQ(mesh_sif_apar_size(f.r), 24u);
        EXPECT_EQ(mesh_sif_eem_size(f.r), 24u);
        EXPECT_EQ(mesh_sif_source_size(f.r), 18u);
        // With two counts at zero the materials are named first. The elements, zeroed next, come
        // before both.
        f.r.n_materials = 0;
        f.r.n_emission_bands = 0;
        EXPECT_EQ(message_of<std::invalid_argument>([&] { mesh_sif_eem_size(f.r); }), "n_materials must be positive");
        f.r.n_elements = 0;
        EXPECT_EQ(message_of<std::invalid_argument>([&] { mesh_sif_source_size(f.r); }), "n_elements must be positive");
    }
    for (const Case& c : cases) {
        MeshSifFixture f(6, 3, 4);
        c.edit(f.r);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_mesh_sif_request(f.r); }), c.message);
    }
}

// What the assembly holds at its peak, counted here term by term: float
// fields and uint32 counts of every instance, the grouped sample indices with
// two tables of instance offsets, and one set of double sums per instance
// running at once.
std::uint64_t assembly_bytes(std::uint64_t U, std::uint64_t S, std::uint64_t B, std::uint64_t C, std::uint64_t O,
                             std::uint64_t concurrent) {
    const std::uint64_t fields = U * C * B + U * O * B + 2 * U * C * O * B;
    const std::uint64_t counts = U * C + U * O + U * C * O;
    const std::uint64_t lists = 4 * S + 2 * 8 * (U + 1);
    const std::uint64_t sums = C * B + O * B + 2 * C * O * B + 2 * B;
    // For 3 instances, 40 samples, 2 bands, 10 cells and 12 bins: 1572 field values, 426 counts,
    // 224 bytes of lists and 528 sums. That is 6288 + 1704 + 224 bytes, plus 4224 for each
    // instance running at once.
    return 4 * fields + 4 * counts + lists + concurrent * 8 * sums;
}

TEST(SifRequests, AssemblyMemoryBound) {
    SifAssemblyFixture f(3, 40, 2);
    EXPECT_EQ(sif_assembly_memory_bytes(f.r, 1), assembly_bytes(3, 40, 2, 10, 12, 1));
    EXPECT_EQ(sif_assembly_memory_bytes(f.r, 2), assembly_bytes(3, 40, 2, 10, 12, 2));
    // No more sums than instances run at once.
    EXPECT_EQ(sif_assembly_memory_bytes(f.r, 64), assembly_bytes(3, 40, 2, 10, 12, 3));

    const std::uint64_t needed = assembly_bytes(3, 40, 2, 10, 12, 2);
    // A machine with exactly the needed bytes is accepted; one byte less is refused below.
    EXPECT_EQ(message_of<std::bad_alloc>([&] { check_sif_assembly_memory(f.r, 2, needed); }), "");
    EXPECT_EQ(message_of<std::bad_alloc>([&] { check_sif_assembly_memory(f.r, 2, 0); }), "");  // unknown
    EXPECT_EQ(message_of<MemoryLimitExceeded>([&] { check_sif_assembly_memory(f.r, 2, needed - 1); }),
              "SIF source assembly needs " + std::to_string(needed) + " bytes of memory but the machine has " +
                  std::to_string(needed - 1) + " bytes of physical memory");

    // The largest request the index checks let through: one instance whose
    // cells fill 2^31 - 1 values in every field, about 88 GB in all.
    SifAssemblyFixture big(1, 4, 1, kMax, 1, 1);
    // Only the cell count is huge, and no array of the fixture grows with it, so the request can
    // be built here. Each cell costs 12 bytes of fields, 8 of counts and 24 of sums, 44 in all.
    const std::uint64_t huge = assembly_bytes(1, 4, 1, static_cast<std::uint64_t>(kMax), 1, 1);
    EXPECT_GT(huge, 80ull << 30);
    // Eight may run at once, but there is one instance, so one set of sums is counted.
    EXPECT_EQ(sif_assembly_memory_bytes(big.r, 8), huge);
    EXPECT_EQ(message_of<MemoryLimitExceeded>([&] { check_sif_assembly_memory(big.r, 8, 16ull << 30); }),
              "SIF source assembly needs " + std::to_string(huge) +
                  " bytes of memory but the machine has 17179869184 bytes of physical memory");
}

TEST(SifRequests, PhysicalMemoryIsKnownHere) {
    // Linux reports it; a machine without the figure would refuse nothing.
    EXPECT_GT(physical_memory_bytes(), 64ull << 20);
}

}  // namespace
