// StateFields: described per-element or per-sample quantities that one stage
// produces and another consumes. Each has a resource record (where its values
// are), a descriptor (full provenance, validity, convergence and a content
// hash) and lives in a StateFieldRegistry. Resident Turbid states publish
// their fields through the Turbid StateField catalog.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/backend_traits.h"
#include "core/capabilities/scene/field_program_types.h"
#include "core/processes/state_field_types.h"
#include "core/turbid/state_token.h"

namespace vorn {

// Dependency kinds, in the order of the revisions.
enum class StateFieldDependencyKind : std::uint8_t {
    geometry = 0,
    property = 1,
    illumination = 2,
    microclimate = 3,
    sampling = 4,
    upstream_state = 5,
    domain = 6,
    transport = 7,
    workflow = 8,
};
inline constexpr int kStateFieldDependencyCount = 9;

struct StateFieldDependencies {
    std::uint64_t mask = 0;  // bit k: revision k is active; higher bits are ignored
    std::array<std::uint64_t, kStateFieldDependencyCount> revisions{};
};

// Revision of kind 0..8, else 0.
std::uint64_t state_field_dependency_revision(const StateFieldDependencies& dependencies, std::uint8_t kind);

// Axis kinds: 1 element, 2 band, 3 sample, 4 side.
struct StateFieldAxis {
    std::uint8_t kind = 0;
    std::int32_t extent = 0;
    std::uint64_t identity = 0;
};

struct StateFieldUpstreamIdentity {
    std::uint64_t hash = 0;
    std::uint32_t key = 0;
};

// Producers.
inline constexpr std::uint8_t kProducerTurbidRadiation = 1;
inline constexpr std::uint8_t kProducerTemperature = 2;
inline constexpr std::uint8_t kProducerPhysiology = 3;
inline constexpr std::uint8_t kProducerFluorescence = 4;

// Semantic kind of every Turbid state field.
inline constexpr std::uint8_t kSemanticKindTurbidStateField = 10;

struct StateFieldDescriptor {
    std::uint8_t producer = 0;
    std::uint64_t producer_revision = 0;
    std::uint64_t state_revision = 0;
    std::int32_t value_type = 0;
    std::int32_t quantity = 0;
    std::int32_t domain = 0;
    std::int32_t layout_code = 0;
    std::int32_t count = 0;
    std::int32_t bands = 0;
    std::uint64_t dependency_mask = 0;
    std::array<std::uint64_t, kStateFieldDependencyCount> dependency_revisions{};
    // Residency: not part of the content hash.
    std::uint8_t residency = 0;  // 0 host, 1 native
    std::uint8_t native_backend = 0;
    std::uint64_t native_object_id = 0;
    std::uint64_t native_revision = 0;
    std::uint32_t provenance_schema = 1;
    std::uint8_t semantic_kind = 0;
    std::uint64_t semantic_identity = 0;
    std::uint8_t unit_code = 0;
    std::uint8_t topology = 0;
    std::uint8_t normalization_code = 0;
    std::int32_t axis_count = 0;
    std::array<StateFieldAxis, 4> axes{};
    std::uint8_t validity_kind = 0;  // 1 all valid, 2 partially, 3 none
    std::uint64_t valid_count = 0;
    std::uint64_t element_count = 0;
    std::uint64_t validity_mask_identity = 0;
    std::uint8_t convergence_kind = 0;  // 1 not iterated, 2 converged, 3 not converged, 4 derived Turbid stage
    std::int32_t iterations = 0;
    double residual = 0.0;
    double tolerance = 0.0;
    std::uint8_t uncertainty_kind = 0;  // 1 none
    std::int32_t uncertainty_index = -1;
    std::uint64_t uncertainty_identity = 0;
    double uncertainty_value = 0.0;
    std::int32_t upstream_count = 0;
    std::array<StateFieldUpstreamIdentity, 8> upstream{};
    std::uint64_t content_hash = 0;
};

// The 64-bit combine step of every StateField identity.
constexpr std::uint64_t state_field_combine(std::uint64_t h, std::uint64_t v) {
    return h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

std::uint8_t quantity_unit_code(std::uint8_t kind);
std::uint8_t quantity_normalization_code(std::uint8_t kind);

// Host-resident descriptor with plain metadata and its content hash; not validated.
StateFieldDescriptor make_state_field_descriptor(std::uint8_t producer, std::uint64_t producer_revision,
                                                 std::uint64_t state_revision, std::int32_t value_type,
                                                 std::int32_t quantity, std::int32_t domain, std::int32_t layout_code,
                                                 std::int32_t count, std::int32_t bands,
                                                 const StateFieldDependencies& dependencies);

// Over everything but residency; never 0.
std::uint64_t state_field_content_hash(const StateFieldDescriptor& descriptor);

// Appends (hash, key) and re-hashes; false, descriptor unchanged, for a zero
// hash, a full list or a pair already present.
bool add_state_field_upstream(StateFieldDescriptor& descriptor, std::uint64_t hash, std::uint32_t key);

// Throw std::invalid_argument at the first failed check; return the content hash.
std::uint64_t validate_state_field_descriptor(const StateFieldDescriptor& descriptor);
std::uint64_t validate_state_field_metadata(const StateFieldDescriptor& descriptor);

struct TurbidStateFieldCatalogEntry {
    std::uint64_t state_id = 0;
    std::uint64_t field_identity = 0;
    std::uint8_t side = 0;  // 0 sunlit, 1 shaded
    std::int32_t key = 0;   // code + 1 sunlit, code + 16 shaded
    std::int32_t resource_index = -1;
};

struct StateFieldRegistry {
    std::vector<StateFieldResource> resources;
    std::vector<float> host_values;
    std::vector<StateFieldDescriptor> descriptors;  // one per resource
    std::vector<TurbidStateFieldCatalogEntry> turbid_catalog;
};
using StateFieldRegistryHandle = std::unique_ptr<StateFieldRegistry>;

StateFieldRegistryHandle make_state_field_registry();
void delete_state_field_registry(StateFieldRegistryHandle& handle) noexcept;
// Commit of a staged registry: target takes source's, the previous one is freed.
void replace_state_field_registry(StateFieldRegistryHandle& target, StateFieldRegistryHandle&& source) noexcept;

// Both leave the registry unchanged when they throw. Host registration
// consumes `values` whether it succeeds or not.
std::int32_t register_host_state_field(StateFieldRegistry& registry, const StateFieldDescriptor& descriptor,
                                       std::vector<float>&& values);
std::int32_t register_native_state_field(StateFieldRegistry& registry, const StateFieldDescriptor& descriptor);

// One resident Turbid state as the Turbid core announces it.
struct TurbidStateFieldPublication {
    std::uint32_t catalog_revision = 1;
    TurbidStateToken token;
    std::int32_t sample_count = 0;
    std::uint64_t sample_identity = 0;  // hash_turbid_sample_coordinates of the state's sample ids
    std::uint8_t native_backend = 0;    // module backend identity + 1
    std::uint64_t native_object_id = 0; // the state id
    std::uint64_t native_revision = 0;  // the state revision
};

// Native residency code of a module's StateFields: its backend identity plus
// one, so that 0 never names a backend (optix 1, vulkan 2, embree 3).
constexpr std::uint8_t state_field_native_backend_code(BackendIdentity backend) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(backend) + 1);
}

