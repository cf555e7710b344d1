#include "core/capabilities/optical_result.h"

namespace vorn {

std::string transport_abort_message(std::uint32_t flags) {
    std::string message = "native transport aborted";
    if (flags & kBoundaryQueryCapacity) message += "; boundary query capacity (128 instances) exceeded";
    if (flags & kActiveRegionCapacity) message += "; active region capacity (8 regions) exceeded";
    if (flags & kBoundaryTraversalLimit) message += "; boundary traversal limit exceeded";
    if (flags & kOverlappingHomogeneousVegetation) {
        message += "; overlapping homogeneous and vegetation collisions are not validated";
    }
    return message;
}

}  // namespace vorn
