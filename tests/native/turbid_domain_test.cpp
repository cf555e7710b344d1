// Turbid domain records: the descriptor, sampling, owner and pool validators
// (one table of malformed inputs each, first failure wins), the sample
// record's layout and the owned descriptor's views.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/turbid/domain.h"
#include "tests/native/test_support.h"

namespace {

using namespace vorn;
using vorn::test::message_of;
// The all-ones id, 2^64 - 1, which the validators treat as "no id given". The cases put it into
// component, owner, geometry and sample ids. For component ids zero is refused as well, so both
// ends of the range have their own cases.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
// A NaN compares false with everything, so a plain "not positive" test would let it through. The
// cases therefore expect a separate non-finite message wherever it is planted.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a component that passes the descriptor checks: a unit-cube box and positive density and
// leaf sizes. Fields not set here keep the record's defaults, which the "valid" case shows to be
// acceptable. The cases then break one or two fields at a time.
TurbidComponent component(std::uint64_t instance, std::uint64_t model, std::uint64_t medium) {
    TurbidComponent c;
    c.instance_id = instance;
    c.model_id = model;
    c.medium_id = medium;
    c.bounds_min = {0, 0, 0};
    c.bounds_max = {1, 1, 1};
    c.leaf_area_density = 2;
    c.leaf_length = 0.1f;
    c.leaf_width = 0.05f;
    c.geometry_id = 7;
    c.property_ids = {11, 12, 13, 14};
    return c;
}

// A valid two-component domain whose arrays the cases edit.
struct Domain {
    // Both components share instance 1 and differ in model, so the instance-model pairs are
    // distinct. Setting the second model to 1 is enough to make a duplicate pair.
    std::vector<TurbidComponent> components{component(1, 1, 100), component(1, 2, 200)};
    // Component i lists the overlap ids from offsets[i] up to, but not including, offsets[i + 1].
    // With {0, 1, 1} component 0 lists one id, medium 200, and component 1 lists none. There is
    // one offset more than there are components, and the last equals the number of ids.
    std::vector<std::uint64_t> overlap_offsets{0, 1, 1};
    std::vector<std::uint64_t> overlap_ids{200};
    // Four xyz triples: the origin and the unit point on each axis, the corners of a tetrahedron.
    std::vector<float> vertices{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The tetrahedron's four faces, wound so that their normals point outwards. The first, 0-2-1,
    // lies in the z = 0 plane and faces -z.
    std::vector<std::uint32_t> triangles{0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    // Holds the scalar settings only. Whatever array pointers or counts are set here are replaced
    // by make(), so cases that need a bad pointer edit the finished view instead.
    TurbidDomainView view;

    // The revisions have to be set because a default one may be zero, which the validator refuses.
    // They are all 1 so that they also agree with the revisions of Pool.
    Domain() {
        view.domain_key = 42;
        view.domain_revision = view.geometry_revision = view.transport_revision = 1;
        view.property_revision = view.illumination_revision = view.microclimate_revision = 1;
        view.sampling_revision = 1;
    }
    // Builds the view from the vectors as they are now. It borrows their storage, so it must be
    // made after the edits, since a push_back can move the data, and it must not outlive this
    // Domain.
    TurbidDomainView make() const {
        TurbidDomainView v = view;
        v.components = {components.data(), components.size()};
        v.overlap_offsets = {overlap_offsets.data(), overlap_offsets.size()};
        v.overlap_medium_ids = {overlap_ids.data(), overlap_ids.size()};
        v.vertices = vertices.data();
        // The count is in whole triples: 12 floats give 4 vertices. The triangle count below is
        // formed in the same way from the indices.
        v.vertex_count = vertices.size() / 3;
        v.triangles = triangles.data();
        v.triangle_count = triangles.size() / 3;
        return v;
    }
};

// A case is applied in two stages. The first edit changes the owning arrays or scalars, the second
// changes the view made from them. The second stage can state what no vector would give, such as a
// null pointer with a non-zero count, or 2^31 elements without allocating them. An empty message
// means that the input is accepted.
struct DescriptorCase {
    const char* what;
    std::function<void(Domain&)> edit;
    std::function<void(TurbidDomainView&)> edit_view;
    std::string message;
};

// Cases with two faults pin down the order of the checks, because the expected message belongs to
// the earlier one. A NaN width together with a zero density must report the width, so finiteness
// is tested before sign. Likewise a bad sidedness on component 1 wins over a self-parent on
// component 0, so every component's own fields are checked before relationships are followed.
TEST(TurbidDomainDescriptor, MalformedInputs) {
    // Stands in for the stage a case doesn't use. The loop calls both functions for every case,
    // and calling an empty std::function would throw.
    auto none = [](TurbidDomainView&) {};
    auto keep = [](Domain&) {};
    // Each row starts from a fresh valid Domain, so rows don't depend on each other and can be
    // added or moved freely. When adding one, keep the rest of the domain valid, or an earlier
    // check will answer first.
    const std::vector<DescriptorCase> cases = {
        {"valid", keep, none, ""},
        {"contract revision wins over everything",
         [](Domain& d) { d.components.clear(); },
         [](TurbidDomainView& v) { v.contract_revision = 2; v.discrete_medium = 1; v.domain_revision = 0; },
         "incompatible Turbid contract revision"},
        {"discrete", keep, [](TurbidDomainView& v) { v.discrete_medium = 1; v.domain_revision = 0; },
         "Turbid domain must remain a continuous statistical medium"},
        {"domain revision first", keep, [](TurbidDomainView& v) { v.domain_revision = 0; v.geometry_revision = 0; },
         "domain revision must be non-zero"},
        {"geometry revision", keep, [](TurbidDomainView& v) { v.geometry_revision = 0; },
         "geometry revision must be non-zero"},
        {"transport revision", keep, [](TurbidDomainView& v) { v.transport_revision = 0; },
         "transport revision must be non-zero"},
        {"property revision", keep, [](TurbidDomainView& v) { v.property_revision = 0; },
         "property revision must be non-zero"},
        {"illumination revision", keep, [](TurbidDomainView& v) { v.illumination_revision = 0; },
         "illumination revision must be non-zero"},
        {"microclimate revision", keep, [](TurbidDomainView& v) { v.microclimate_revision = 0; },
         "microclimate revision must be non-zero"},
        {"no components", [](Domain& d) { d.components.clear(); d.overlap_offsets = {0}; d.overlap_ids.clear(); },
         none, "Turbid domain must contain at least one placed component"},
        {"component count", keep, [](TurbidDomainView& v) { v.components.count = 2147483648u; },
         "Turbid component exceeds native device indexing"},
        {"overlap count", keep, [](TurbidDomainView& v) { v.overlap_medium_ids.count = 2147483648u; },
         "Turbid overlap exceeds native device indexing"},
        {"components pointer", keep, [](TurbidDomainView& v) { v.components.data = nullptr; },
         "components buffer length mismatch"},
        {"overlap ids pointer", keep, [](TurbidDomainView& v) { v.overlap_medium_ids.data = nullptr; },
         "overlap_medium_ids buffer length mismatch"},
        {"overlap offsets length", [](Domain& d) { d.overlap_offsets = {0, 1}; }, none,
         "overlap buffer length mismatch"},
        {"overlap offsets not monotonic", [](Domain& d) { d.overlap_ids = {200}; d.overlap_offsets = {0, 2, 1}; },
         none, "overlap offsets are non-monotonic or out of range"},
        {"overlap offsets short of the ids", [](Domain& d) { d.overlap_ids = {200, 100}; d.overlap_offsets = {0, 1, 1}; },
         none, "overlap offsets must span the referenced buffer"},
        {"missing instance id", [](Domain& d) { d.components[1].instance_id = kNone; }, none,
         "Turbid component stable identifiers are missing: components[1] instance_id is 2**64 - 1"
         "; instance_id, model_id and medium_id must be positive integers below 2**64 - 1"},
        {"missing medium id", [](Domain& d) { d.components[0].medium_id = kNone; }, none,
         "Turbid component stable identifiers are missing: components[0] medium_id is 2**64 - 1"
         "; instance_id, model_id and medium_id must be positive integers below 2**64 - 1"},
        {"identifier 0 is refused", [](Domain& d) { d.components[1].model_id = 0; }, none,
         "Turbid component stable identifiers are missing: components[1] model_id is 0"
         "; instance_id, model_id and medium_id must be positive integers below 2**64 - 1"},
        {"medium id 0 is refused", [](Domain& d) { d.components[0].medium_id = 0; }, none,
         "Turbid component stable identifiers are missing: components[0] medium_id is 0"
         "; instance_id, model_id and medium_id must be positive integers below 2**64 - 1"},
        {"duplicate medium before any transform",
         [](Domain& d) { d.components[1].medium_id = 100; d.components[1].object_to_world[0] = kNaN; }, none,
         "duplicate stable medium id"},
        {"duplicate instance-component pair", [](Domain& d) { d.components[1].model_id = 1; }, none,
         "duplicate stable instance-component id"},
        {"transform", [](Domain& d) { d.components[0].object_to_world[11] = INFINITY; }, none,
         "component transform contains a non-finite value"},
        {"bounds NaN", [](Domain& d) { d.components[0].bounds_min[0] = kNaN; }, none,
         "component bounds contains a non-finite value"},
        {"bounds flat", [](Domain& d) { d.components[0].bounds_max[0] = 0; }, none,
         "Turbid component bounds must have positive extent"},
        {"flat x before NaN z",
         [](Domain& d) { d.components[0].bounds_max[0] = 0; d.components[0].bounds_max[2] = kNaN; }, none,
         "Turbid component bounds must have positive extent"},
        {"density NaN", [](Domain& d) { d.components[1].leaf_area_density = kNaN; }, none,
         "leaf area density contains a non-finite value"},
        {"length inf", [](Domain& d) { d.components[1].leaf_length = INFINITY; }, none,
         "leaf length contains a non-finite value"},
        {"width NaN", [](Domain& d) { d.components[1].leaf_width = kNaN; }, none,
         "leaf width contains a non-finite value"},
        {"width NaN before zero density",
         [](Domain& d) { d.components[1].leaf_width = kNaN; d.components[1].leaf_area_density = 0; }, none,
         "leaf width contains a non-finite value"},
        {"negative length", [](Domain& d) { d.components[1].leaf_length = -1; }, none,
         "Turbid leaf density and dimensions must be positive"},
        {"sidedness", [](Domain& d) { d.components[0].sidedness = 3; }, none, "Turbid sidedness must be one or two"},
        {"leaf angle", [](Domain& d) { d.components[0].leaf_angle_distribution = 6; }, none,
         "unknown Turbid leaf-angle distribution"},
        {"boundary kind", [](Domain& d) { d.components[0].boundary_geometry_kind = 1; }, none,
         "unknown Turbid boundary geometry kind"},
        {"geometry id", [](Domain& d) { d.components[0].geometry_id = kNone; }, none,
         "Turbid boundary sampling geometry id is missing"},
        {"orientation", [](Domain& d) { d.components[0].closed_orientation = 0; }, none,
         "Turbid closed-boundary orientation must be -1 or +1"},
        {"first pass precedes the second",
         [](Domain& d) { d.components[0].parent_medium_id = 100; d.components[1].sidedness = 0; }, none,
         "Turbid sidedness must be one or two"},
        {"parent is itself", [](Domain& d) { d.components[0].parent_medium_id = 100; }, none,
         "Turbid medium relationship cannot reference itself"},
        {"alias unknown", [](Domain& d) { d.components[0].alias_medium_id = 300; }, none,
         "Turbid medium relationship references an unknown medium"},
        {"overlap itself", [](Domain& d) { d.overlap_ids = {100}; }, none,
         "Turbid overlap cannot reference the same medium"},
        {"overlap unknown", [](Domain& d) { d.overlap_ids = {300}; }, none,
         "Turbid overlap references an unknown medium"},
        {"overlap repeated", [](Domain& d) { d.overlap_ids = {200, 200}; d.overlap_offsets = {0, 2, 2}; }, none,
         "duplicate Turbid overlap edge"},
        {"overlap of boxes apart", [](Domain& d) {
             // The first box ends at x = 1 and this one starts at 1.5, while y and z still
             // coincide. Component 0 lists medium 200 by default, so the overlap edge is already
             // there.
             d.components[1].bounds_min = {1.5f, 0, 0};
             d.components[1].bounds_max = {2, 1, 1};
         }, none, "Turbid overlap joins components whose bounds do not meet"},
        {"overlap of boxes apart on z only", [](Domain& d) {
             // The boxes coincide on x and y and miss each other by about 0.0001 on z. A gap on
             // one axis is enough to refuse the edge, even one this small.
             d.components[1].bounds_min = {0, 0, 1.0001f};
             d.components[1].bounds_max = {1, 1, 2};
         }, none, "Turbid overlap joins components whose bounds do not meet"},
        {"overlap listed by the second of two boxes apart", [](Domain& d) {
             // Here the second box lies below the first on every axis, so the gap is found by
             // comparing its maximum of -1 with the other's minimum of 0. The cases above have the
             // gap on the opposite side.
             d.components[1].bounds_min = {-2, -2, -2};
             d.components[1].bounds_max = {-1, -1, -1};
             // Component 0 gets the empty range 0 to 0 and component 1 the range 0 to 1, so the
             // edge to medium 100 is listed by the second component.
             d.overlap_offsets = {0, 0, 1};
             d.overlap_ids = {100};
         }, none, "Turbid overlap joins components whose bounds do not meet"},
        {"overlap of boxes that touch", [](Domain& d) {
             // The boxes share the plane x = 1. Contact counts as meeting, so the comparison has
             // to be strict: replacing it with "greater or equal" would refuse this valid edge.
             d.components[1].bounds_min = {1, 0, 0};
             d.components[1].bounds_max = {2, 1, 1};
         }, none, ""},
        {"boxes apart without overlap", [](Domain& d) {
             // The same gap as in the first of the separated cases, now without an edge. Distance
             // alone is no error; it matters only to components joined by an overlap.
             d.components[1].bounds_min = {1.5f, 0, 0};
             d.components[1].bounds_max = {2, 1, 1};
             d.overlap_ids.clear();
             // The offsets keep their length of three even with no ids left. Their last value must
             // fall to 0, or they would no longer span the emptied id array.
             d.overlap_offsets = {0, 0, 0};
         }, none, ""},
        {"same medium in two lists", [](Domain& d) {
             // The third component supplies medium 300, so that the edges below refer to a known
             // medium.
             d.components.push_back(component(2, 1, 300));
             d.overlap_ids = {300, 300};
             // Components 0 and 1 each list medium 300 once and component 2 lists nothing. Repeats
             // are judged within one component's list: offsets {0, 2, 2} over two equal ids are
             // refused, this split is not.
             d.overlap_offsets = {0, 1, 2, 2};
         }, none, ""},
        {"parent cycle A -> B -> A",
         [](Domain& d) { d.components[0].parent_medium_id = 200; d.components[1].parent_medium_id = 100; }, none,
         "cyclic Turbid parent-medium relationship"},
        {"alias loop is no cycle",
         [](Domain& d) { d.components[0].alias_medium_id = 200; d.components[1].alias_medium_id = 100; }, none, ""},
        {"parent chain", [](Domain& d) {
             d.components.push_back(component(2, 1, 300));
             // The added component needs an offset of its own, four for three components. Without
             // it the length check would fail before the parent links are looked at.
             d.overlap_offsets = {0, 1, 1, 1};
             d.components[0].parent_medium_id = 200;
             // Media 100 and 300 both have 200 as their parent. The walk from component 2
             // therefore reaches a medium already visited from component 0, which must not be
             // mistaken for a cycle.
             d.components[2].parent_medium_id = 200;
         }, none, ""},
        {"long cycle entered from a tail", [](Domain& d) {
             // The links run 100 -> 200 -> 300 -> 400 -> 200. The walk from 100 enters the loop
             // and never comes back to 100, so a check that looked only for a return to the
             // starting medium would miss it there or run on without end.
             d.components.push_back(component(2, 1, 300));
             d.components.push_back(component(2, 2, 400));
             d.overlap_offsets = {0, 1, 1, 1, 1};
             d.components[0].parent_medium_id = 200;
             d.components[1].parent_medium_id = 300;
             d.components[2].parent_medium_id = 400;
             d.components[3].parent_medium_id = 200;
         }, none, "cyclic Turbid parent-medium relationship"},
    };
    // A new Domain for each row keeps one row's damage out of the next.
    for (const DescriptorCase& c : cases) {
        Domain d;
        c.edit(d);
        TurbidDomainView v = d.make();
        // This must follow make(), which would otherwise overwrite the changed pointers and
        // counts.
        c.edit_view(v);
        // The whole text is compared, so a row also fails when the input is refused for a
        // different reason than the one it names.
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_turbid_domain_descriptor(v); }), c.message)
            << c.what;
    }
}