// A row of the static Turbid StateField catalog.
struct TurbidStateFieldCatalogRow {
    std::uint64_t field_identity;
    std::uint8_t unit_code;
    std::uint8_t normalization_code;
    std::uint8_t producer;
};
const TurbidStateFieldCatalogRow& turbid_state_field_catalog_row(std::uint8_t field);

// Whether a stage publishes a field.
bool turbid_stage_publishes_field(std::uint8_t stage, std::uint8_t field);

// Registers the natively resident StateFields of one state (sunlit and shaded
// per published field) and their catalog entries. All or nothing.
void register_turbid_state_fields(StateFieldRegistry& registry, const TurbidStateFieldPublication& publication);

const std::vector<TurbidStateFieldCatalogEntry>& get_turbid_state_field_catalog(const StateFieldRegistry& registry);
std::uint64_t hash_turbid_state_field_catalog(const StateFieldRegistry& registry);
std::uint64_t hash_turbid_sample_coordinates(const std::uint64_t* ids, std::uint64_t count);

// Tags: eight ASCII letters read as a big-endian number.
inline constexpr std::uint64_t kTurbidCatalogTag = 0x5455524249445346ull;      // TURBIDSF
inline constexpr std::uint64_t kTurbidSampleSetTag = 0x5455524249445341ull;    // TURBIDSA
inline constexpr std::uint64_t kTurbidDomainIdentityTag = 0x545552424944444Full;  // TURBIDDO
inline constexpr std::uint64_t kTurbidWorkflowIdentityTag = 0x5455524249445746ull;  // TURBIDWF
inline constexpr std::uint64_t kTurbidSunlitSideIdentity = 0x73756E6C69740001ull;
inline constexpr std::uint64_t kTurbidShadedSideIdentity = 0x7368616465640001ull;

}  // namespace vorn
