// The scene's elements (one per world triangle, in global primitive order)
// as the element runs read them: a host table made once per run, or, on the
// device, the scene's instance tables (prefix sums, meshes, transforms), from
// which an element is placed when it is asked for, with the same arithmetic
// as the host table (scene::place_triangle).
#pragma once

#include <stdint.h>

#include "core/capabilities/scene/world_primitives.h"
#include "core/physics/hd.h"
#include "core/transport/table_view.h"

namespace vorn::transport {

// The instance tables of a built scene: per instance its first global
// primitive (instances + 1 entries), its mesh and its row-major 3 x 4
// transform; per mesh the device addresses of its float32 vertices, float32
// texture coordinates (0 when none) and uint32 index triples, its triangle
// count and its material.
struct InstanceElementTables {
    const int32_t* prefix = nullptr;
    const int32_t* instance_mesh = nullptr;
    const float* transforms = nullptr;
    const uint64_t* vertices = nullptr;
    const uint64_t* texcoords = nullptr;
    const uint64_t* indices = nullptr;
    const int32_t* triangle_counts = nullptr;
    const int32_t* materials = nullptr;
    int32_t instances = 0;
    int32_t meshes = 0;
};

struct ElementTable {
    TableView<scene::WorldPrimitive> table;  // used when it holds any entry
    InstanceElementTables instances;

    VORN_HD int64_t size() const {
        if (table.size() > 0) return table.count;
        if (instances.prefix == nullptr || instances.instances <= 0) return 0;
        return instances.prefix[instances.instances];
    }

    // Element p of instance i, triangle t of its mesh; false when the tables
    // do not hold it.
    VORN_HD bool place(int32_t i, int32_t t, scene::WorldPrimitive& out) const {
        const InstanceElementTables& s = instances;
        if (s.prefix == nullptr || i < 0 || i >= s.instances || t < 0) return false;
        const int32_t mesh = s.instance_mesh[i];
        if (mesh < 0 || mesh >= s.meshes || t >= s.triangle_counts[mesh]) return false;
        const uint32_t* tri = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(s.indices[mesh])) + 3 * t;
        const float* v = reinterpret_cast<const float*>(static_cast<uintptr_t>(s.vertices[mesh]));
        const physics::Vec3 a{v[3 * tri[0]], v[3 * tri[0] + 1], v[3 * tri[0] + 2]};
        const physics::Vec3 b{v[3 * tri[1]], v[3 * tri[1] + 1], v[3 * tri[1] + 2]};
        const physics::Vec3 c{v[3 * tri[2]], v[3 * tri[2] + 1], v[3 * tri[2] + 2]};
        out = scene::place_triangle(s.transforms + 12 * static_cast<int64_t>(i), a, b, c);
        if (s.texcoords[mesh] != 0) {
            const float* uv = reinterpret_cast<const float*>(static_cast<uintptr_t>(s.texcoords[mesh]));
            out.uv_a = {uv[2 * tri[0]], uv[2 * tri[0] + 1]};
            out.uv_b = {uv[2 * tri[1]], uv[2 * tri[1] + 1]};
            out.uv_c = {uv[2 * tri[2]], uv[2 * tri[2] + 1]};
            out.has_texcoords = 1;
        }
        out.material_id = s.materials[mesh];
        out.instance_index = i;
        out.triangle_index = t;
        return true;
    }

    // The instance holding element p (-1 outside the tables): the last one
    // whose first primitive is at most p.
    VORN_HD int32_t instance_of(int64_t p) const {
        const InstanceElementTables& s = instances;
        if (s.prefix == nullptr || s.instances <= 0 || p < 0 || p >= s.prefix[s.instances]) return -1;
        int32_t lo = 0, hi = s.instances - 1;
        while (lo < hi) {
            const int32_t mid = lo + (hi - lo + 1) / 2;
            if (s.prefix[mid] <= p) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        return lo;
    }

    // Element p into `out`; false outside the scene.
    VORN_HD bool get(int64_t p, scene::WorldPrimitive& out) const {
        if (table.size() > 0) {
            const scene::WorldPrimitive* e = table.at(p);
            if (e == nullptr) return false;
            out = *e;
            return true;
        }
        const int32_t i = instance_of(p);
        return i >= 0 && place(i, static_cast<int32_t>(p - instances.prefix[i]), out);
    }

    // The material of element p, without placing it; -1 outside the scene.
    VORN_HD int32_t material_of(int64_t p) const {
        if (table.size() > 0) {
            const scene::WorldPrimitive* e = table.at(p);
            return e != nullptr ? e->material_id : -1;
        }
        const int32_t i = instance_of(p);
        if (i < 0) return -1;
        const int32_t mesh = instances.instance_mesh[i];
        return mesh >= 0 && mesh < instances.meshes ? instances.materials[mesh] : -1;
    }
};

}  // namespace vorn::transport
