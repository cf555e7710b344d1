/*
 * Checks Turbid domain descriptions, sampling settings, sample owners and sample pools, and
 * implements the descriptor that owns a copy of a domain. The checks take views, throw at the
 * first rule broken and go from counts and pointers to tables and then to single records, so that
 * later steps can rely on earlier ones. A pool is checked by itself and then against its domain.
 * The descriptor keeps its arrays in vectors beside a view that points into them, and each
 * constructor and assignment has to leave the two in step.
 */
#include "core/turbid/domain.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/capabilities/input_checks.h"
#include "core/runtime/host_interpreter.h"
#include "core/turbid/distinct_ids.h"
#include "core/turbid/id_pairs.h"
#include "core/turbid/limits.h"

namespace vorn {
namespace {

constexpr std::uint64_t kDeviceIndexLimit = 2147483647u;

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// Refuses NaN as well as both infinities, so the order comparisons made after it have ordinary
// numbers on both sides.
void require_finite(float value, const char* name) {
    if (!std::isfinite(value)) fail(std::string(name) + " contains a non-finite value");
}

// Covers what can be judged from one component alone; parent, alias and overlap links wait until
// all medium ids are known.
void check_component_fields(const TurbidComponent& c) {
    for (float value : c.object_to_world) require_finite(value, "component transform");
    for (int axis = 0; axis < 3; ++axis) {
        require_finite(c.bounds_min[axis], "component bounds");
        require_finite(c.bounds_max[axis], "component bounds");
        // Strict on each axis, so a flat box is refused: min 1 and max 1 on one axis fails
        // whatever the extent of the other two.
        if (!(c.bounds_min[axis] < c.bounds_max[axis])) fail("Turbid component bounds must have positive extent");
    }
    require_finite(c.leaf_area_density, "leaf area density");
    require_finite(c.leaf_length, "leaf length");
    require_finite(c.leaf_width, "leaf width");
    if (!(c.leaf_area_density > 0 && c.leaf_length > 0 && c.leaf_width > 0)) {
        fail("Turbid leaf density and dimensions must be positive");
    }
    if (c.sidedness != 1 && c.sidedness != 2) fail("Turbid sidedness must be one or two");
    if (c.leaf_angle_distribution > 5) fail("unknown Turbid leaf-angle distribution");
    if (c.boundary_geometry_kind != 0) fail("unknown Turbid boundary geometry kind");
    // Only the missing id is refused; a geometry id of 0 passes, unlike the instance, model and
    // medium ids.
    if (c.geometry_id == kTurbidNoId) fail("Turbid boundary sampling geometry id is missing");
    if (c.closed_orientation != -1 && c.closed_orientation != 1) {
        fail("Turbid closed-boundary orientation must be -1 or +1");
    }
}

// Parent links must not form a cycle; alias links take no part.
void check_parent_links(const TurbidComponent* components, std::uint64_t count,
                        const std::unordered_map<std::uint64_t, std::uint64_t>& index_of_medium) {
    // on_path marks the media of the walk under way, finished those of walks that ended without a
    // cycle. A medium has at most one parent, so each walk is a single chain without branches.
    enum : std::uint8_t { unvisited = 0, on_path = 1, finished = 2 };
    std::vector<std::uint8_t> mark(count, unvisited);
    std::vector<std::uint64_t> path;
    for (std::uint64_t start = 0; start < count; ++start) {
        // Skipping media that an earlier walk covered keeps the check linear: each component is
        // put on a path once.
        if (mark[start] != unvisited) continue;
        path.clear();
        std::uint64_t k = start;
        for (;;) {
            // Tested before the mark is set, or each medium would look like a cycle at once. If A
            // has parent B and B has parent A, the walk marks A, then B, and fails on coming back
            // to A.
            if (mark[k] == on_path) fail("cyclic Turbid parent-medium relationship");
            // The rest of this chain was followed by an earlier walk and is known to end.
            if (mark[k] == finished) break;
            mark[k] = on_path;
            path.push_back(k);
            const std::uint64_t parent = components[k].parent_medium_id;
            if (parent == kTurbidNoId) break;
            k = index_of_medium.at(parent);  // known: the second pass checked it
        }
        // Done only after the walk has ended: a medium marked finished during its own walk would
        // stop a loop from being noticed.
        for (std::uint64_t p : path) mark[p] = finished;
    }
}

// Closed boxes: bounds that only touch meet.
bool component_boxes_meet(const TurbidComponent& a, const TurbidComponent& b) {
    // One separating axis is enough to keep the boxes apart. With a from 0 to 1 and b from 1 to 2,
    // neither 0 > 2 nor 1 > 1 holds, so that axis does not separate them. The bounds are compared
    // as stored, without object_to_world.
    for (int k = 0; k < 3; ++k) {
        if (a.bounds_min[k] > b.bounds_max[k] || b.bounds_min[k] > a.bounds_max[k]) return false;
    }
    return true;
}

}  // namespace

// Works in stages: revisions, counts and tables first, then each component alone while the medium
// ids are collected, then the links between components, which need the full collection. The
// boundary mesh and the sampling settings are not looked at here.
void validate_turbid_domain_descriptor(const TurbidDomainView& view) {
    if (view.contract_revision != 1) fail("incompatible Turbid contract revision");
    if (view.discrete_medium != 0) fail("Turbid domain must remain a continuous statistical medium");
    check_non_zero(view.domain_revision, "domain revision");
    check_non_zero(view.geometry_revision, "geometry revision");
    check_non_zero(view.transport_revision, "transport revision");
    check_non_zero(view.property_revision, "property revision");
    check_non_zero(view.illumination_revision, "illumination revision");
    check_non_zero(view.microclimate_revision, "microclimate revision");
    const std::uint64_t count = view.components.count;
    if (count == 0) fail("Turbid domain must contain at least one placed component");
    check_device_index(count, "Turbid component");
    check_device_index(view.overlap_medium_ids.count, "Turbid overlap");
    if (view.components.data == nullptr) fail("components buffer length mismatch");
    // A domain without overlaps may pass a null id list, but its offsets table is still checked
    // below.
    if (view.overlap_medium_ids.count != 0 && view.overlap_medium_ids.data == nullptr) {
        fail("overlap_medium_ids buffer length mismatch");
    }
    // The table has one entry more than there are components: component i owns the ids from
    // offsets[i] up to, not including, offsets[i + 1]. Offsets 0, 2, 2 give the first of two
    // components two overlaps and the second none.
    check_offsets_table(view.overlap_offsets.data, view.overlap_offsets.count, count + 1,
                        view.overlap_medium_ids.count, "overlap");

    const TurbidComponent* components = view.components.data;
    // Leads from a medium id to its component's index. Duplicates are refused while it is filled,
    // so each link and overlap resolves to exactly one component.
    std::unordered_map<std::uint64_t, std::uint64_t> index_of_medium;
    TurbidIdPairSet instance_components;
    index_of_medium.reserve(count);
    instance_components.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const TurbidComponent& c = components[i];
        // 0 is refused as well: scene relations reserve it, so single and
        // batch builds agree on what a stable identifier is.
        const std::pair<const char*, std::uint64_t> ids[] = {
            {"instance_id", c.instance_id}, {"model_id", c.model_id}, {"medium_id", c.medium_id}};
        for (const auto& [key, id] : ids) {
            if (id != kTurbidNoId && id != 0) continue;
            fail("Turbid component stable identifiers are missing: components[" + std::to_string(i) + "] " + key +
                 " is " + (id == 0 ? "0" : "2**64 - 1") +
                 "; instance_id, model_id and medium_id must be positive integers below 2**64 - 1");
        }
        if (!index_of_medium.emplace(c.medium_id, i).second) fail("duplicate stable medium id");
        // An instance id or a model id may come back; only the pair must be unique. (7, 1) and (7,
        // 2) pass together, a second (7, 1) fails.
        if (!instance_components.emplace(c.instance_id, c.model_id).second) {
            fail("duplicate stable instance-component id");
        }
        check_component_fields(c);
    }

