/*
 * Creates or updates a domain in a registry and keeps its descriptor and sample pool in step. A
 * build request is copied and validated, hashed, and looked up by domain key. It then becomes a
 * new domain, a refresh that keeps the samples, an extension of the pool, or a full re-sample,
 * depending on what differs from the stored state. New state is prepared in locals and moved into
 * the stored domain only after the sampler has returned, so an exception from the sampler leaves
 * the stored pool and descriptor as they were.
 */
#include "core/turbid/domain_build.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/turbid/content_hash.h"
#include "core/turbid/identifiers.h"

namespace vorn {

namespace {

// Feeds in the same fields that same_component_content compares; a field added to one must be
// added to the other. property_ids are left out on purpose of both, so a change of property ids
// alone does not count as a content change and does not force a re-sample.
void hash_component(TurbidContentHash& h, const TurbidComponent& c) {
    h.add_u64(c.instance_id);
    h.add_u64(c.model_id);
    h.add_u64(c.medium_id);
    for (float v : c.object_to_world) h.add_f32(v);
    for (float v : c.bounds_min) h.add_f32(v);
    for (float v : c.bounds_max) h.add_f32(v);
    h.add_f32(c.leaf_area_density);
    h.add_f32(c.leaf_length);
    h.add_f32(c.leaf_width);
    h.add_byte(c.sidedness);
    h.add_byte(c.leaf_angle_distribution);
    h.add_byte(c.boundary_geometry_kind);
    h.add_u64(c.geometry_id);
    h.add_byte(static_cast<std::uint8_t>(c.closed_orientation));
    h.add_u64(c.parent_medium_id);
    h.add_u64(c.alias_medium_id);
}

// Compares bytes, not values: 0.0f and -0.0f differ, while a NaN equals an identical NaN. Given an
// array member such as position, T is float[3] and all 12 bytes are compared. T must have no
// padding.
template <class T>
bool same_bits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T>
bool same_values(const std::vector<T>& a, const std::vector<T>& b) {
    // The sizes are compared first, so memcmp stays inside both buffers, and the empty case
    // returns early because data() may then be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Field by field: the component record has padding bytes.
bool same_component_content(const TurbidComponent& a, const TurbidComponent& b) {
    return a.instance_id == b.instance_id && a.model_id == b.model_id && a.medium_id == b.medium_id &&
           same_bits(a.object_to_world, b.object_to_world) && same_bits(a.bounds_min, b.bounds_min) &&
           same_bits(a.bounds_max, b.bounds_max) && same_bits(a.leaf_area_density, b.leaf_area_density) &&
           same_bits(a.leaf_length, b.leaf_length) && same_bits(a.leaf_width, b.leaf_width) &&
           a.sidedness == b.sidedness && a.leaf_angle_distribution == b.leaf_angle_distribution &&
           a.boundary_geometry_kind == b.boundary_geometry_kind && a.geometry_id == b.geometry_id &&
           a.closed_orientation == b.closed_orientation && a.parent_medium_id == b.parent_medium_id &&
           a.alias_medium_id == b.alias_medium_id;
}

// Finds the one component difference that the content comparison ignores. build_turbid_domain uses
// it to decide whether the ids copied into the samples must be rewritten.
bool same_property_ids(const TurbidDomainDescriptor& a, const TurbidDomainDescriptor& b) {
    if (a.components.size() != b.components.size()) return false;
    for (std::size_t i = 0; i < a.components.size(); ++i)
        if (a.components[i].property_ids != b.components[i].property_ids) return false;
    return true;
}

// Decides whether a refresh that keeps the samples still needs a new sampling revision. Quality is
// not compared, so changing it alone leaves that revision as it is.
bool same_orientation_settings(const TurbidSampling& a, const TurbidSampling& b) {
    return a.orientation_theta_bins == b.orientation_theta_bins &&
           a.orientation_phi_bins == b.orientation_phi_bins &&
           a.max_samples_per_leaf_cell == b.max_samples_per_leaf_cell;
}

// Scalars of `descriptor` with the given changes applied by `edit`.
template <class Edit>
void edit_scalars(TurbidDomainDescriptor& descriptor, Edit edit) {
    // Works on a copy because set_scalars rewrites the descriptor's own view. The array pointers
    // in the copy have no effect: set_scalars ignores them and points the view back at the owned
    // arrays.
    TurbidDomainView scalars = descriptor.view();
    edit(scalars);
    descriptor.set_scalars(scalars);
}

}  // namespace

// Derives the key from the model and geometry ids in component order, so reordering components
// gives a different input, while moving an instance or changing its medium keeps the key.
std::uint64_t turbid_private_domain_key(const TurbidComponent* components, std::uint64_t count) {
    TurbidContentHash h;
    h.add_u64(0x707269766174652Dull);  // "private-"
    for (std::uint64_t i = 0; i < count; ++i) {
        h.add_u64(components[i].model_id);
        h.add_u64(components[i].geometry_id);
    }
    // Zero and all-ones are reserved values, so a hash landing on either is refused rather than
    // altered.
    if (h.value() == 0 || h.value() == ~std::uint64_t{0})
        throw std::invalid_argument("Private Turbid descriptor domain key is reserved");
    return h.value();
}

// Covers components and arrays but no scalars: key, revisions and sampling may change without
// changing the hash. The arrays follow one another without their lengths, so equal hashes are only
// a hint, which same_turbid_domain_content has to confirm.
std::uint64_t hash_turbid_domain_content(const TurbidDomainDescriptor& d) {
    TurbidContentHash h;
    for (const TurbidComponent& c : d.components) hash_component(h, c);
    for (std::uint64_t v : d.overlap_offsets) h.add_u64(v);
    for (std::uint64_t v : d.overlap_medium_ids) h.add_u64(v);
    for (float v : d.vertices) h.add_f32(v);
    for (std::uint32_t v : d.triangles) h.add_u32(v);
    for (const auto* table : {&d.component_vertex_offsets, &d.component_triangle_offsets, &d.component_part_offsets,
                              &d.part_vertex_offsets, &d.part_triangle_offsets})
        for (std::uint64_t v : *table) h.add_u64(v);
    return h.value();
}

bool same_turbid_domain_content(const TurbidDomainDescriptor& a, const TurbidDomainDescriptor& b) {
    if (a.components.size() != b.components.size()) return false;
    for (std::size_t i = 0; i < a.components.size(); ++i)
        if (!same_component_content(a.components[i], b.components[i])) return false;
    return same_values(a.overlap_offsets, b.overlap_offsets) &&
           same_values(a.overlap_medium_ids, b.overlap_medium_ids) && same_values(a.vertices, b.vertices) &&
           same_values(a.triangles, b.triangles) &&
           same_values(a.component_vertex_offsets, b.component_vertex_offsets) &&
           same_values(a.component_triangle_offsets, b.component_triangle_offsets) &&
           same_values(a.component_part_offsets, b.component_part_offsets) &&
           same_values(a.part_vertex_offsets, b.part_vertex_offsets) &&
           same_values(a.part_triangle_offsets, b.part_triangle_offsets);
}

// Overwrites the property ids in place, leaving positions, normals and weights alone. Owner i
// corresponds to component i: with owner_offsets {0, 4, 8}, component 1 writes samples 4 to 7. The
// size check comes before the first write, so a mismatch leaves the pool unchanged.
void apply_turbid_property_ids(const TurbidDomainDescriptor& descriptor, TurbidSamplePool& pool) {
    if (pool.owners.size() != descriptor.components.size() ||
        pool.owner_offsets.size() != descriptor.components.size() + 1)
        throw std::invalid_argument("Turbid property owner count changed");
    for (std::size_t i = 0; i < descriptor.components.size(); ++i) {
        const auto& ids = descriptor.components[i].property_ids;
        for (std::uint64_t s = pool.owner_offsets[i]; s < pool.owner_offsets[i + 1]; ++s)
            std::copy(ids.begin(), ids.end(), pool.samples[s].property_ids);
    }
}

// Requires each owner's earlier samples to reappear, in order, at the start of that owner's new
// range. Owners are stored one after another, so growth shifts the later ones: going from 4 to 6
// samples for each of two owners, old sample 5 (owner 1, j = 1) is compared with new sample 7.
void check_sample_prefix_extension(const TurbidSamplePool& previous, const TurbidSamplePool& next) {
    const std::size_t owners = previous.owners.size();
    if (next.owners.size() != owners || previous.owner_offsets.size() != owners + 1 ||
        next.owner_offsets.size() != owners + 1)
        throw std::runtime_error("Turbid owner set changed during extension");
    for (std::size_t k = 0; k < owners; ++k) {
        const std::uint64_t old_first = previous.owner_offsets[k], old_span = previous.owner_offsets[k + 1] - old_first;
        const std::uint64_t new_first = next.owner_offsets[k], new_span = next.owner_offsets[k + 1] - new_first;
        if (new_span < old_span) throw std::runtime_error("Turbid accepted prefix shrank");
        for (std::uint64_t j = 0; j < old_span; ++j) {
            const TurbidLeafAreaSample& a = previous.samples[old_first + j];
            const TurbidLeafAreaSample& b = next.samples[new_first + j];
            // Weight and property_ids are not compared, so they may differ between the pools. The
            // ids have to be exempt, since one build request can both grow the pool and change
            // them.
            if (a.sample_id != b.sample_id || !same_bits(a.position, b.position) || !same_bits(a.normal, b.normal) ||
                a.instance_id != b.instance_id || a.model_id != b.model_id || a.medium_id != b.medium_id)
                throw std::runtime_error(
                    "Native Turbid extension changed an accepted sample prefix. No fallback was performed.");
        }
    }
}

TurbidDomainRevisions build_turbid_domain(TurbidDomainRegistry& registry, const TurbidDomainView& view,
                                          const TurbidDomainSampler& sampler) {
    // The constructor validates the source and copies its arrays, so nothing below depends on the
    // caller's memory.
    TurbidDomainDescriptor D(view);
    const std::uint64_t h = hash_turbid_domain_content(D);
    const std::uint64_t key = D.view().domain_key;
    const auto found = registry.domains.find(key);

    if (found == registry.domains.end()) {
        TurbidDomain T;
        T.domain_id = next_turbid_domain_id();
        T.descriptor = std::move(D);
        // Sampling runs before anything is inserted, so a sampler that throws leaves the registry
        // without a half-built entry.
        T.sample_pool = sampler(T.descriptor.view());
        T.content_hash = h;
        T.build_count = 1;
        T.resident_revision = 1;
        T.extension_count = 0;
        T.requested_sample_budget = T.descriptor.view().sampling.sample_budget;
        const std::uint64_t id = T.domain_id;
        auto inserted = registry.domains.emplace(key, std::move(T));
        // The two maps must agree: if the id cannot be indexed, the domain just inserted is
        // removed again before the exception goes on.
        try {
            registry.domain_index.emplace(id, key);
        } catch (...) {
            registry.domains.erase(inserted.first);
            throw;
        }
        return snapshot_turbid_domain_revisions(inserted.first->second);
    }

    TurbidDomain& E = found->second;
    // old and pool are references into the stored domain, so they show the previous state only
    // until E is assigned. The requested sampling is copied because the edits below may replace it
    // in D.
    const TurbidDomainView& old = E.descriptor.view();
    const TurbidSamplePool& pool = E.sample_pool;
    const TurbidSampling requested = D.view().sampling;
    // A hash match alone could be a collision: the stored descriptor decides.
    const bool same_content = h == E.content_hash && same_turbid_domain_content(D, E.descriptor);
    const bool same_seed = requested.seed == old.sampling.seed;

    if (same_content && same_seed) {
        // Measured against the budget the pool really holds, not the last one requested. With a
        // pool of 64, a request for 32 keeps all 64 samples and merely records 32 as the requested
        // budget.
        const bool grows = requested.sample_budget > pool.sampling.sample_budget;
        const bool properties_changed = !same_property_ids(D, E.descriptor);
        edit_scalars(D, [&](TurbidDomainView& s) {
            s.domain_revision = old.domain_revision;
            s.geometry_revision = old.geometry_revision;
            // The larger value wins, so these revisions never go backwards: stored 7 and requested
            // 5 gives 7.
            s.transport_revision = std::max(old.transport_revision, s.transport_revision);
            s.property_revision = std::max(old.property_revision, s.property_revision);
            s.illumination_revision = std::max(old.illumination_revision, s.illumination_revision);
            s.microclimate_revision = std::max(old.microclimate_revision, s.microclimate_revision);
            if (grows) {
                // Refresh and extension in one request: one sampling step.
                s.sampling_revision = bump_revision(pool.sampling_revision, s.sampling_revision);
            } else {
                // Starts from the pool's own sampling so that budget and seed keep describing the
                // samples that exist; only settings that need no new draw are taken from the
                // request.
                TurbidSampling kept = pool.sampling;
                kept.quality = requested.quality;
                kept.orientation_theta_bins = requested.orientation_theta_bins;
                kept.orientation_phi_bins = requested.orientation_phi_bins;
                kept.max_samples_per_leaf_cell = requested.max_samples_per_leaf_cell;
                s.sampling_revision = same_orientation_settings(kept, pool.sampling)
                                          ? pool.sampling_revision
                                          : bump_revision(pool.sampling_revision, s.sampling_revision);
                s.sampling = kept;
            }
        });
        // The scalars changed after the constructor's validation, so the descriptor is checked
        // again while the stored domain is still untouched.
        validate_turbid_domain_descriptor(D.view());

        if (!grows) {
            std::uint64_t resident = E.resident_revision;
            // The samples are edited in place here, so the resident revision has to move even
            // though no sample was drawn.
            if (properties_changed) {
                resident = bump_revision(resident, resident);
                apply_turbid_property_ids(D, E.sample_pool);
            }
            // Both values are read from D and must be copied before D is moved away below.
            E.sample_pool.sampling = D.view().sampling;
            E.sample_pool.sampling_revision = D.view().sampling_revision;
            E.resident_revision = resident;
            E.requested_sample_budget = requested.sample_budget;
            E.descriptor = std::move(D);
            return snapshot_turbid_domain_revisions(E);
        }

        // The new pool is drawn from the refreshed descriptor, so it already
        // carries the new property ids.
        std::uint64_t resident = bump_revision(E.resident_revision, E.resident_revision);
        if (properties_changed) resident = bump_revision(resident, resident);
        TurbidSamplePool next = sampler(D.view());
        // The grown pool replaces the stored one only if it preserves the accepted samples;
        // otherwise this throws with E unchanged.
        check_sample_prefix_extension(E.sample_pool, next);
        E.sample_pool = std::move(next);
        E.descriptor = std::move(D);
        E.extension_count += 1;
        E.resident_revision = resident;
        E.requested_sample_budget = requested.sample_budget;
        return snapshot_turbid_domain_revisions(E);
    }

    // Content or seed changed: re-sample in place.
    const std::uint64_t resident = bump_revision(E.resident_revision, E.resident_revision);
    edit_scalars(D, [&](TurbidDomainView& s) {
        s.domain_revision = bump_revision(old.domain_revision, s.domain_revision);
        // A change of seed alone leaves the geometry as it was, so its revision is only kept from
        // falling; changed content bumps it. The domain and sampling revisions are bumped in both
        // cases.
        s.geometry_revision = same_content ? std::max(old.geometry_revision, s.geometry_revision)
                                           : bump_revision(old.geometry_revision, s.geometry_revision);
        s.sampling_revision = bump_revision(pool.sampling_revision, s.sampling_revision);
    });
    TurbidSamplePool next = sampler(D.view());
    E.sample_pool = std::move(next);
    E.descriptor = std::move(D);
    // Only this path has to store the hash again, because a refresh or extension requires it to be
    // equal already.
    E.content_hash = h;
    E.build_count += 1;
    E.resident_revision = resident;
    E.requested_sample_budget = requested.sample_budget;
    return snapshot_turbid_domain_revisions(E);
}

// Grows the pool of an existing domain without new content. A changed seed is rejected because the
// earlier samples must survive as a prefix.
TurbidDomainRevisions extend_turbid_samples(TurbidDomainRegistry& registry, std::uint64_t domain_id,
                                            const TurbidSampling& sampling, const TurbidDomainSampler& sampler) {
    TurbidDomain& E = find_turbid_domain(registry, domain_id);
    validate_turbid_sampling(sampling);
    E.requested_sample_budget = sampling.sample_budget;
    if (sampling.seed != E.descriptor.view().sampling.seed)
        throw std::invalid_argument("Changing the Turbid seed requires a domain rebuild");
    // A budget the pool already covers ends here, so the other settings in the request are not
    // applied either.
    if (sampling.sample_budget <= E.sample_pool.sampling.sample_budget) return snapshot_turbid_domain_revisions(E);

    // Editing a copy keeps the stored descriptor matched to the stored pool until the new samples
    // have passed the prefix check.
    TurbidDomainDescriptor D(E.descriptor);
    const std::uint64_t pool_revision = E.sample_pool.sampling_revision;
    edit_scalars(D, [&](TurbidDomainView& s) {
        s.sampling = sampling;
        s.sampling_revision = bump_revision(pool_revision, s.sampling_revision);
    });
    const std::uint64_t resident = bump_revision(E.resident_revision, E.resident_revision);
    TurbidSamplePool next = sampler(D.view());
    check_sample_prefix_extension(E.sample_pool, next);
    E.descriptor = std::move(D);
    E.sample_pool = std::move(next);
    E.extension_count += 1;
    E.resident_revision = resident;
    return snapshot_turbid_domain_revisions(E);
}

}  // namespace vorn
