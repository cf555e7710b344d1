// Building, refreshing, extending and rebuilding Turbid domains in a staged
// registry. The backend's sampler is a parameter; nothing here touches a
// scene.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/turbid/registry.h"

namespace vorn {

// The backend's sampler entry bound to its context: a validated pool for the
// view, or an exception.
using TurbidDomainSampler = std::function<TurbidSamplePool(const TurbidDomainView&)>;

// The key of a request without one: hash of the components' model and
// geometry ids; a reserved value throws std::invalid_argument.
std::uint64_t turbid_private_domain_key(const TurbidComponent* components, std::uint64_t count);

// Hash of what decides where samples may lie (not the key, revisions,
// sampling, candidate limit or property ids).
std::uint64_t hash_turbid_domain_content(const TurbidDomainDescriptor& descriptor);

// Whether two descriptors agree on every hashed value (compared, not hashed).
bool same_turbid_domain_content(const TurbidDomainDescriptor& a, const TurbidDomainDescriptor& b);

TurbidDomainRevisions build_turbid_domain(TurbidDomainRegistry& registry, const TurbidDomainView& view,
                                          const TurbidDomainSampler& sampler);

TurbidDomainRevisions extend_turbid_samples(TurbidDomainRegistry& registry, std::uint64_t domain_id,
                                            const TurbidSampling& sampling, const TurbidDomainSampler& sampler);

// Throws std::runtime_error unless `next` keeps every owner's samples of
// `previous` bit for bit as its leading samples.
void check_sample_prefix_extension(const TurbidSamplePool& previous, const TurbidSamplePool& next);

// Writes each component's property ids into its owner's samples.
void apply_turbid_property_ids(const TurbidDomainDescriptor& descriptor, TurbidSamplePool& pool);

}  // namespace vorn
