// Checks the runs make before a launch so that what the device programs read
// of a scene lies inside its tables.
#pragma once

#include "core/capabilities/scene/scene_content.h"

namespace vorn::optix {

// The sun and sky tables lie inside the spectral table, so do the
// homogeneous media's blocks, and the band wavelengths, when there are any,
// cover every band.
void check_spectral_reads(const scene::SceneContent& content);

}  // namespace vorn::optix