    // Cleared for each component, so several components may list the same medium but none may list
    // it twice.
    std::unordered_set<std::uint64_t> own_overlaps;
    for (std::uint64_t i = 0; i < count; ++i) {
        const TurbidComponent& c = components[i];
        // Both links are optional, with kTurbidNoId for none. They may name a component further
        // down the list, as the map is complete by now.
        for (std::uint64_t related : {c.parent_medium_id, c.alias_medium_id}) {
            if (related == kTurbidNoId) continue;
            if (related == c.medium_id) fail("Turbid medium relationship cannot reference itself");
            if (index_of_medium.count(related) == 0) fail("Turbid medium relationship references an unknown medium");
        }
        own_overlaps.clear();
        // Edges have a direction: if medium 5 lists 8, then 8 need not list 5, and listing both
        // ways is no duplicate.
        for (std::uint64_t k = view.overlap_offsets.data[i]; k < view.overlap_offsets.data[i + 1]; ++k) {
            const std::uint64_t other = view.overlap_medium_ids.data[k];
            if (other == c.medium_id) fail("Turbid overlap cannot reference the same medium");
            if (index_of_medium.count(other) == 0) fail("Turbid overlap references an unknown medium");
            if (!own_overlaps.insert(other).second) fail("duplicate Turbid overlap edge");
            // A leaf of one medium is taken to lie inside the other as well:
            // with apart boxes that is never so, and every ray of its samples
            // would stay in a medium it never leaves.
            if (!component_boxes_meet(c, components[index_of_medium.at(other)]))
                fail("Turbid overlap joins components whose bounds do not meet");
        }
    }
    // Runs after the loop above has refused unknown parents; otherwise the map lookup in the walk
    // would throw std::out_of_range in place of a message about the medium.
    check_parent_links(components, count, index_of_medium);
}