// Starts from default settings, which must themselves be valid, and breaks them field by field.
// The pairs on either side of a limit show where it lies: a budget of 4194303 passes and 4194304
// does not.
TEST(TurbidSampling, MalformedSettings) {
    struct Case {
        const char* what;
        std::function<void(TurbidSampling&)> edit;
        std::string message;
        // Marks the row whose error is a std::overflow_error. That type is not derived from
        // std::invalid_argument, so the loop has to ask for the right one. The default lets the
        // other rows leave it out.
        bool overflow = false;
    };
    // The orientation rows straddle 2^31 bins: 65536 x 32768 is exactly 2147483648 and is refused,
    // while 65535 x 32768 is 2147450880 and fits. Rows with two bad fields fix the order: quality
    // before budget, budget before the orientation bins, and those before the leaf-cell limit.
    const std::vector<Case> cases = {
        {"defaults", [](TurbidSampling&) {}, ""},
        {"quality", [](TurbidSampling& s) { s.quality = 3; s.sample_budget = 0; }, "unknown Turbid quality"},
        {"budget 0", [](TurbidSampling& s) { s.sample_budget = 0; }, "Turbid accepted sample budget must be positive"},
        {"largest budget", [](TurbidSampling& s) { s.sample_budget = 4194303; }, ""},
        {"budget limit", [](TurbidSampling& s) { s.sample_budget = 4194304; s.orientation_phi_bins = 0; },
         "Turbid accepted sample budget exceeds the native candidate/index limit: sample_budget 4194304 > 4194303 "
         "(TURBID_MAX_SAMPLE_BUDGET)",
         true},
        {"theta", [](TurbidSampling& s) { s.orientation_theta_bins = 0; }, "Turbid orientation dimensions must be positive"},
        {"phi", [](TurbidSampling& s) { s.orientation_phi_bins = 0; s.max_samples_per_leaf_cell = 0; },
         "Turbid orientation dimensions must be positive"},
        {"leaf cell", [](TurbidSampling& s) { s.max_samples_per_leaf_cell = 0; },
         "Turbid maximum samples per leaf cell must be positive"},
        {"orientation product", [](TurbidSampling& s) { s.orientation_theta_bins = 65536; s.orientation_phi_bins = 32768; },
         "Turbid orientation exceeds native device indexing"},
        {"largest orientation product",
         [](TurbidSampling& s) { s.orientation_theta_bins = 65535; s.orientation_phi_bins = 32768; }, ""},
    };
    for (const Case& c : cases) {
        TurbidSampling s;
        c.edit(s);
        // The exception type is part of what is tested, so it is chosen per row rather than caught
        // through a common base.
        const std::string got = c.overflow ? message_of<std::overflow_error>([&] { validate_turbid_sampling(s); })
                                           : message_of<std::invalid_argument>([&] { validate_turbid_sampling(s); });
        EXPECT_EQ(got, c.message) << c.what;
    }
}

