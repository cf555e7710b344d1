/*
 * Pins names, numeric codes, hashes and refusal texts as literal values, and ends with the check
 * that matches a running Python version against the compiled one. Valid input is compared with its
 * exact result. Most refusals go through message_of, which runs a lambda and returns the text of
 * the expected exception, so rewording a message fails a test here.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/binding/module.h"
#include "core/capabilities/execution_record.h"
#include "core/capabilities/identities.h"
#include "core/capabilities/optical_result.h"
#include "tests/native/test_support.h"

namespace {

using vorn::test::message_of;

using namespace vorn;

TEST(Identities, WorkflowNamesParseExactly) {
    const std::pair<const char*, int> known[] = {{"optical_surface", 1}, {"optical_flux", 2}, {"lidar", 3},
                                                 {"thermal_surface", 4}, {"energy_balance", 5}, {"sif", 6}};
    for (const auto& [name, code] : known) EXPECT_EQ(parse_workflow_name(name), code) << name;
    // Near misses: wrong case, a trailing space, nothing at all, and a prefix shared by two valid
    // names. Matching is on the whole string, without trimming or case folding.
    for (const char* bad : {"Lidar", "lidar ", "", "optical"}) {
        EXPECT_EQ(message_of<std::runtime_error>([&] { parse_workflow_name(bad); }),
                  std::string("Field program requirement mismatch: compiler supplied an unknown workflow '") + bad +
                      "'. No fallback was performed. workflow: accepted are 'optical_surface', 'optical_flux', "
                      "'lidar', 'thermal_surface', 'energy_balance', 'sif'.");
    }
}

TEST(Identities, Sha256HexForm) {
    // Uppercase digits count as hex.
    const std::string upper(64, 'A');
    EXPECT_TRUE(check_sha256_hex(upper));
    EXPECT_TRUE(check_sha256_hex(std::string(32, 'f') + std::string(32, '0')));
    EXPECT_FALSE(check_sha256_hex(std::string(63, 'a')));
    EXPECT_FALSE(check_sha256_hex(std::string(65, 'a')));
    // The length is right at 64, so only the character g can cause this refusal.
    EXPECT_FALSE(check_sha256_hex(std::string(63, 'a') + "g"));
}

TEST(Identities, BuiltinSurfacesAreFnv1aOfTheirNames) {
    // Published FNV-1a test vectors pin the hash itself.
    EXPECT_EQ(fnv1a_32(""), 0x811C9DC5u);
    // One round by hand: 0x811C9DC5 xor 0x61 is 0x811C9DA4, and times the prime 0x01000193, modulo
    // 2^32, that gives 0xE40C292C.
    EXPECT_EQ(fnv1a_32("a"), 0xE40C292Cu);
    EXPECT_EQ(fnv1a_32("foobar"), 0xBF9CF968u);
    EXPECT_EQ(builtin_surface_id("surface.lambertian"), 987276453u);
    EXPECT_EQ(builtin_surface_id("surface.diffuse_transmitter"), 0x7BBE3950u);
    EXPECT_EQ(builtin_surface_id("surface.rpv"), 0x8C7944C6u);
    EXPECT_EQ(builtin_surface_id("surface.water"), 0xE7257071u);
    // An unknown name yields a sentinel here, not an exception as in parse_workflow_name.
    EXPECT_EQ(builtin_surface_id("surface.Lambertian"), kNoBuiltinSurface);
    EXPECT_EQ(builtin_surface_id("surface.lambertian "), kNoBuiltinSurface);
}

TEST(Identities, BackendAndWorkflowNames) {
    EXPECT_STREQ(backend_identity_name(0), "optix");
    EXPECT_STREQ(backend_identity_name(1), "vulkan");
    EXPECT_STREQ(backend_identity_name(2), "embree");
    EXPECT_EQ(message_of<std::runtime_error>([] { backend_identity_name(3); }), "unknown native backend identity");

    // A separate numbering from parse_workflow_name: 0 is valid here.
    EXPECT_STREQ(workflow_identity_name(0), "optical_backward");
    EXPECT_STREQ(workflow_identity_name(9), "photosynthesis_process");
    EXPECT_STREQ(workflow_identity_name(10), "energy_balance_process");
    EXPECT_STREQ(workflow_identity_name(12), "sif_process_finalization");
    EXPECT_STREQ(workflow_identity_name(18), "four_component_classification");
    // 11 is a gap between two valid codes, so a plain upper bound would not refuse it; 19 is one
    // past the last name checked.
    for (int bad : {11, 19, 255}) {
        EXPECT_EQ(message_of<std::runtime_error>([&] { workflow_identity_name(static_cast<std::uint8_t>(bad)); }),
                  "unknown native workflow identity")
            << bad;
    }
}

TEST(Identities, TransportAbortMessageListsSetBitsInOrder) {
    // 3 is bits 0 and 1, and the lower bit's text comes first.
    EXPECT_EQ(transport_abort_message(3),
              "native transport aborted; boundary query capacity (128 instances) exceeded"
              "; active region capacity (8 regions) exceeded");
    EXPECT_EQ(transport_abort_message(12),
              "native transport aborted; boundary traversal limit exceeded"
              "; overlapping homogeneous and vegetation collisions are not validated");
    // Bit 4 adds no text, leaving the bare sentence.
    EXPECT_EQ(transport_abort_message(16), "native transport aborted");
}

TEST(ModuleEntry, PythonVersionCheck) {
    const std::string refused_prefix =
        "Python version mismatch: module was compiled for Python 3.11, but the interpreter version is incompatible: ";
    struct Case {
        const char* running;
        bool accepted;
    };
    // A bare prefix test is not enough: 3.110.1 starts with 3.11 but continues with a digit, while
    // 3.11+ does not.
    for (const Case& c : {Case{"3.11.7 (main, Dec 1 2023) [GCC 12]", true}, Case{"3.11", true},
                          Case{"3.11+", true}, Case{"3.110.1", false}, Case{"3.12.1", false},
                          Case{"3.1", false}, Case{"2.7.18", false}}) {
        // An empty optional means accepted; otherwise it holds the message.
        const auto mismatch = binding::python_version_mismatch("3.11", c.running);
        EXPECT_EQ(!mismatch.has_value(), c.accepted) << c.running;
        if (mismatch) {
            EXPECT_EQ(*mismatch, refused_prefix + c.running + ".");
        }
    }
}

}  // namespace
