// What a LiDAR run of any host-driven backend reads of its scene: the shading
// view it built, the scene's optical media and the run's range axis. Host
// code only.
#pragma once

#include <cstdint>

#include "core/capabilities/lidar_run.h"
#include "core/capabilities/scene/optical_turbid_media.h"
#include "core/transport/lidar_trace.h"
#include "core/transport/scene_shading_view.h"

namespace vorn::transport {

inline LidarTraceScene make_lidar_trace_scene(const ShadingView& shading, const scene::OpticalTurbidMediaTable& media,
                                              const LidarSettings& s, std::int32_t num_bins) {
    LidarTraceScene k;
    k.shading = shading;
    k.media.media = view_of(media.media);
    k.media.material_medium = view_of(media.material_medium_ids);
    k.any_media = !media.media.empty();
    k.min_range = s.min_range;
    k.max_range = s.max_range;
    k.range_resolution = s.range_resolution;
    k.num_bins = num_bins;
    k.num_wavelengths = s.num_wavelengths;
    return k;
}

}  // namespace vorn::transport
