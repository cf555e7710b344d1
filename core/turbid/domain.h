// Records of one Turbid domain: the flat view every sampler and validator
// reads, the owned descriptor a domain keeps, the leaf-area sample record that
// device code reads byte for byte, the sample pool, and their validators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/turbid/description.h"

namespace vorn {

// A non-owning (pointer, count) pair.
template <class T>
struct TurbidSpan {
    const T* data = nullptr;
    std::uint64_t count = 0;
};

// Flat, non-owning view of one domain. Vertices are float x, y, z triples and
// triangles uint32 index triples; the counts are in records, not elements.
struct TurbidDomainView {
    std::uint64_t domain_key = 0;
    std::uint32_t contract_revision = 1;
    std::uint8_t discrete_medium = 0;
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t transport_revision = 0;
    std::uint64_t property_revision = 0;
    std::uint64_t illumination_revision = 0;
    std::uint64_t microclimate_revision = 0;
    TurbidSpan<TurbidComponent> components;
    TurbidSpan<std::uint64_t> overlap_offsets;  // components + 1 entries over overlap_medium_ids
    TurbidSpan<std::uint64_t> overlap_medium_ids;
    TurbidSampling sampling;
    std::uint64_t sampling_revision = 0;
    const float* vertices = nullptr;
    std::uint64_t vertex_count = 0;
    const std::uint32_t* triangles = nullptr;
    std::uint64_t triangle_count = 0;
    TurbidSpan<std::uint64_t> component_vertex_offsets;
    TurbidSpan<std::uint64_t> component_triangle_offsets;
    TurbidSpan<std::uint64_t> component_part_offsets;
    TurbidSpan<std::uint64_t> part_vertex_offsets;
    TurbidSpan<std::uint64_t> part_triangle_offsets;
    std::uint32_t candidate_limit = 0;  // 0: the sampler derives it
};

// The owned form of a domain; its view always designates its own arrays.
class TurbidDomainDescriptor {
public:
    TurbidDomainDescriptor();
    // Validates the source (descriptor and sampling), deep-copies it, and
    // validates the copy; throws without producing a descriptor.
    explicit TurbidDomainDescriptor(const TurbidDomainView& source);
    TurbidDomainDescriptor(const TurbidDomainDescriptor& other);
    TurbidDomainDescriptor(TurbidDomainDescriptor&& other) noexcept;
    TurbidDomainDescriptor& operator=(const TurbidDomainDescriptor& other);
    TurbidDomainDescriptor& operator=(TurbidDomainDescriptor&& other) noexcept;
    ~TurbidDomainDescriptor() = default;

    const TurbidDomainView& view() const { return view_; }
    // Re-points the view at the owned arrays; call after changing any array.
    void refresh_views();
    // Takes the key, revisions, sampling and candidate limit of `scalars`
    // (its arrays are ignored); nothing is validated.
    void set_scalars(const TurbidDomainView& scalars) {
        take_scalars(scalars);
        refresh_views();
    }

    std::vector<TurbidComponent> components;
    std::vector<std::uint64_t> overlap_offsets;
    std::vector<std::uint64_t> overlap_medium_ids;
    std::vector<float> vertices;          // three per vertex
    std::vector<std::uint32_t> triangles;  // three per triangle
    std::vector<std::uint64_t> component_vertex_offsets;
    std::vector<std::uint64_t> component_triangle_offsets;
    std::vector<std::uint64_t> component_part_offsets;
    std::vector<std::uint64_t> part_vertex_offsets;
    std::vector<std::uint64_t> part_triangle_offsets;

private:
    void take_scalars(const TurbidDomainView& source);
    TurbidDomainView view_;
};

// One leaf-area integration point, uploaded to device buffers unchanged.
struct TurbidLeafAreaSample {
    std::uint64_t sample_id = kTurbidNoId;  // all-ones: missing
    float position[3] = {0, 0, 0};
    float normal[3] = {0, 0, 1};
    float weight = 0;  // leaf area carried, > 0
    std::uint32_t padding = 0;
    std::uint64_t instance_id = 0;
    std::uint64_t model_id = 0;
    std::uint64_t medium_id = 0;
    std::uint64_t property_ids[4] = {0, 0, 0, 0};
};
static_assert(sizeof(TurbidLeafAreaSample) == 96, "TurbidLeafAreaSample layout");
static_assert(offsetof(TurbidLeafAreaSample, position) == 8 && offsetof(TurbidLeafAreaSample, normal) == 20 &&
                  offsetof(TurbidLeafAreaSample, weight) == 32 && offsetof(TurbidLeafAreaSample, instance_id) == 40 &&
                  offsetof(TurbidLeafAreaSample, model_id) == 48 && offsetof(TurbidLeafAreaSample, medium_id) == 56 &&
                  offsetof(TurbidLeafAreaSample, property_ids) == 64,
              "TurbidLeafAreaSample layout");

struct TurbidSampleOwner {
    std::uint64_t instance_id = 0;
    std::uint64_t model_id = 0;
    std::uint64_t medium_id = 0;
};
static_assert(sizeof(TurbidSampleOwner) == 24, "TurbidSampleOwner layout");

// Which code path produced a result: backend identity (0 optix, 1 vulkan,
// 2 embree), executor text and whether the backend's own code ran.
struct NativeExecutionIdentity {
    std::uint8_t backend = 0;
    std::string executor;
    bool native = false;
};

struct TurbidSamplePool {
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t sampling_revision = 0;
    TurbidSampling sampling;  // sample_budget: samples per owner
    std::vector<TurbidLeafAreaSample> samples;  // owner after owner
    std::vector<TurbidSampleOwner> owners;      // one per component, in order
    std::vector<std::uint64_t> owner_offsets;   // owners + 1 entries
    std::vector<std::uint32_t> candidates_tested;  // one per owner
    NativeExecutionIdentity execution;
};

struct TurbidSamplePoolView {
    std::uint32_t contract_revision = 1;
    std::uint8_t non_integration_points = 0;
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t sampling_revision = 0;
    TurbidSampling sampling;
    TurbidSpan<TurbidLeafAreaSample> samples;
    TurbidSpan<TurbidSampleOwner> owners;
    TurbidSpan<std::uint64_t> owner_offsets;
};
TurbidSamplePoolView make_sample_pool_view(const TurbidSamplePool& pool);

// Each throws at the first violation (std::invalid_argument unless noted) and
// changes nothing.
void validate_turbid_domain_descriptor(const TurbidDomainView& view);
// The budget limit is a std::overflow_error.
void validate_turbid_sampling(const TurbidSampling& sampling);
void validate_turbid_sample_owners(const TurbidSampleOwner* owners, std::uint64_t count);
void validate_turbid_sample_pool(const TurbidSamplePoolView& pool);
void validate_sample_pool_owners(const TurbidSamplePoolView& pool, const TurbidDomainView& descriptor);

}  // namespace vorn
