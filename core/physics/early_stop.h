// How a long loop inside one work item (a pixel's samples, a leaf's solver
// iterations) learns that its run was stopped (Ctrl-C, another worker's
// failure): it asks stop() as it goes and, once told, leaves the item
// unfinished; the run then discards it. Host runs pass a look at their cancel
// flag; device code keeps NeverStop.
#pragma once

#include "core/physics/hd.h"

namespace vorn::physics {

struct NeverStop {
    VORN_HD bool operator()() const { return false; }
};

}  // namespace vorn::physics
