#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/binding/capability_registry.h"
#include "core/capabilities/binding_registry.h"
#include "tests/native/test_support.h"

namespace {

using vorn::test::message_of;

// Stand-in module: records the order in which capabilities were installed.
struct FakeModule {
    std::vector<std::string> installed;
};

using Registry = vorn::NativeModelBindingRegistry<FakeModule>;

// Install functions cannot capture, so each records a fixed label.
#define RECORDER(fn, label) \
    void fn(FakeModule& m) { m.installed.push_back(label); }
RECORDER(install_a, "a")
RECORDER(install_b, "b")
RECORDER(install_c, "c")
RECORDER(install_d, "d")
#undef RECORDER

int token;

TEST(CapabilityRegistry, InstallsInByteOrderWhateverTheRegistrationOrder) {
    Registry r;
    r.add(&token, "process.turbid_energy_balance", install_a);
    r.add(&token, "medium.region_stack", install_b);
    r.add(&token, "process.sif", install_c);
    r.add(&token, "medium.continuous_participating", install_d);
    FakeModule m;
    r.install_all(m);
    // continuous < region_stack; "sif" < "turbid_..." byte-wise.
    EXPECT_EQ(m.installed, (std::vector<std::string>{"d", "b", "c", "a"}));
    // The registry itself keeps its registration order.
    EXPECT_EQ(r.entries().front().name, "process.turbid_energy_balance");
}

TEST(CapabilityRegistry, ComparesNamesAsUnsignedBytesWithPrefixFirst) {
    Registry r;
    // Read as a signed char, 0xC3 would be -61 and come before 'b' (98); as an unsigned byte it is
    // 195 and comes after it, and the expected order c, b, a depends on that.
    r.add(&token, "a\xC3", install_a);  // byte 0xC3 sorts after ASCII
    r.add(&token, "ab", install_b);
    r.add(&token, "a", install_c);
    FakeModule m;
    r.install_all(m);
    EXPECT_EQ(m.installed, (std::vector<std::string>{"c", "b", "a"}));
}

TEST(CapabilityRegistry, RejectsInvalidRegistrations) {
    struct Case {
        const char* label;
        std::vector<std::pair<const char*, Registry::InstallFn>> registrations;
        std::string message;
        std::vector<std::string> installed_before_failure;
    };
    // In the duplicate case the sorted order is medium.region_stack, sensor.radiometer twice, then
    // surface.microwave: a and b are recorded, the second sensor.radiometer throws and c is never
    // reached. Both duplicates record b, so the result does not depend on which of them comes
    // first.
    const std::vector<Case> cases = {
        // An empty (or null) name sorts first: nothing is installed.
        {"empty name", {{"sensor.radiometer", install_a}, {"", install_b}},
         "invalid native model binding registration", {}},
        {"null name", {{"sensor.radiometer", install_a}, {nullptr, install_b}},
         "invalid native model binding registration", {}},
        // A null install function fails at its sorted position.
        {"null install", {{"a.first", install_a}, {"m.middle", nullptr}, {"z.last", install_c}},
         "invalid native model binding registration", {"a"}},
        // The first of two equal names is installed before the second fails.
        {"duplicate", {{"sensor.radiometer", install_b}, {"medium.region_stack", install_a},
                       {"sensor.radiometer", install_b}, {"surface.microwave", install_c}},
         "duplicate native model binding: sensor.radiometer", {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Registry r;
        // add runs outside message_of, so it has to store a bad entry without throwing; the error
        // is expected from install_all alone.
        for (const auto& [name, fn] : c.registrations) r.add(&token, name, fn);
        FakeModule m;
        EXPECT_EQ(message_of<std::runtime_error>([&] { r.install_all(m); }), c.message);
        EXPECT_EQ(m.installed, c.installed_before_failure);
    }
}

TEST(CapabilityRegistry, RegistrationReturnsTheTokenUnchanged) {
    Registry r;
    EXPECT_EQ(r.add(&token, "x", install_a), &token);
}

TEST(CapabilityRegistry, ModuleRegistryHoldsTheEighteenCapabilitiesOnce) {
    std::vector<std::string> names;
    for (const auto& e : vorn::binding::native_model_binding_registry().entries()) {
        EXPECT_NE(e.install, nullptr);
        names.push_back(e.name);
    }
    // Sorting makes the comparison independent of registration order. It keeps duplicates, so a
    // name registered twice still fails the test.
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {
        "integrator.homogeneous_water_lidar", "integrator.time_resolved_active",
        "medium.continuous_participating", "medium.region_stack", "process.plant",
        "process.radiative_coupling", "process.sif", "process.turbid_energy_balance",
        "process.turbid_radiation", "process.turbid_static_physiology", "sensor.lidar_survey",
        "sensor.radiometer", "sensor.spectral_bands", "surface.microwave",
        "transport.source_composition", "transport.turbid_domain", "transport.turbid_field",
        "transport.turbid_state",
    };
    EXPECT_EQ(names, expected);
}

}  // namespace
