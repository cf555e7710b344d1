// Several resident Turbid fields seen as one passive observation field: the
// key a selection is cached under, the test that a cached merge holds the
// selection, and the host half of the merge (cells, owner bounds and the
// scene-instance map, with indices global over the merged fields). The
// device halves (bins and spectra copied field by field) belong to each
// backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/turbid/field.h"
#include "core/turbid/field_device_records.h"
#include "core/turbid/registry.h"

namespace vorn {

// One selected field as the cache remembers it.
struct ObservationFieldId {
    std::uint64_t field_id = 0;
    std::uint64_t field_revision = 0;
    bool operator==(const ObservationFieldId& o) const {
        return field_id == o.field_id && field_revision == o.field_revision;
    }
};

// The hash-combined key of the fields selected in radiance mode `mode`, in
// selection order.
std::uint64_t observation_field_key(std::uint8_t mode, const std::vector<ObservationFieldId>& selected);

// What a merged observation field was made from; no fields: nothing cached.
struct ObservationCacheTag {
    std::uint64_t key = 0;
    std::vector<ObservationFieldId> fields;
};

// Whether the cached merge holds exactly `selected`. A 64-bit key can
// collide, so the remembered ids and revisions must match as well: two
// selections with one key never share buffers.
bool observation_cache_holds(const ObservationCacheTag& cached, std::uint64_t key,
                             const std::vector<ObservationFieldId>& selected);

// One selected field with the counts of its resident buffers.
struct ObservationMergePart {
    const TurbidField* field = nullptr;
    std::int32_t cell_count = 0;
    std::int32_t owner_count = 0;
    std::int32_t band_count = 0;
};

struct ObservationTotals {
    std::int32_t cells = 0;
    std::int32_t owners = 0;
    std::int32_t bands = 0;
};

// Device owner bounds carry cell indices as float32, exact only up to 2^24
// (the cells one field may hold): an observation field of more cells, one
// field or several merged, would send leaf collisions to the wrong cells.
// std::overflow_error.
void check_observation_cell_count(std::uint64_t cells);

// An image in radiance mode `mode` (1 thermal, 2 fluorescence) sees every
// field whose source kind is that mode, each band of a field's source as the
// image's band of the same index. So each such source must have the scene's
// `bands` wavelengths and, where the scene states its band wavelengths
// (`scene_wavelengths`, nm; empty: none stated), the same ones band for band
// (the stored float32 values, exactly): a source sampled elsewhere would
// be rendered as if it were emitted at the scene's wavelengths.
// std::runtime_error naming the field, the band and both values. Other
// modes check nothing.
void check_observation_source_bands(const TurbidFieldRegistry& fields, std::uint8_t mode, std::int32_t bands,
                                    const std::vector<float>& scene_wavelengths);

// The first relation part whose backend instance is `instance`, or null.
const TurbidScenePart* find_turbid_part_of_instance(const TurbidSceneRelations& relations, std::int32_t instance);

// The resident field of `kind` (TurbidFieldSourceKind) behind scene instance
// `instance`: the domain of the first relation part of that instance, and
// that domain's field when its source is of that kind; null otherwise.
const TurbidField* find_resident_turbid_field_for_medium(const TurbidFieldRegistry& fields,
                                                         const TurbidDomainRegistry& domains, std::int32_t instance,
                                                         std::uint8_t kind);

// Sums cells and owners; every field must have the first one's band count
// (std::runtime_error otherwise) and the cells must pass
// check_observation_cell_count.
ObservationTotals observation_totals(const std::vector<ObservationMergePart>& parts);

struct ObservationHostMerge {
    std::vector<DeviceTurbidFieldCell> cells;
    std::vector<DeviceTurbidFieldBounds> bounds;
    std::vector<std::int32_t> instance_map;  // one per scene instance, -1 for none
    std::vector<std::uint64_t> first_cell;   // of each field in the merged cells
};

// The merged cells, bounds and instance map of `parts`, field by field:
// parents, owners and owner cell ranges shifted by the cells and owners of
// the fields before. `instance_map(i)` gives field i's own map (downloaded
// by the caller, in field order); an instance claimed by two fields is
// refused (std::runtime_error). Entries past `instance_count` name no
// instance of the scene and are left out.
ObservationHostMerge merge_observation_host(const std::vector<ObservationMergePart>& parts,
                                            const std::function<std::vector<std::int32_t>(std::size_t)>& instance_map,
                                            std::size_t instance_count);

}  // namespace vorn