// A valid pool over Domain's two components, budget 3.
struct Pool {
    TurbidSamplePool pool;
    // Makes one owner per component, in component order, and puts each owner's three samples next
    // to each other. The offsets at the end rely on that grouping, and the check against the
    // domain relies on the order.
    Pool() {
        // These equal the revisions set by Domain. The check against a domain refuses a pool whose
        // domain or geometry revision differs.
        pool.domain_revision = pool.geometry_revision = pool.sampling_revision = 1;
        // Must equal the number of samples made per owner below. With two owners the validator
        // expects 2 x 3 = 6 samples.
        pool.sampling.sample_budget = 3;
        // A temporary source of ids. They are copied into the pool, which keeps nothing that
        // refers to this object after the constructor ends.
        const Domain d;
        // Counts on across owners, giving ids 0 to 5, because sample ids must be unique in the
        // whole pool. Id 0 is valid for a sample, although it is refused for a component.
        std::uint64_t next_id = 0;
        for (const TurbidComponent& c : d.components) {
            pool.owners.push_back({c.instance_id, c.model_id, c.medium_id});
            for (int k = 0; k < 3; ++k) {
                TurbidLeafAreaSample s;
                s.sample_id = next_id++;
                s.position[0] = 0.5f;
                // Together with z = 0.8 this gives a unit normal: 0.36 + 0.64 = 1.
                s.normal[0] = 0.6f;
                s.normal[2] = 0.8f;
                s.weight = 0.25f;
                s.instance_id = c.instance_id;
                s.model_id = c.model_id;
                s.medium_id = c.medium_id;
                // The slot order matters, since the ids are compared with the component's when the
                // pool is checked against its domain.
                for (int p = 0; p < 4; ++p) s.property_ids[p] = c.property_ids[p];
                pool.samples.push_back(s);
            }
        }
        // Owner 0 has samples 0 to 2 and owner 1 has samples 3 to 5.
        pool.owner_offsets = {0, 3, 6};
    }
};