// The budget is not tied to the quality code: a preview with a budget of 10000 is judged only by
// the common upper limit.
void validate_turbid_sampling(const TurbidSampling& s) {
    if (s.quality > 2) fail("unknown Turbid quality");
    if (s.sample_budget == 0) fail("Turbid accepted sample budget must be positive");
    // Throws std::overflow_error, where fail throws std::invalid_argument, so a caller that
    // catches only the latter does not see this case.
    if (s.sample_budget > static_cast<std::uint64_t>(turbid::kTurbidMaxSampleBudget)) {
        throw std::overflow_error("Turbid accepted sample budget exceeds the native candidate/index limit: "
                                  "sample_budget " + std::to_string(s.sample_budget) + " > " +
                                  std::to_string(turbid::kTurbidMaxSampleBudget) + " (TURBID_MAX_SAMPLE_BUDGET)");
    }
    if (s.orientation_theta_bins == 0 || s.orientation_phi_bins == 0) {
        fail("Turbid orientation dimensions must be positive");
    }
    if (s.max_samples_per_leaf_cell == 0) fail("Turbid maximum samples per leaf cell must be positive");
    // Widened to 64 bits before the multiplication: 65536 by 65536 bins would wrap to 0 in 32 bits
    // and reach the limit check as a small number.
    check_device_index(std::uint64_t{s.orientation_theta_bins} * s.orientation_phi_bins, "Turbid orientation");
}

// Goes through the owners once with two hash maps, which replaces comparing each owner with all
// earlier ones.
void validate_turbid_sample_owners(const TurbidSampleOwner* owners, std::uint64_t count) {
    if (count == 0) fail("Turbid sample owners cannot be empty");
    check_device_index(count, "Turbid sample owner");
    if (owners == nullptr) fail("sample owners buffer length mismatch");
    // The first earlier owner sharing the pair, and the first sharing the
    // medium: the earlier of the two decides the message, exactly as comparing
    // owner k against owners 0, 1, ... in order would.
    TurbidIdPairMap<std::uint64_t> first_with_pair;
    std::unordered_map<std::uint64_t, std::uint64_t> first_with_medium;
    first_with_pair.reserve(count);
    first_with_medium.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
        const TurbidSampleOwner& o = owners[k];
        // An id of 0 passes here. It is caught in validate_sample_pool_owners, where owners must
        // equal components and those may not use 0.
        if (o.instance_id == kTurbidNoId || o.model_id == kTurbidNoId || o.medium_id == kTurbidNoId) {
            fail("Turbid sample owner stable identifiers are missing");
        }
        // emplace leaves an existing entry alone, so the maps keep the first owner for each key;
        // getting k itself back means there was no earlier one.
        const auto pair = first_with_pair.emplace(std::make_pair(o.instance_id, o.model_id), k).first;
        const auto medium = first_with_medium.emplace(o.medium_id, k).first;
        const std::uint64_t same_pair = pair->second;
        const std::uint64_t same_medium = medium->second;
        // If owner 2 shares its pair with owner 1 and its medium with owner 0, same_pair is 1 and
        // same_medium is 0, so the medium message is given. When both lead to the same earlier
        // owner, the pair message wins.
        if (same_pair != k && (same_medium == k || same_pair <= same_medium)) fail("duplicate Turbid sample owner");
        if (same_medium != k) fail("duplicate Turbid sample owner medium id");
    }
}

