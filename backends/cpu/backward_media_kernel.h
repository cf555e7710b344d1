// One backward radiance sample of one pixel in a scene with optical media
// (leaf media and homogeneous media): the shared media path
// (core/transport/media_path.h) traced with Embree.
#pragma once

#include <atomic>
#include <cstdint>

#include "backends/cpu/backward_frame.h"
#include "backends/cpu/backward_mesh_kernel.h"
#include "backends/cpu/turbid_collision_sources.h"
#include "core/transport/media_path.h"

namespace vorn::embree {

class EmbreeSceneManager;

// What the media kernel reads of the scene for one run: the mesh kernel's
// view and the media tables. Moved, never copied.
struct MediaKernelScene {
    MeshKernelScene mesh;
    transport::MediaPathScene media;
    TurbidCollisionStore turbid;  // behind media.turbid_sources
    // When set, every collision in a medium is counted here (the benchmark's events).
    std::atomic<std::uint64_t>* collision_counter = nullptr;
};

// Checks what a run through media reads of the scene before any thread
// starts: every homogeneous medium's four spectral blocks must lie inside
// the spectral table.
void check_media_run(const EmbreeSceneManager& scene);

MediaKernelScene make_media_kernel_scene(const EmbreeSceneManager& scene, MeshKernelScene mesh);

// The sample of pixel (x, y) in pass `pass`, added into `sample`. False when
// no camera ray could be made. A path the run cannot trace throws
// backend::TransportFailure with its error bit; a Turbid field source that
// cannot be read throws its invalid-argument or runtime error.
bool trace_backward_pixel_media(const MediaKernelScene& k, int x, int y, int pass, backend::PathSample& sample);

}  // namespace vorn::embree