// Uses the same two-stage edits as the descriptor test. The view stage lets the size rows claim
// huge owner counts over an array of two, so the size checks have to reject them before any owner
// is read.
TEST(TurbidSamplePool, MalformedPools) {
    struct Case {
        const char* what;
        std::function<void(TurbidSamplePool&)> edit;
        std::function<void(TurbidSamplePoolView&)> edit_view;
        std::string message;
    };
    auto none = [](TurbidSamplePoolView&) {};
    auto keep = [](TurbidSamplePool&) {};
    // The product rows separate two limits: 2^60 x 2^20 = 2^80 cannot be held in 64 bits, while
    // 2^10 x 2^21 = 2^31 can but is too large for device indexing. Among the offsets, {0, 7, 6}
    // ends correctly at 6 and fails on order, and {0, 2, 6} passes both and fails only on samples
    // per owner. The normal rows put the length tolerance between 0.00004 and 0.0001.
    const std::vector<Case> cases = {
        {"valid", keep, none, ""},
        {"contract", keep, [](TurbidSamplePoolView& v) { v.contract_revision = 0; v.non_integration_points = 1; },
         "incompatible Turbid contract revision"},
        {"integration points", keep, [](TurbidSamplePoolView& v) { v.non_integration_points = 1; },
         "Turbid samples must be scientific leaf-area integration points"},
        {"domain revision", [](TurbidSamplePool& p) { p.domain_revision = 0; p.sampling_revision = 0; }, none,
         "domain revision must be non-zero"},
        {"geometry revision", [](TurbidSamplePool& p) { p.geometry_revision = 0; }, none,
         "geometry revision must be non-zero"},
        {"sampling revision", [](TurbidSamplePool& p) { p.sampling_revision = 0; }, none,
         "sampling revision must be non-zero"},
        {"sampling", [](TurbidSamplePool& p) { p.sampling.orientation_theta_bins = 0; p.samples.clear(); }, none,
         "Turbid orientation dimensions must be positive"},
        {"no samples", [](TurbidSamplePool& p) { p.samples.clear(); }, none,
         "Turbid sample pool must contain owners and accepted samples"},
        {"no owners", [](TurbidSamplePool& p) { p.owners.clear(); }, none,
         "Turbid sample pool must contain owners and accepted samples"},
        {"product overflows", keep,
         [](TurbidSamplePoolView& v) { v.owners.count = std::uint64_t{1} << 60; v.sampling.sample_budget = 1u << 20; },
         "Turbid accepted samples size overflows size_t"},
        {"product beyond device indexing", keep,
         [](TurbidSamplePoolView& v) { v.owners.count = 1u << 10; v.sampling.sample_budget = 1u << 21; },
         "Turbid accepted samples exceeds native device indexing"},
        {"2 owners, budget 3, 5 samples", [](TurbidSamplePool& p) { p.samples.pop_back(); }, none,
         "Turbid sample count must equal the accepted budget per owner"},
        {"samples pointer", keep, [](TurbidSamplePoolView& v) { v.samples.data = nullptr; },
         "samples buffer length mismatch"},
        {"owners pointer", keep, [](TurbidSamplePoolView& v) { v.owners.data = nullptr; },
         "sample owners buffer length mismatch"},
        {"owner ids", [](TurbidSamplePool& p) { p.owners[1].model_id = kNone; }, none,
         "Turbid sample owner stable identifiers are missing"},
        {"offsets length", [](TurbidSamplePool& p) { p.owner_offsets = {0, 6}; }, none,
         "sample owner buffer length mismatch"},
        {"offsets span", [](TurbidSamplePool& p) { p.owner_offsets = {0, 3, 5}; }, none,
         "sample owner offsets must span the referenced buffer"},
        {"offsets order", [](TurbidSamplePool& p) { p.owner_offsets = {0, 7, 6}; }, none,
         "sample owner offsets are non-monotonic or out of range"},
        {"6 samples split 2 and 4", [](TurbidSamplePool& p) { p.owner_offsets = {0, 2, 6}; }, none,
         "each Turbid owner must contain its accepted sample budget"},
        {"missing sample id", [](TurbidSamplePool& p) { p.samples[4].sample_id = kNone; }, none,
         "duplicate or missing stable sample id"},
        {"sample id repeated across owners", [](TurbidSamplePool& p) { p.samples[5].sample_id = 0; }, none,
         "duplicate or missing stable sample id"},
        {"sample owner", [](TurbidSamplePool& p) { p.samples[3].medium_id = 100; }, none,
         "Turbid sample does not match its stable owner"},
        {"normal x before position y",
         [](TurbidSamplePool& p) { p.samples[0].normal[0] = kNaN; p.samples[0].position[1] = kNaN; }, none,
         "sample normal contains a non-finite value"},
        {"position", [](TurbidSamplePool& p) { p.samples[0].position[2] = INFINITY; }, none,
         "sample position contains a non-finite value"},
        {"weight", [](TurbidSamplePool& p) { p.samples[1].weight = kNaN; }, none,
         "sample leaf-area weight contains a non-finite value"},
        {"weight 0", [](TurbidSamplePool& p) { p.samples[1].weight = 0; }, none,
         "sample leaf-area weight must be positive"},
        {"normal 1.00004 passes",
         [](TurbidSamplePool& p) { auto& n = p.samples[2].normal; n[0] = 0; n[1] = 0; n[2] = 1.00004f; }, none, ""},
        {"normal 1.0001 fails",
         [](TurbidSamplePool& p) { auto& n = p.samples[2].normal; n[0] = 0; n[1] = 0; n[2] = 1.0001f; }, none,
         "sample leaf normal must be normalized"},
    };
    for (const Case& c : cases) {
        Pool fixture;
        c.edit(fixture.pool);
        // The view borrows the fixture's arrays, so it is taken after the pool edit and used while
        // the fixture is alive.
        TurbidSamplePoolView v = make_sample_pool_view(fixture.pool);
        c.edit_view(v);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_turbid_sample_pool(v); }), c.message) << c.what;
    }
}

