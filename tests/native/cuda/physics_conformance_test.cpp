// The conformance table of the shared formulas through the CUDA launch agrees
// bit for bit with the host (see tests/native/physics_conformance_test.cpp).
#include <gtest/gtest.h>

#include <vector>

#include "backends/optix/kernels/physics_conformance.h"
#include "tests/native/support/conformance_table.h"

namespace vorn {
namespace {

using test::ConformanceInput;
using test::ConformanceOutput;

// Each test evaluates a whole table in one device call, then recomputes every row on the host and
// compares the pair, passing the row index and the label "CUDA" along. The output vector gets its
// full size before the call because the device function receives a bare pointer and cannot grow
// it.
TEST(PhysicsConformance, CudaLaunchAgreesBitForBit) {
    const std::vector<ConformanceInput> rows = test::conformance_table();
    std::vector<ConformanceOutput> device(rows.size());
    optix::kernels::evaluate_conformance_rows(rows.data(), rows.size(), device.data());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        test::expect_same(physics::evaluate_conformance_row(rows[i]), device[i], i, "CUDA");
    }
}

// The process rows have input, output, evaluator and comparison functions of their own.
TEST(PhysicsConformance, CudaLaunchAgreesBitForBitOnTheProcessTable) {
    const std::vector<test::ProcessConformanceInput> rows = test::process_conformance_table();
    std::vector<test::ProcessConformanceOutput> device(rows.size());
    optix::kernels::evaluate_process_conformance_rows(rows.data(), rows.size(), device.data());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        test::expect_same_process(physics::evaluate_process_conformance_row(rows[i]), device[i], i, "CUDA");
    }
}

}  // namespace
}  // namespace vorn
