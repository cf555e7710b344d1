// The scene relation slot of a registry: installing a table with its revision
// rule, and the three closing steps of a batch build (keep only the batch's
// domains, synthesize a table when none was given, check that table and
// domains describe the same owners with the same world geometry).
#pragma once

#include <cstdint>
#include <vector>

#include "core/turbid/registry.h"

namespace vorn {

// Validates and hashes `table`, keeps or raises its relation revision against
// the installed one, and moves it into the slot; `table` is left empty.
void install_turbid_scene_relations(TurbidDomainRegistry& registry, TurbidSceneRelations& table);

std::uint64_t synthesized_relation_id(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3,
                                      std::uint64_t w4);

void prune_turbid_domains(TurbidDomainRegistry& registry, const std::vector<std::uint64_t>& domain_ids);

// Builds and installs a table from the domains when the slot holds no owners
// and at least one domain exists. Geometry, bounds and volumes are in world
// space, as the samples are.
void synthesize_turbid_relations(TurbidDomainRegistry& registry);

void check_domain_relation_coverage(const TurbidDomainRegistry& registry);

}  // namespace vorn