// Each owner is finished before the next: first its ids, then a comparison with the earlier owners
// in index order. For one earlier owner the instance-model pair is compared before the medium, so
// identical owners report the pair. A validator built on sets or sorting would have to reproduce
// this order to give the same messages.
TEST(TurbidSamplePool, OwnerDuplicatesReportTheFirstFailingPair) {
    struct Case {
        const char* what;
        std::vector<TurbidSampleOwner> owners;
        std::string message;
    };
    // A medium may belong to one owner only, and so may an instance-model pair. Sharing the
    // instance alone or the model alone is allowed, as the distinct row shows with {1, 1}, {1, 2}
    // and {2, 1}.
    const std::vector<Case> cases = {
        {"empty", {}, "Turbid sample owners cannot be empty"},
        {"distinct", {{1, 1, 10}, {1, 2, 11}, {2, 1, 12}}, ""},
        {"same pair, other medium", {{1, 1, 10}, {1, 1, 11}}, "duplicate Turbid sample owner"},
        {"same medium, other pair", {{1, 1, 10}, {1, 2, 10}}, "duplicate Turbid sample owner"
                                                              " medium id"},
        {"identical owners", {{1, 1, 10}, {1, 1, 10}}, "duplicate Turbid sample owner"},
        // Owner 2 repeats owner 0's medium and owner 1's pair: owner 0 is
        // compared first, so the medium message wins.
        {"earlier medium wins", {{1, 1, 10}, {2, 2, 20}, {2, 2, 10}}, "duplicate Turbid sample owner medium id"},
        // Owner 2 repeats owner 0's pair and owner 1's medium: owner 0 first.
        {"earlier pair wins", {{1, 1, 10}, {2, 2, 20}, {1, 1, 20}}, "duplicate Turbid sample owner"},
        {"missing ids before duplicates", {{1, 1, 10}, {1, 1, kNone}}, "Turbid sample owner stable identifiers are missing"},
        {"earlier owner fails first", {{1, 1, 10}, {1, 1, 11}, {kNone, 1, 1}}, "duplicate Turbid sample owner"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { validate_turbid_sample_owners(c.owners.data(), c.owners.size()); }),
                  c.message)
            << c.what;
    }
    // One real owner stands behind a claimed count of 2^31. The count must be refused before the
    // loop starts, because reading a second element would run past the object.
    TurbidSampleOwner one{1, 1, 1};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_turbid_sample_owners(&one, 2147483648u); }),
              "Turbid sample owner exceeds native device indexing");
}

