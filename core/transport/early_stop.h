// How a long loop of samples inside one work item learns that its run was
// stopped: it asks stop() before each sample and, once told, leaves the item
// unfinished; the run then discards it (core/physics/early_stop.h).
#pragma once

#include "core/physics/early_stop.h"

namespace vorn::transport {

using physics::NeverStop;

}  // namespace vorn::transport