// Checks a pool without its domain. The settings come first because their budget then fixes the
// sample count, for the pool as a whole and for each owner.
void validate_turbid_sample_pool(const TurbidSamplePoolView& pool) {
    if (pool.contract_revision != 1) fail("incompatible Turbid contract revision");
    if (pool.non_integration_points != 0) fail("Turbid samples must be scientific leaf-area integration points");
    check_non_zero(pool.domain_revision, "domain revision");
    check_non_zero(pool.geometry_revision, "geometry revision");
    check_non_zero(pool.sampling_revision, "sampling revision");
    validate_turbid_sampling(pool.sampling);
    const std::uint64_t owner_count = pool.owners.count;
    if (owner_count == 0 || pool.samples.count == 0) fail("Turbid sample pool must contain owners and accepted samples");
    const std::uint64_t budget = pool.sampling.sample_budget;
    // Three owners with a budget of 4096 need exactly 12288 samples, neither fewer nor more.
    const std::uint64_t expected = checked_extent_product({owner_count, budget}, "Turbid accepted samples");
    check_device_index(expected, "Turbid accepted samples");
    if (expected != pool.samples.count) fail("Turbid sample count must equal the accepted budget per owner");
    if (pool.samples.data == nullptr) fail("samples buffer length mismatch");
    validate_turbid_sample_owners(pool.owners.data, owner_count);
    check_offsets_table(pool.owner_offsets.data, pool.owner_offsets.count,
                        checked_size_plus_one(owner_count, "sample owner offsets"), pool.samples.count,
                        "sample owner");

    // One table for the whole pool, as a sample id must be unique across owners too. The loop adds
    // at most samples.count ids, because each range is held to the budget; the table therefore
    // keeps free slots, which its probing needs to come to an end.
    DistinctIds sample_ids(pool.samples.count);
    for (std::uint64_t k = 0; k < owner_count; ++k) {
        const std::uint64_t begin = pool.owner_offsets.data[k];
        const std::uint64_t end = pool.owner_offsets.data[k + 1];
        // The right total is not enough: with two owners and a budget of 4, ranges of 3 and 5 add
        // up to 8 but are refused here.
        if (end - begin != budget) fail("each Turbid owner must contain its accepted sample budget");
        const TurbidSampleOwner& owner = pool.owners.data[k];
        for (std::uint64_t s = begin; s < end; ++s) {
            const TurbidLeafAreaSample& sample = pool.samples.data[s];
            runtime::check_interrupt_in_record_scan(s);
            if (!sample_ids.add(sample.sample_id)) {
                fail("duplicate or missing stable sample id");
            }
            // Samples repeat their owner's ids, so a sample placed in another owner's range shows
            // up here.
            if (sample.instance_id != owner.instance_id || sample.model_id != owner.model_id ||
                sample.medium_id != owner.medium_id) {
                fail("Turbid sample does not match its stable owner");
            }
            // Must come before the length test below: with a NaN in the normal that comparison
            // would be false and the sample would pass.
            for (int axis = 0; axis < 3; ++axis) {
                require_finite(sample.position[axis], "sample position");
                require_finite(sample.normal[axis], "sample normal");
            }
            require_finite(sample.weight, "sample leaf-area weight");
            if (!(sample.weight > 0)) fail("sample leaf-area weight must be positive");
            const float length2 = sample.normal[0] * sample.normal[0] + sample.normal[1] * sample.normal[1] +
                                  sample.normal[2] * sample.normal[2];
            // Tests the squared length, so the tolerance on the length itself is about half: a
            // normal of length 1.00004 has square 1.00008 and passes, one of length 1.0001 has
            // about 1.0002 and fails.
            if (std::fabs(length2 - 1.0f) > 1e-4f) fail("sample leaf normal must be normalized");
        }
    }
}