// The checks run from the outside in: the descriptor, the pool by itself, the revisions, the
// number of owners, then each owner against the component at the same index and the property ids.
// Rows that aim at a late check must therefore keep both the domain and the pool valid on their
// own.
TEST(TurbidSamplePool, PoolAgainstItsDomain) {
    struct Case {
        const char* what;
        std::function<void(Domain&, TurbidSamplePool&)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"matching", [](Domain&, TurbidSamplePool&) {}, ""},
        {"descriptor first", [](Domain& d, TurbidSamplePool& p) { d.view.contract_revision = 3; p.samples.clear(); },
         "incompatible Turbid contract revision"},
        {"pool second", [](Domain&, TurbidSamplePool& p) { p.samples[0].weight = -1; },
         "sample leaf-area weight must be positive"},
        {"domain revision", [](Domain& d, TurbidSamplePool&) { d.view.domain_revision = 2; d.view.geometry_revision = 2; },
         "domain revision mismatch"},
        {"geometry revision", [](Domain& d, TurbidSamplePool&) { d.view.geometry_revision = 2; },
         "geometry revision mismatch"},
        {"owner count", [](Domain& d, TurbidSamplePool&) {
             // The domain now has three components and the pool still has two owners.
             d.components.push_back(component(3, 3, 300));
             // Offsets {0, 1, 1, 1} keep the longer domain valid. Otherwise the descriptor check
             // would report a length mismatch and the owner count would not be reached.
             d.overlap_offsets.push_back(1);
         }, "Turbid sample owners must match domain components"},
        {"owner order", [](Domain& d, TurbidSamplePool&) { std::swap(d.components[0], d.components[1]);
                                                           // After the swap the first component is medium 200,
                                                           // and its list would still name 200. That
                                                           // self-overlap would be reported first, so the edge
                                                           // is turned round to point at medium 100.
                                                           d.overlap_ids = {100}; },
         "Turbid sample owner is incompatible with domain descriptor"},
        {"property ids", [](Domain& d, TurbidSamplePool&) { d.components[1].property_ids[3] = 99; },
         "Turbid sample property ids do not match domain component"},
    };
    for (const Case& c : cases) {
        Domain d;
        Pool fixture;
        c.edit(d, fixture.pool);
        // Both views are taken after the edit and borrow from the two fixtures of this pass
        // through the loop.
        const TurbidDomainView v = d.make();
        const TurbidSamplePoolView pv = make_sample_pool_view(fixture.pool);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_sample_pool_owners(pv, v); }), c.message) << c.what;
    }
    // The property ids are a domain matter only: the pool alone passes.
    Pool fixture;
    // Sample 4 belongs to owner 1, whose component has 11 in this slot. An owner record is given
    // only instance, model and medium ids, so this mismatch shows up when the domain is at hand.
    fixture.pool.samples[4].property_ids[0] = 99;
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { validate_turbid_sample_pool(make_sample_pool_view(fixture.pool)); }),
              "");
}

