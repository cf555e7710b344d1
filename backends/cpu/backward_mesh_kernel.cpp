#include "backends/cpu/backward_mesh_kernel.h"

#include "backends/cpu/scene/ray_queries.h"

namespace vorn::embree {

bool trace_backward_pixel_mesh(const MeshKernelScene& k, int x, int y, int pass, backend::PathSample& sample) {
    std::uint64_t queries = 0;
    const bool made =
        transport::trace_backward_path(k.path, EmbreeTracer{k.scene}, x, y, pass, sample, queries);
    if (made && k.segment_counter != nullptr) k.segment_counter->fetch_add(queries, std::memory_order_relaxed);
    return made;
}

}  // namespace vorn::embree
