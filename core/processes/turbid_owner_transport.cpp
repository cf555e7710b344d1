/*
 * Checks, before a solve uses them, that the optical media and scene instances a request names fit
 * together, and throws std::invalid_argument with the offending entry when they do not. Everything
 * rests on one lookup, from an instance through its mesh and material to the medium that mesh
 * bounds. The energy-balance style of owner list and the joint request each have their own entry
 * point over the same two tests, one for the instance's medium and one for equal leaf area
 * density. The terrain check uses the lookup the other way round: a primitive that bounds a medium
 * is refused as ground.
 */
#include "core/processes/turbid_owner_transport.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/processes/joint_publication.h"

namespace vorn {

// The two key arguments only name the request's fields in the message. A medium of -1 passes when
// the lookup also gives -1, and throws when the instance's mesh does bound a medium.
void check_instance_holds_medium(const std::string& instance_key, const std::string& medium_key,
                                 std::int32_t instance, std::int32_t medium, const scene::SceneContent& content) {
    const std::int32_t held = turbid_instance_medium(content, instance);
    if (held == medium) return;
    throw std::invalid_argument(instance_key + " = " + std::to_string(instance) +
                                " names an instance that does not hold the optical turbid medium of " + medium_key +
                                " = " + std::to_string(medium) + " (its mesh bounds " +
                                (held < 0 ? std::string("no medium") : "medium " + std::to_string(held)) +
                                "). No fallback was performed.");
}

namespace {

std::string owner_label(const char* what, std::size_t j) {
    return std::string(what) + " owners[" + std::to_string(j) + "]";
}

void check_in_scene(const char* what, std::size_t j, const TurbidOwnerTransport& o,
                    const scene::SceneContent& content) {
    // The table sizes are widened to a signed type so that a negative id compares as negative. An
    // unsigned comparison would turn -1 into a huge id and reject it, whereas here negative ids
    // get past both range tests.
    const auto media = static_cast<std::int64_t>(content.media.media.size());
    const auto instances = static_cast<std::int64_t>(content.geometry.instances.size());
    // The radiation stage's own text for a medium past the table.
    if (o.medium >= media) throw std::invalid_argument("Turbid transport medium ID is not resident in the scene");
    if (o.instance >= instances)
        throw std::invalid_argument(owner_label(what, j) + ".transport_instance_id = " + std::to_string(o.instance) +
                                    " names no instance of the scene (" + std::to_string(instances) + " instances)");
    // A negative instance writes no instance source (the energy balance
    // allows it); any other must be the hull that bounds the owner's medium.
    if (o.instance >= 0)
        check_instance_holds_medium(owner_label(what, j) + ".transport_instance_id", "transport_medium_id",
                                    o.instance, o.medium, content);
}

// The component's leaf area density sets the samples' leaf area, the
// medium's the transport's extinction: two values would make the canopy
// absorb by one and attenuate by the other.
void check_same_leaf_area_density(const std::string& label, const std::string& medium_key, const TurbidComponent& c,
                                  std::int32_t medium, const scene::SceneContent& content) {
    // An id outside the table has nothing to compare with; range errors are left to the callers'
    // other checks.
    if (medium < 0 || static_cast<std::size_t>(medium) >= content.media.media.size()) return;
    const scene::OpticalTurbidMedium& m = content.media.media[static_cast<std::size_t>(medium)];
    if (m.medium_kind == scene::kMediumHomogeneous) return;
    const float a = c.leaf_area_density, b = m.leaf_area_density;
    // The tolerance is relative to the larger value: 2.0 against 2.000001 passes, as the allowed
    // difference is about 2e-6, while 2.0 against 2.00001 is refused. Two zeros pass because the
    // test includes equality, and a NaN on either side fails it and is refused.
    if (std::fabs(a - b) <= 1e-6f * std::fmax(std::fabs(a), std::fabs(b))) return;
    std::ostringstream s;
    s << label << ": its domain component's leaf_area_density = " << a
      << " m2 m-3 differs from leaf_area_density = " << b << " m2 m-3 of the optical turbid medium " << medium_key
      << " = " << medium << "; give both the same value. No fallback was performed.";
    throw std::invalid_argument(s.str());
}

// All four ids must match, and the first match wins. The pointer refers into relations.owners, so
// it is good only while that vector lives unchanged; null means the component has no scene owner.
const TurbidSceneOwner* relation_owner(const TurbidSceneRelations& relations, std::uint64_t domain_key,
                                       const TurbidComponent& c) {
    for (const TurbidSceneOwner& o : relations.owners) {
        if (o.domain_key == domain_key && o.instance_id == c.instance_id && o.model_id == c.model_id &&
            o.medium_id == c.medium_id)
            return &o;
    }
    return nullptr;
}

}  // namespace

// Gives -1 for an instance or mesh index outside its table, so callers can pass unchecked ids and
// treat a negative result as no medium.
std::int32_t turbid_instance_medium(const scene::SceneContent& content, std::int64_t instance) {
    const auto& instances = content.geometry.instances;
    // The sign is tested before the cast, which would otherwise make a negative index look like a
    // very large one.
    if (instance < 0 || static_cast<std::uint64_t>(instance) >= instances.size()) return -1;
    const std::int32_t mesh = instances[static_cast<std::size_t>(instance)].mesh;
    if (mesh < 0 || static_cast<std::size_t>(mesh) >= content.geometry.meshes.size()) return -1;
    return content.media.medium_of_material(content.geometry.meshes[static_cast<std::size_t>(mesh)].material);
}

void check_turbid_owner_transport(const char* what, const std::vector<TurbidOwnerTransport>& owners,
                                  const TurbidDomain& domain, const TurbidSceneRelations& relations,
                                  const scene::SceneContent& content) {
    // All owners pass the range and hull checks before any density or relation is compared, so an
    // id error in a later owner is reported ahead of a density mismatch in an earlier one.
    for (std::size_t j = 0; j < owners.size(); ++j) check_in_scene(what, j, owners[j], content);

    const TurbidDomainView view = domain.descriptor.view();
    // Owners and components are paired by position, and the loop stops at the shorter list.
    for (std::size_t j = 0; j < owners.size() && j < view.components.count; ++j) {
        const TurbidComponent& c = view.components.data[j];
        check_same_leaf_area_density(owner_label(what, j), "transport_medium_id", c, owners[j].medium, content);
        const TurbidSceneOwner* owner = relation_owner(relations, view.domain_key, c);
        // Without a matching scene owner or a medium there is nothing to hold the parts against,
        // so they are left alone.
        if (owner == nullptr || owners[j].medium < 0) continue;
        for (const TurbidScenePart& part : relations.parts) {
            if (part.owner_id != owner->owner_id) continue;
            // The medium is known to be 0 or more here, so a backend instance outside the scene,
            // for which the lookup gives -1, can never match and is refused as well.
            if (turbid_instance_medium(content, part.backend_instance_id) == owners[j].medium) continue;
            throw std::invalid_argument(
                owner_label(what, j) + ": its scene relation part names backend instance " +
                std::to_string(part.backend_instance_id) + ", which does not hold its optical turbid medium " +
                std::to_string(owners[j].medium) +
                " (a domain built without scene_relations numbers its parts 0, 1, ... in component order); pass "
                "scene_relations whose parts name the instances of the owner's hull. No fallback was performed.");
        }
    }
}

void check_joint_turbid_transport(const JointThermoPhysiologyRequest& q, const TurbidDomainRegistry& domains,
                                  const scene::SceneContent& content) {
    const std::size_t media = content.media.media.size(), instances = content.geometry.instances.size();
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (!joint_element_is(q.elements[i], JointRepresentation::turbid)) continue;
        const std::int32_t m = q.transport_medium_ids[i], k = q.transport_instance_ids[i];
        // Ids outside the tables keep the solve's own messages.
        if (m < 0 || static_cast<std::size_t>(m) >= media || k < 0 || static_cast<std::size_t>(k) >= instances)
            continue;
        const std::string at = "[" + std::to_string(i) + "]";
        check_instance_holds_medium("joint transport_instance_ids" + at, "transport_medium_ids" + at, k, m, content);
        // The domain is reached in two steps, from its id to an index and from there to the entry.
        // A miss in either skips only the density comparison; the hull check above has already
        // been made.
        const auto index = domains.domain_index.find(q.domain_ids[i]);
        if (index == domains.domain_index.end()) continue;
        const auto domain = domains.domains.find(index->second);
        if (domain == domains.domains.end()) continue;
        const std::vector<TurbidComponent>& components = domain->second.descriptor.components;
        // local_index picks the component within its own domain, unlike i, which counts over all
        // elements of the joint request.
        const std::uint32_t j = q.elements[i].local_index;
        if (j >= components.size()) continue;
        check_same_leaf_area_density("joint element" + at, "transport_medium_ids" + at, components[j], m, content);
    }
}

