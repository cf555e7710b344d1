#include "backends/cpu/module_body.h"

namespace vorn::embree {

void bind_scene_manager(pybind11::module_& m) {
    (void)m;  // EmbreeSceneManager is registered here once the CPU scene exists
}

}  // namespace vorn::embree
