// A one-owner Turbid domain view over the unit cube, for the sampler and
// domain-build tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/turbid/candidate.h"
#include "core/turbid/domain.h"
#include "core/turbid/sampler.h"
#include "core/turbid/state_build.h"
#include "tests/native/turbid_geometry_fixtures.h"

namespace vorn::test {

// The view holds raw pointers into the mesh, component and offsets of the same object, so it must
// not be used after the CubeDomain is gone. Tests may edit component in place and the view sees
// the change at once, but anything that reallocates the mesh arrays would leave the view dangling.
struct CubeDomain {
    Mesh mesh = cube(0, 1);
    TurbidComponent component;
    // One owner needs two offsets. Both are 0, so its overlap range is empty and no medium ids
    // have to be supplied.
    std::uint64_t overlap_offsets[2] = {0, 0};
    TurbidDomainView view;

    // Ids instance_id, +1 model, +2 medium, +3 geometry; density `lad`.
    explicit CubeDomain(std::uint32_t budget, std::uint64_t instance_id = 5, float lad = 1) {
        component.instance_id = instance_id;
        component.model_id = instance_id + 1;
        component.medium_id = instance_id + 2;
        component.geometry_id = instance_id + 3;
        // The box matches cube(0, 1) and has volume 1, so a sample's weight is simply lad over the
        // budget, for example 3 / 16.
        component.bounds_min = {0, 0, 0};
        component.bounds_max = {1, 1, 1};
        component.leaf_area_density = lad;
        component.leaf_length = component.leaf_width = 0.1f;
        view.domain_key = 1;
        for (auto* r : {&view.domain_revision, &view.geometry_revision, &view.transport_revision,
                        &view.property_revision, &view.illumination_revision, &view.microclimate_revision,
                        &view.sampling_revision})
            *r = 1;
        view.components = {&component, 1};
        view.overlap_offsets = {overlap_offsets, 2};
        view.vertices = mesh.vertices.data();
        view.vertex_count = mesh.vertex_count();
        view.triangles = mesh.triangles.data();
        view.triangle_count = mesh.triangle_count();
        view.sampling.sample_budget = budget;
    }
    // A copied view would still point into the source object. Declaring these as deleted also
    // keeps the compiler from supplying move operations.
    CubeDomain(const CubeDomain&) = delete;
    CubeDomain& operator=(const CubeDomain&) = delete;
};

// The shared sampler over the shared per-candidate arithmetic, as a backend
// would run it.
inline TurbidSamplePool sample_with_candidate_arithmetic(const TurbidDomainView& view) {
    // The callback fills batch[0] to batch[n - 1] with candidates first to first + n - 1. Each is
    // made from the owner and its own index alone, so the way candidates are split into batches
    // does not affect them.
    return check_turbid_candidates(view, {2, "test", true},
                                   [](const TurbidOwnerPlan& owner, std::uint32_t first, TurbidCandidate* batch,
                                      std::size_t n) {
                                       const TurbidGeneratorOwner g = owner.generator_owner();
                                       for (std::size_t j = 0; j < n; ++j)
                                           batch[j] = turbid_sampling::make_candidate(
                                               g, first + static_cast<std::uint32_t>(j));
                                   });
}

// Radiation-stage values of n samples, every field varying between
// samples, p_sun over [0, 1].
inline TurbidStateValues varied_turbid_state_values(std::size_t n) {
    TurbidStateValues v;
    v.stage = 0;
    // Cycles through 0, 0.25, 0.5, 0.75 and 1, so five samples are enough to reach both ends of
    // the range.
    for (std::size_t i = 0; i < n; ++i) v.p_sun.push_back(static_cast<float>(i % 5) / 4.0f);
    // Sunlit and shaded receive identical numbers, all between 280 and 300. The sine takes i +
    // code, so each field is the previous one shifted by a sample: field 1 at sample 0 equals
    // field 0 at sample 1.
    for (auto* side : {&v.sunlit, &v.shaded}) {
        for (std::size_t code = 0; code < side->fields.size(); ++code) {
            for (std::size_t i = 0; i < n; ++i)
                side->fields[code].push_back(290.0f + 10.0f * std::sin(0.37f * static_cast<float>(i + code)));
        }
        side->converged.assign(n, 1);
    }
    return v;
}

}  // namespace vorn::test