void check_joint_terrain_primitives(const JointThermoPhysiologyRequest& q, const scene::SceneContent& content) {
    if (q.terrain_primitive_indices.empty()) return;
    const scene::SceneGeometry& g = content.geometry;
    // First global primitive of each instance, in the scene's numbering.
    std::vector<std::uint64_t> first(g.instances.size() + 1, 0);
    for (std::size_t i = 0; i < g.instances.size(); ++i) {
        const std::int32_t mesh = g.instances[i].mesh;
        const bool known = mesh >= 0 && static_cast<std::size_t>(mesh) < g.meshes.size();
        // Running sum of triangle counts with one entry more than there are instances, so the last
        // entry is the scene's total. Meshes of 2, 0 and 3 triangles give {0, 2, 2, 5}. An
        // instance with an unknown mesh adds nothing and the numbering goes on past it.
        first[i + 1] = first[i] + (known ? g.meshes[static_cast<std::size_t>(mesh)].triangles.size() : 0);
    }
    for (std::size_t j = 0; j < q.terrain_primitive_indices.size(); ++j) {
        const std::uint32_t k = q.terrain_primitive_indices[j];
        const std::string at = "terrain_primitive_indices[" + std::to_string(j) + "] = " + std::to_string(k);
        // The publication's own text, with the entry and the count.
        if (k >= first.back())
            throw std::invalid_argument("joint terrain primitive index is outside the scene: " + at +
                                        " names no primitive of the scene (" + std::to_string(first.back()) +
                                        " primitives). No fallback was performed.");
        // Finds the last instance that starts at or before k, which also steps over empty ones:
        // with {0, 2, 2, 5} and k = 2, upper_bound stops at the 5 in position 3, giving instance 2
        // and triangle 0. The range check above guarantees that a larger entry exists.
        const auto instance = static_cast<std::size_t>(
            std::upper_bound(first.begin(), first.end(), std::uint64_t{k}) - first.begin() - 1);
        const std::int32_t medium = turbid_instance_medium(content, static_cast<std::int64_t>(instance));
        // An instance that bounds no medium counts as a surface, which is what a terrain primitive
        // has to be.
        if (medium < 0) continue;
        throw std::invalid_argument("joint " + at + " names triangle " + std::to_string(k - first[instance]) +
                                    " of instance " + std::to_string(instance) + " (mesh " +
                                    std::to_string(g.instances[instance].mesh) +
                                    "), the boundary of optical turbid medium " + std::to_string(medium) +
                                    ", not a surface; list the soil's primitives, get_instance_primitive_offsets()"
                                    "[instance] + triangle. No fallback was performed.");
    }
}

}  // namespace vorn
