// The backward radiance samples of a scene without optical media: the shared
// backward path (core/transport/backward_path.h) traced with Embree, one
// pixel at a time with single-ray queries, or a row of pixels at once as a
// wavefront whose rays go to Embree as packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "backends/cpu/backward_frame.h"
#include "core/physics/pcg32.h"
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

// A worker's paths of one row: their samples, random streams, path states
// and the batches of rays between the steps. Made once per worker and run.
struct MeshWavefront {
    std::vector<backend::PathSample> samples;  // one per pixel of the row
    std::vector<physics::Pcg32> rng;
    std::vector<transport::PathState> paths;
    std::vector<transport::SurfaceHit> hits;
    std::vector<transport::SurfaceEvent> events;
    std::vector<float> t_near;
    std::vector<float> sun_cosine;
    std::vector<physics::Vec3> sun_origin;
    std::vector<int> active, querying, requery, surfaced, lit;

    MeshWavefront(int width, int bands, const OpticalOutputSelection& outputs);
};

// Below this many paths still going in a row, the rest of them are traced
// one by one with single rays, as a packet with most lanes idle would be.
// (On the bench canopy any threshold from 0 to 32 measured the same: few
// rows end with only a handful of paths.)
inline constexpr int kWavefrontMinPaths = 8;

// Row y of pass `pass` as a wavefront: every pixel's path advances depth by
// depth through the same steps as trace_backward_pixel_mesh, its closest-hit
// and sun queries traced in packets across the row. Each path keeps its own
// random stream and draw order, so every sample is bit for bit the one
// trace_backward_pixel_mesh makes. Samples go to `sink` as their paths end.
void trace_backward_row_mesh(const MeshKernelScene& k, MeshWavefront& w, int y, int pass,
                             const backend::BackwardRowSink& sink);

}  // namespace vorn::embree
