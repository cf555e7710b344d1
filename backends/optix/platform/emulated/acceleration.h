// Emulated acceleration structures: Embree scenes registered under the device
// address of the output buffer they were built into. A geometry structure is
// one scene of the uploaded triangles; an instance structure is a scene of
// Embree instances of geometry scenes, read from the instance records. The
// handle of a structure is its output address; freeing that memory or
// building again into it retires the structure.
#pragma once

#include <embree4/rtcore.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "backends/optix/platform/optix_api.h"

namespace vorn::optix::platform::emulated {

// One instance of an instance structure, as its record read at the last
// build or update.
struct InstanceLink {
    OptixTraversableHandle child = 0;
    std::uint64_t child_serial = 0;  // the build of the child that was read
    unsigned instance_id = 0;
    unsigned sbt_offset = 0;
    unsigned visibility_mask = 0;
    float transform[12] = {};
};

struct AccelStructure {
    AccelStructure() = default;
    AccelStructure(const AccelStructure&) = delete;
    AccelStructure& operator=(const AccelStructure&) = delete;
    ~AccelStructure();

    std::uint64_t serial = 0;  // distinct for every build
    OptixBuildInputType type = OptixBuildInputType::triangles;
    RTCScene scene = nullptr;  // owned
    bool allow_update = false;
    std::uint64_t instance_buffer = 0;  // instance structures: the records read
    std::vector<InstanceLink> instances;
};

// The structures a launch may trace, looked up without locks during it.
struct TraversableEntry {
    std::shared_ptr<const AccelStructure> structure;
    // False for an instance structure whose instances name a geometry
    // structure that is gone or was built again since.
    bool valid = false;
};
using TraversableSnapshot = std::map<OptixTraversableHandle, TraversableEntry>;

TraversableSnapshot snapshot_traversables();

}  // namespace vorn::optix::platform::emulated
