// The request checks of the element-level plant processes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/processes/plant_requests.h"
#include "core/processes/plant_results.h"
#include "tests/native/plant_request_fixtures.h"
#include "tests/native/test_support.h"

namespace {

using namespace vorn;
using vorn::test::message_of;
using vorn::test::PhotosynthesisFixture;
using vorn::test::PhysiologyFixture;
using vorn::test::view;

// Breaks valid fixture requests one step at a time and compares the exact exception text, which
// pins both the wording and which check fires first when several would fail. Size functions are
// tested apart from the validators, because they accept or refuse on their own terms. The
// environment fingerprint is compared with a hash built byte by byte in the test, so a change in
// field order or width shows up.
TEST(PlantRequests, PhysiologyCheckOrder) {
    PhysiologyFixture f(4, 2);
    // The edit is a plain function pointer, so its lambdas can't capture. It takes the whole
    // fixture and not just r, so that a case can also spoil array values.
    struct Case {
        void (*edit)(PhysiologyFixture&);
        const char* message;
    };
    const Case cases[] = {
        {[](PhysiologyFixture& x) { x.r.n_elements = 0; }, "n_elements must be positive"},
        {[](PhysiologyFixture& x) { x.r.n_bands = -1; }, "n_bands must be positive"},
        {[](PhysiologyFixture& x) {
             // Two faults at once: four-element arrays no longer fit this count, yet the iteration
             // limit has to be reported before any array length.
             x.r.n_elements = std::numeric_limits<std::int32_t>::max();
             x.r.max_iterations = 0;
         },
         "max_iterations must be positive"},
        {[](PhysiologyFixture& x) { x.r.apar.data = nullptr; }, "apar buffer length mismatch"},
        {[](PhysiologyFixture& x) { x.r.quantum_yield.size = 3; }, "quantum_yield buffer length mismatch"},
        {[](PhysiologyFixture& x) { x.vpd[2] = NAN; }, "vpd contains a non-finite value"},
        {[](PhysiologyFixture& x) { x.vpd[2] = -1.0f; }, "physiology input is outside its physical domain: vpd[2] = -1 (must be >= 0)"},
        {[](PhysiologyFixture& x) {
             // The call comes first because it attaches stomata_sides and would overwrite the
             // null.
             x.energy_balance();
             x.r.stomata_sides.data = nullptr;
         },
         "stomata_sides buffer length mismatch"},
        {[](PhysiologyFixture& x) {
             x.energy_balance();
             x.sidedness[1] = 0.5f;
         },
         "dynamic physiology input is outside its physical domain: sidedness[1] = 0.5 (must be in [1, 2])"},
    };
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_physiology_request(f.r); }), "");
    for (const Case& c : cases) {
        // A new fixture for each case keeps one edit from masking the next.
        PhysiologyFixture x(4, 2);
        c.edit(x);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_physiology_request(x.r); }), c.message);
    }
    // The size function tests the bands first.
    PhysiologyFixture x(4, 2);
    x.r.n_elements = 0;
    x.r.n_bands = 0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { physiology_apar_size(x.r); }), "n_bands must be positive");
    EXPECT_EQ(physiology_apar_size(f.r), 8u);
    // jmax25 0 is a valid physiology input, but not for the capacity-only solver.
    f.jmax[3] = 0.0f;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_physiology_request(f.r); }), "");
    // Only the refusal is asserted here, not its wording.
    EXPECT_NE(message_of<std::invalid_argument>([&] { require_physiology_capacity(f.r); }), "");
}

TEST(PlantRequests, SpectrumSizesAndSelection) {
    // Five elements are enough to include one with material id -1, which has to pass as valid.
    PhotosynthesisFixture f(5);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_photosynthesis_request(f.r); }), "");
    f.r.n_materials = 0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_photosynthesis_request(f.r); }),
              "photosynthesis n_materials must be positive");
    f.r.n_materials = 2;
    f.r.n_bands = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_photosynthesis_request(f.r); }),
              "photosynthesis spectrum exceeds native device indexing");
    // The size function still answers with the 64-bit product, 10737418235, for a spectrum the
    // validator has just refused.
    EXPECT_EQ(photosynthesis_spectrum_size(f.r), 5ull * 2147483647ull);
    f.r.n_bands = 3;

    // Only the partition flags given: the selection is on and its first array is missing.
    const std::vector<std::uint8_t> valid(5, 1);
    f.r.spectra.absorption_partition_valid = view(valid);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_photosynthesis_request(f.r); }),
              "selected_absorbed_top buffer length mismatch");

    AbsorbedParRequest par;
    par.n_elements = 3;
    par.n_bands = 0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_absorbed_par_request(par); }),
              "absorbed PAR n_bands must be positive");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { absorbed_par_spectrum_size(par); }),
              "absorbed PAR n_bands must be positive");
    // The dimensions are valid now, and since no array was ever attached, the first one checked is
    // reported.
    par.n_bands = 2;
    par.n_materials = 1;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_absorbed_par_request(par); }),
              "absorbed_top buffer length mismatch");
}

TEST(PlantRequests, EnvironmentFingerprintIsFnv1a) {
    // FNV-1a of the bytes by hand: version 2, five floats, formulation, active.
    std::vector<std::uint8_t> bytes = {2, 0, 0, 0};
    for (float v : {400.0f, 101325.0f, 209.0f, 1500.0f, 0.6f}) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        // Appends the low byte first whatever the host's byte order: 400.0f has the bits
        // 0x43C80000 and gives 00, 00, C8, 43.
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
    // Formulation and active take one byte each with no padding, which makes 4 + 20 + 2 = 26 bytes
    // in all.
    bytes.push_back(0);
    bytes.push_back(1);
    std::uint64_t h = 14695981039346656037ull;
    // The xor has to come before the multiplication, and the product wraps modulo 2^64 by unsigned
    // arithmetic.
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    EXPECT_EQ(photosynthesis_environment_fingerprint(2, 400.0f, 101325.0f, 209.0f, 1500.0f, 0.6f, 0, 1), h);
}

}  // namespace
