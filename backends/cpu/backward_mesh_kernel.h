// One backward radiance sample of one pixel in a scene without optical
// media: the shared backward path (core/transport/backward_path.h) traced
// with Embree.
#pragma once

#include <atomic>
#include <cstdint>

#include "backends/cpu/backward_frame.h"
#include "core/transport/backward_path.h"

namespace vorn::embree {

class EmbreeSceneManager;

// What the kernel reads of the scene, gathered once per run: the path's
// views into the scene's tables. The scene must stay built and unchanged
// while the run reads it.
struct MeshKernelScene {
    const EmbreeSceneManager* scene = nullptr;
    transport::BackwardPathScene path;

    // When set, every closest-hit query of a sample is counted here (once per
    // sample): the benchmark's path segments.
    std::atomic<std::uint64_t>* segment_counter = nullptr;
};

// The sample of pixel (x, y) in pass `pass`, added into `sample` (which the
// caller has not reset). False when no camera ray could be made.
bool trace_backward_pixel_mesh(const MeshKernelScene& k, int x, int y, int pass, backend::PathSample& sample);

}  // namespace vorn::embree
