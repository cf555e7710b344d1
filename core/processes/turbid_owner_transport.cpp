#include "core/processes/turbid_owner_transport.h"

#include <stdexcept>
#include <string>

namespace vorn {

namespace {

std::string owner_label(const char* what, std::size_t j) {
    return std::string(what) + " owners[" + std::to_string(j) + "]";
}

void check_in_scene(const char* what, std::size_t j, const TurbidOwnerTransport& o, std::int64_t media,
                    std::int64_t instances) {
    // The radiation stage's own text for a medium past the table.
    if (o.medium >= media) throw std::invalid_argument("Turbid transport medium ID is not resident in the scene");
    if (o.instance >= instances)
        throw std::invalid_argument(owner_label(what, j) + ".transport_instance_id = " + std::to_string(o.instance) +
                                    " names no instance of the scene (" + std::to_string(instances) + " instances)");
}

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

std::int32_t turbid_instance_medium(const scene::SceneContent& content, std::int64_t instance) {
    const auto& instances = content.geometry.instances;
    if (instance < 0 || static_cast<std::uint64_t>(instance) >= instances.size()) return -1;
    const std::int32_t mesh = instances[static_cast<std::size_t>(instance)].mesh;
    if (mesh < 0 || static_cast<std::size_t>(mesh) >= content.geometry.meshes.size()) return -1;
    return content.media.medium_of_material(content.geometry.meshes[static_cast<std::size_t>(mesh)].material);
}

void check_turbid_owner_transport(const char* what, const std::vector<TurbidOwnerTransport>& owners,
                                  const TurbidDomain& domain, const TurbidSceneRelations& relations,
                                  const scene::SceneContent& content) {
    const auto media = static_cast<std::int64_t>(content.media.media.size());
    const auto instances = static_cast<std::int64_t>(content.geometry.instances.size());
    for (std::size_t j = 0; j < owners.size(); ++j) check_in_scene(what, j, owners[j], media, instances);

    const TurbidDomainView view = domain.descriptor.view();
    for (std::size_t j = 0; j < owners.size() && j < view.components.count; ++j) {
        const TurbidComponent& c = view.components.data[j];
        const TurbidSceneOwner* owner = relation_owner(relations, view.domain_key, c);
        if (owner == nullptr || owners[j].medium < 0) continue;
        for (const TurbidScenePart& part : relations.parts) {
            if (part.owner_id != owner->owner_id) continue;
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

}  // namespace vorn
