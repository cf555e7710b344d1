/*
 * Walks the ids of a state registry and registers one publication for each, built from the state's
 * own token and sample ids plus the caller's residency code.
 */
#include "core/processes/turbid_state_catalog.h"

#include <stdexcept>

namespace vorn {

StateFieldRegistryHandle build_turbid_state_catalog(const TurbidStateRegistry& states, std::uint8_t native_residency) {
    if (native_residency == 0) throw std::invalid_argument("Turbid native state catalog requires a native backend");
    StateFieldRegistryHandle catalog = make_state_field_registry();
    // The handle frees the partial registry when a publication throws.
    for (std::uint64_t id : collect_turbid_state_ids(states)) {
        const TurbidState& state = states.states.at(id);
        TurbidStateFieldPublication publication;
        // Each call fills a new registry, so this number stays 1 and shows no change between
        // catalogs; a state's own revision travels in native_revision.
        publication.catalog_revision = 1;
        publication.token = state.token;
        publication.sample_count = static_cast<std::int32_t>(state.sample_ids.size());
        publication.sample_identity = hash_turbid_sample_coordinates(state.sample_ids.data(), state.sample_ids.size());
        publication.native_backend = native_residency;
        publication.native_object_id = state.token.state_id;
        publication.native_revision = state.token.state_revision;
        register_turbid_state_fields(*catalog, publication);
    }
    return catalog;
}

}  // namespace vorn