// Ties a pool to the domain it was made for. Both are checked alone first, so the loops below can
// index owners, offsets and components. Of the revisions only domain and geometry are compared; a
// different transport or property revision does not refuse the pool here.
void validate_sample_pool_owners(const TurbidSamplePoolView& pool, const TurbidDomainView& descriptor) {
    validate_turbid_domain_descriptor(descriptor);
    validate_turbid_sample_pool(pool);
    if (pool.domain_revision != descriptor.domain_revision) fail("domain revision mismatch");
    if (pool.geometry_revision != descriptor.geometry_revision) fail("geometry revision mismatch");
    if (pool.owners.count != descriptor.components.count) fail("Turbid sample owners must match domain components");
    // Owners and components are matched by position, not looked up by id, so the same owners in
    // another order are refused.
    for (std::uint64_t i = 0; i < descriptor.components.count; ++i) {
        const TurbidComponent& c = descriptor.components.data[i];
        const TurbidSampleOwner& owner = pool.owners.data[i];
        if (owner.instance_id != c.instance_id || owner.model_id != c.model_id || owner.medium_id != c.medium_id) {
            fail("Turbid sample owner is incompatible with domain descriptor");
        }
        for (std::uint64_t s = pool.owner_offsets.data[i]; s < pool.owner_offsets.data[i + 1]; ++s) {
            const TurbidLeafAreaSample& sample = pool.samples.data[s];
            // validate_turbid_sample_pool leaves the property ids alone, as it has no component to
            // compare them with.
            for (int p = 0; p < 4; ++p) {
                if (sample.property_ids[p] != c.property_ids[p]) {
                    fail("Turbid sample property ids do not match domain component");
                }
            }
        }
    }
}

// The view borrows the pool's vectors and holds only while the pool lives and none of them
// reallocates. The contract revision and the non-integration flag are not set here and keep the
// view type's defaults.
TurbidSamplePoolView make_sample_pool_view(const TurbidSamplePool& pool) {
    TurbidSamplePoolView v;
    v.domain_revision = pool.domain_revision;
    v.geometry_revision = pool.geometry_revision;
    v.sampling_revision = pool.sampling_revision;
    v.sampling = pool.sampling;
    v.samples = {pool.samples.data(), pool.samples.size()};
    v.owners = {pool.owners.data(), pool.owners.size()};
    v.owner_offsets = {pool.owner_offsets.data(), pool.owner_offsets.size()};
    return v;
}

// --- descriptor -------------------------------------------------------------------

namespace {

template <class T>
std::vector<T> copy_span(const T* data, std::uint64_t count) {
    // With a count of 0 the pointer is not used, so it may be null.
    return count == 0 ? std::vector<T>() : std::vector<T>(data, data + count);
}

template <class T>
TurbidSpan<T> span_of(const std::vector<T>& v) {
    // Points into the vector's own storage; the span has to be taken again once the vector is
    // refilled or moved.
    return {v.data(), v.size()};
}

}  // namespace

TurbidDomainDescriptor::TurbidDomainDescriptor() { refresh_views(); }

// Copies the arrays the source points to, so the caller's buffers may go away afterwards. A
// description that breaks a rule throws before the first array is copied.
TurbidDomainDescriptor::TurbidDomainDescriptor(const TurbidDomainView& source) {
    validate_turbid_domain_descriptor(source);
    validate_turbid_sampling(source.sampling);
    components = copy_span(source.components.data, source.components.count);
    overlap_offsets = copy_span(source.overlap_offsets.data, source.overlap_offsets.count);
    overlap_medium_ids = copy_span(source.overlap_medium_ids.data, source.overlap_medium_ids.count);
    // Counts are in vertices while the array holds three values for each: 10 vertices are 30
    // values. refresh_views divides by 3 to get the count back.
    vertices = copy_span(source.vertices, checked_extent_product({source.vertex_count, 3}, "Turbid boundary vertex"));
    triangles =
        copy_span(source.triangles, checked_extent_product({source.triangle_count, 3}, "Turbid boundary triangle"));
    component_vertex_offsets = copy_span(source.component_vertex_offsets.data, source.component_vertex_offsets.count);
    component_triangle_offsets =
        copy_span(source.component_triangle_offsets.data, source.component_triangle_offsets.count);
    component_part_offsets = copy_span(source.component_part_offsets.data, source.component_part_offsets.count);
    part_vertex_offsets = copy_span(source.part_vertex_offsets.data, source.part_vertex_offsets.count);
    part_triangle_offsets = copy_span(source.part_triangle_offsets.data, source.part_triangle_offsets.count);
    // take_scalars and refresh_views fill separate parts of view_, so their order is free, but
    // both must be done before view_ is checked.
    take_scalars(source);
    refresh_views();
    // The first check read the caller's memory; this one reads the copies through the object's own
    // view.
    validate_turbid_domain_descriptor(view_);
}

TurbidDomainDescriptor::TurbidDomainDescriptor(const TurbidDomainDescriptor& other)
    : components(other.components),
      overlap_offsets(other.overlap_offsets),
      overlap_medium_ids(other.overlap_medium_ids),
      vertices(other.vertices),
      triangles(other.triangles),
      component_vertex_offsets(other.component_vertex_offsets),
      component_triangle_offsets(other.component_triangle_offsets),
      component_part_offsets(other.component_part_offsets),
      part_vertex_offsets(other.part_vertex_offsets),
      part_triangle_offsets(other.part_triangle_offsets),
      view_(other.view_) {
    // view_ was copied for its scalars; until this call its pointers still lead into the vectors
    // of other.
    refresh_views();
}

