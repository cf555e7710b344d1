// How a long loop of samples inside one work item learns that its run was
// stopped (Ctrl-C, another worker's failure): it asks stop() before each
// sample and, once told, leaves the item unfinished; the run then discards
// it. Host runs pass a look at their cancel flag; device code keeps NeverStop.
#pragma once

#include "core/physics/hd.h"

namespace vorn::transport {

struct NeverStop {
    VORN_HD bool operator()() const { return false; }
};

}  // namespace vorn::transport