// Copies the record out as raw bytes and looks at fixed offsets, so moving, resizing or inserting
// a field breaks the test even if all code using the names still compiles.
TEST(TurbidLeafAreaSample, BytesAreLittleEndianAtTheirOffsets) {
    TurbidLeafAreaSample s;
    // Every byte is different, so the order is visible: the lowest, 0x08, must come first and the
    // highest, 0x01, at offset 7.
    s.sample_id = 0x0102030405060708ull;
    s.weight = 1.5f;
    s.instance_id = 9;
    s.property_ids[3] = 0xAABBull;
    // The last property id starts at offset 88 and takes 8 bytes, so the fields tested here end at
    // 96.
    unsigned char bytes[96];
    std::memcpy(bytes, &s, sizeof bytes);
    EXPECT_EQ(bytes[0], 0x08);
    EXPECT_EQ(bytes[7], 0x01);
    float weight;
    // Copying the four bytes into a float avoids reading a char buffer through a float pointer,
    // which C++ does not allow.
    std::memcpy(&weight, bytes + 32, 4);
    EXPECT_EQ(weight, 1.5f);
    EXPECT_EQ(bytes[40], 9);
    EXPECT_EQ(bytes[88], 0xBB);
    EXPECT_EQ(bytes[89], 0xAA);
    // The weight ends at offset 36 and the instance id starts at 40. Padding bytes have no
    // guaranteed value, so the four bytes between them must be initialised storage for this to
    // hold reliably.
    for (int k = 36; k < 40; ++k) EXPECT_EQ(bytes[k], 0) << k;
}