TurbidDomainDescriptor::TurbidDomainDescriptor(TurbidDomainDescriptor&& other) noexcept
    : components(std::move(other.components)),
      overlap_offsets(std::move(other.overlap_offsets)),
      overlap_medium_ids(std::move(other.overlap_medium_ids)),
      vertices(std::move(other.vertices)),
      triangles(std::move(other.triangles)),
      component_vertex_offsets(std::move(other.component_vertex_offsets)),
      component_triangle_offsets(std::move(other.component_triangle_offsets)),
      component_part_offsets(std::move(other.component_part_offsets)),
      part_vertex_offsets(std::move(other.part_vertex_offsets)),
      part_triangle_offsets(std::move(other.part_triangle_offsets)),
      view_(other.view_) {
    refresh_views();
    // The vectors of other are empty now. Without this its view would keep the old counts and
    // point at storage that belongs to this object; its scalars stay as they were.
    other.refresh_views();
}

TurbidDomainDescriptor& TurbidDomainDescriptor::operator=(const TurbidDomainDescriptor& other) {
    // Copies into a temporary and then moves from it, so an allocation that fails during the copy
    // leaves this object unchanged.
    if (this != &other) *this = TurbidDomainDescriptor(other);
    return *this;
}

TurbidDomainDescriptor& TurbidDomainDescriptor::operator=(TurbidDomainDescriptor&& other) noexcept {
    // Needed because moving a vector onto itself may lose its contents.
    if (this == &other) return *this;
    components = std::move(other.components);
    overlap_offsets = std::move(other.overlap_offsets);
    overlap_medium_ids = std::move(other.overlap_medium_ids);
    vertices = std::move(other.vertices);
    triangles = std::move(other.triangles);
    component_vertex_offsets = std::move(other.component_vertex_offsets);
    component_triangle_offsets = std::move(other.component_triangle_offsets);
    component_part_offsets = std::move(other.component_part_offsets);
    part_vertex_offsets = std::move(other.part_vertex_offsets);
    part_triangle_offsets = std::move(other.part_triangle_offsets);
    // Brings over the scalars; the pointers that come with them are replaced in the next step.
    view_ = other.view_;
    refresh_views();
    // Rebuilt from whatever the vectors of other hold after the move, so its view does not point
    // at storage taken over here.
    other.refresh_views();
    return *this;
}

// A scalar added to the view type has to be added here too, or descriptors built from a view would
// hold its default. Copying and moving descriptors need no such change, as they take view_ whole.
void TurbidDomainDescriptor::take_scalars(const TurbidDomainView& s) {
    view_.domain_key = s.domain_key;
    view_.contract_revision = s.contract_revision;
    view_.discrete_medium = s.discrete_medium;
    view_.domain_revision = s.domain_revision;
    view_.geometry_revision = s.geometry_revision;
    view_.transport_revision = s.transport_revision;
    view_.property_revision = s.property_revision;
    view_.illumination_revision = s.illumination_revision;
    view_.microclimate_revision = s.microclimate_revision;
    view_.sampling = s.sampling;
    view_.sampling_revision = s.sampling_revision;
    view_.candidate_limit = s.candidate_limit;
}

// Has to run after each change to the vectors: growing one without it would leave view_ with the
// old count and perhaps a pointer to freed storage. Scalars are left alone.
void TurbidDomainDescriptor::refresh_views() {
    view_.components = span_of(components);
    view_.overlap_offsets = span_of(overlap_offsets);
    view_.overlap_medium_ids = span_of(overlap_medium_ids);
    view_.vertices = vertices.data();
    // Whole vertices only; the division drops a remainder, so 31 values would count as 10
    // vertices.
    view_.vertex_count = vertices.size() / 3;
    view_.triangles = triangles.data();
    view_.triangle_count = triangles.size() / 3;
    view_.component_vertex_offsets = span_of(component_vertex_offsets);
    view_.component_triangle_offsets = span_of(component_triangle_offsets);
    view_.component_part_offsets = span_of(component_part_offsets);
    view_.part_vertex_offsets = span_of(part_vertex_offsets);
    view_.part_triangle_offsets = span_of(part_triangle_offsets);
}

}  // namespace vorn
