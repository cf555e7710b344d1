// Where the owners of a Turbid stage meet the scene: the transport medium and
// instance each owner names, and the scene relation that tells the
// transport which instances carry the owner's leaves. A relation made
// without the scene (synthesized parts number their instances 0, 1, ... in
// component order) can name an instance that holds another medium or none,
// and every later field read through it would be silently lost, so a stage
// refuses it before it traces anything.
#pragma once

#include <cstdint>
#include <vector>

#include <string>

#include "core/capabilities/scene/scene_content.h"
#include "core/processes/joint_request.h"
#include "core/turbid/registry.h"

namespace vorn {

struct TurbidOwnerTransport {
    std::int32_t medium = -1;    // the scene's optical turbid medium of the owner's leaves
    std::int32_t instance = -1;  // the scene instance the owner's leaves set
};

// The optical turbid medium the instance's mesh bounds, -1 when none (or
// when the instance or its mesh is unknown).
std::int32_t turbid_instance_medium(const scene::SceneContent& content, std::int64_t instance);

// Refuses (std::invalid_argument naming both keys) an instance whose mesh
// does not bound `medium`: the owner's leaves would be traced in another
// medium, or in none. `instance` must be an instance of the scene.
void check_instance_holds_medium(const std::string& instance_key, const std::string& medium_key,
                                 std::int32_t instance, std::int32_t medium, const scene::SceneContent& content);

// `owners` in component order of `domain`; `what` names the stage in the
// messages ("Turbid radiation"). std::invalid_argument when an owner's
// transport ids name no medium ("Turbid transport medium ID is not resident
// in the scene") or instance of the scene, or when a relation
// part of the owner's component names an instance that does not hold the
// owner's transport medium. A component without relation owner, or an
// owner without transport medium (-1), has no relation to check. Refused
// as well: an owner instance (when not negative) that does not hold the
// owner's transport medium, and a component whose leaf_area_density differs
// from its vegetation medium's.
void check_turbid_owner_transport(const char* what, const std::vector<TurbidOwnerTransport>& owners,
                                  const TurbidDomain& domain, const TurbidSceneRelations& relations,
                                  const scene::SceneContent& content);

// The same two rules for the Turbid elements of a joint request, before any
// pass: each element's instance holds its transport medium, and the domain
// component it stands for has that medium's leaf area density. Ids outside
// the scene's tables, unknown domains and owner indices are left to the
// solve's own checks.
void check_joint_turbid_transport(const JointThermoPhysiologyRequest& request, const TurbidDomainRegistry& domains,
                                  const scene::SceneContent& content);

// Refuses (std::invalid_argument naming the entry, its instance and mesh) a
// terrain primitive index past the scene's primitives or on a mesh that
// bounds an optical turbid medium: a hull's faces are no surface, and the
// soil would be left at the air's temperature without a word.
void check_joint_terrain_primitives(const JointThermoPhysiologyRequest& q, const scene::SceneContent& content);

}  // namespace vorn
