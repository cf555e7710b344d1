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

#include "core/capabilities/scene/scene_content.h"
#include "core/turbid/registry.h"

namespace vorn {

struct TurbidOwnerTransport {
    std::int32_t medium = -1;    // the scene's optical turbid medium of the owner's leaves
    std::int32_t instance = -1;  // the scene instance the owner's leaves set
};

// The optical turbid medium the instance's mesh bounds, -1 when none (or
// when the instance or its mesh is unknown).
std::int32_t turbid_instance_medium(const scene::SceneContent& content, std::int64_t instance);

// `owners` in component order of `domain`; `what` names the stage in the
// messages ("Turbid radiation"). std::invalid_argument when an owner's
// transport ids name no medium ("Turbid transport medium ID is not resident
// in the scene") or instance of the scene, or when a relation
// part of the owner's component names an instance that does not hold the
// owner's transport medium. A component without relation owner, or an
// owner without transport medium (-1), has no relation to check.
void check_turbid_owner_transport(const char* what, const std::vector<TurbidOwnerTransport>& owners,
                                  const TurbidDomain& domain, const TurbidSceneRelations& relations,
                                  const scene::SceneContent& content);

}  // namespace vorn
