// The resident Turbid fields a CPU backward run reads at leaf collisions:
// for every scene instance, the field that serves it in the run's radiance
// mode (thermal or fluorescence) and the field owner it belongs to, as the
// flat views of the shared media path. The run's own copy: a Turbid commit
// made while it runs (from its progress callback) cannot pull a field from
// under its threads.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "backends/cpu/turbid_residency.h"
#include "core/transport/turbid_collision_source.h"
#include "core/transport/turbid_collision_errors.h"

namespace vorn::embree {

using transport::raise_turbid_collision_source_error;

class TurbidCollisionStore {
public:
    TurbidCollisionStore() = default;
    // `kind`: TurbidFieldSourceKind; none leaves the store empty.
    TurbidCollisionStore(const TurbidResidency& residency, std::int32_t instances, std::uint8_t kind);
    TurbidCollisionStore(TurbidCollisionStore&&) noexcept = default;
    TurbidCollisionStore& operator=(TurbidCollisionStore&&) noexcept = default;
    TurbidCollisionStore(const TurbidCollisionStore&) = delete;
    TurbidCollisionStore& operator=(const TurbidCollisionStore&) = delete;

    // Views into this store; valid while it lives and is not moved from.
    transport::TurbidCollisionSources view() const;

private:
    std::vector<transport::TurbidCollisionInstance> instances_;
    std::vector<transport::TurbidCollisionField> fields_;
    std::vector<std::vector<transport::TurbidCollisionCell>> cells_;
    std::vector<std::vector<double>> weights_;
    std::vector<std::vector<float>> front_, back_;
};

}  // namespace vorn::embree