// The descriptor holds both the arrays and a view that points into them. Copying the view member
// by member would leave the new object pointing at the old one's arrays, so each way of copying,
// moving and assigning is followed by a check that the pointers were renewed.
TEST(TurbidDomainDescriptorRecord, OwnsItsArraysThroughCopyAndMove) {
    // A default descriptor can be built although its domain revision is 0, a value the validator
    // refuses. It is an empty holder to assign to, not yet a usable domain.
    const TurbidDomainDescriptor empty;
    EXPECT_EQ(empty.view().contract_revision, 1u);
    EXPECT_EQ(empty.view().sampling.sample_budget, 4096u);
    EXPECT_EQ(empty.view().sampling.quality, 1);
    EXPECT_EQ(empty.view().domain_revision, 0u);
    EXPECT_EQ(empty.view().components.count, 0u);

    Domain d;
    // One offset more than there are components: the first covers vertices 0 and 1, the second
    // vertices 2 and 3.
    std::vector<std::uint64_t> vertex_offsets{0, 2, 4};
    TurbidDomainView source = d.make();
    source.component_vertex_offsets = {vertex_offsets.data(), vertex_offsets.size()};
    // A value unlike the defaults tested above, to show that plain settings are carried over along
    // with the arrays.
    source.candidate_limit = 77;
    TurbidDomainDescriptor owned(source);
    // Compares addresses, because equal contents would not tell an object's own array from one it
    // shares with its source. The counts are compared with the vectors too, in triples for
    // vertices and triangles.
    auto designates_own_arrays = [](const TurbidDomainDescriptor& x) {
        const TurbidDomainView& v = x.view();
        return v.components.data == x.components.data() && v.components.count == x.components.size() &&
               v.vertices == x.vertices.data() && v.vertex_count == x.vertices.size() / 3 &&
               v.triangle_count == x.triangles.size() / 3 &&
               v.component_vertex_offsets.data == x.component_vertex_offsets.data() &&
               v.overlap_medium_ids.data == x.overlap_medium_ids.data();
    };
    EXPECT_TRUE(designates_own_arrays(owned));
    EXPECT_EQ(owned.view().vertex_count, 4u);
    EXPECT_EQ(owned.view().triangle_count, 4u);
    EXPECT_EQ(owned.view().candidate_limit, 77u);
    EXPECT_EQ(owned.view().domain_key, 42u);
    d.components[0].leaf_area_density = 99;  // the source may change afterwards
    // Still the 2 set by component(), so the constructor copied the elements and not just the
    // pointer.
    EXPECT_EQ(owned.view().components.data[0].leaf_area_density, 2.0f);

    TurbidDomainDescriptor copy(owned);
    EXPECT_TRUE(designates_own_arrays(copy));
    // Both objects are alive here, so separate arrays must have different addresses.
    EXPECT_NE(copy.view().components.data, owned.view().components.data);
    // The moved-from copy is not used again; what is checked is that the new object's view refers
    // to the vectors it now holds.
    TurbidDomainDescriptor moved(std::move(copy));
    EXPECT_TRUE(designates_own_arrays(moved));
    EXPECT_EQ(moved.view().component_vertex_offsets.count, 3u);
    TurbidDomainDescriptor assigned;
    // Copy assignment is tried on an empty target, and the move assignment that follows on one
    // that already owns arrays.
    assigned = moved;
    EXPECT_TRUE(designates_own_arrays(assigned));
    assigned = std::move(moved);
    EXPECT_TRUE(designates_own_arrays(assigned));
    // Self-assignment must keep the contents. An operator that cleared its vectors before copying
    // would lose them, and the count of 2 below would show it.
    assigned = assigned;
    EXPECT_TRUE(designates_own_arrays(assigned));
    EXPECT_EQ(assigned.view().components.count, 2u);

    // A fresh view of the same domain. Its density was changed to 99, which is still positive, so
    // the zero budget is the one fault and the constructor itself has to reject it.
    TurbidDomainView broken = d.make();
    broken.sampling.sample_budget = 0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { TurbidDomainDescriptor x(broken); }),
              "Turbid accepted sample budget must be positive");
}

}  // namespace
