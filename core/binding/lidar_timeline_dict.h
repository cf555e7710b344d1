// The "_transient_timeline" dict of LiDAR results.
#pragma once

#include <pybind11/pybind11.h>

#include "core/capabilities/lidar_timeline.h"

namespace vorn::binding {

pybind11::dict make_transient_timeline_summary(const LidarReturnTimelineSummary& summary);

}  // namespace vorn::binding
