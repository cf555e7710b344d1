// Memory of a built CPU scene against bare Embree holding the same triangles.
//
// A mesh of independent triangles (small leaves at random in a 10 m square)
// is generated once into plain arrays, as a caller's arrays would be. Then,
// each in a fresh child process so that neither sees the other's freed
// memory: (1) an EmbreeSceneManager gets the mesh (add_mesh, one instance)
// and builds; (2) bare Embree gets the same vertices and indices in its own
// buffers in one triangle geometry and commits the scene. Reported: the
// growth of the resident set over each step, per triangle. The scene
// manager's figure holds everything it keeps (its host tables, Embree's
// geometry and hierarchies); the bare figure is geometry plus hierarchy.
// (3) The scene manager again with the square as a repeating tile: the
// leaves over its walls add wrapped copies of the instance; reported are
// their number and what they add.
//
// Usage: scene_memory_bench [triangles] (default 1,000,000).
#include <embree4/rtcore.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "backends/cpu/scene/scene_manager.h"
#include "core/physics/pcg32.h"

using namespace vorn;

namespace {

std::int64_t resident_bytes() {
    malloc_trim(0);
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE) : -1;
}

struct Triangles {
    std::vector<float> vertices;         // 3 per vertex
    std::vector<std::uint32_t> indices;  // 3 per triangle
};

Triangles leaves(std::size_t count) {
    Triangles t;
    t.vertices.reserve(9 * count);
    t.indices.reserve(3 * count);
    physics::Pcg32 rng;
    rng.seed(26, 1);
    for (std::size_t i = 0; i < count; ++i) {
        const float c[3] = {10.0f * rng.next_float(), 10.0f * rng.next_float(), 0.5f + 2.5f * rng.next_float()};
        for (int k = 0; k < 3; ++k) {
            for (int a = 0; a < 3; ++a) t.vertices.push_back(c[a] + 0.1f * (rng.next_float() - 0.5f));
            t.indices.push_back(static_cast<std::uint32_t>(3 * i + k));
        }
    }
    return t;
}

// With `tile` > 0 the scene repeats the tile [0, tile]^2; its copies of the
// instances that cross the walls are counted into `copies`.
std::int64_t scene_manager_bytes(const Triangles& t, float tile = 0.0f, std::int64_t* copies = nullptr) {
    embree::EmbreeSceneManager scene;
    scene.content().materials.add_material(scene::kMaterialBuiltinSurface, 0, 0, 0);
    if (tile > 0.0f) scene.set_repetitive(1000, tile, tile);
    const std::int64_t before = resident_bytes();
    {
        // What the binding's add_mesh makes of the caller's arrays.
        scene::SceneMesh mesh;
        const std::size_t vertices = t.vertices.size() / 3;
        mesh.vertices.reserve(vertices + 1);
        for (std::size_t v = 0; v < vertices; ++v) {
            mesh.vertices.push_back({t.vertices[3 * v], t.vertices[3 * v + 1], t.vertices[3 * v + 2]});
        }
        mesh.triangles.reserve(t.indices.size() / 3);
        for (std::size_t i = 0; i < t.indices.size(); i += 3) {
            mesh.triangles.push_back({static_cast<std::int32_t>(t.indices[i]), static_cast<std::int32_t>(t.indices[i + 1]),
                                      static_cast<std::int32_t>(t.indices[i + 2])});
        }
        scene.add_mesh(std::move(mesh));
    }
    scene.add_instance(0, 0.0f, 0.0f, 0.0f, 1.0f);
    scene.build();
    if (copies != nullptr) *copies = static_cast<std::int64_t>(scene.periodic_copies().size());
    return resident_bytes() - before;
}

std::int64_t bare_embree_bytes(const Triangles& t) {
    RTCDevice device = rtcNewDevice(nullptr);
    const std::int64_t before = resident_bytes();
    RTCScene scene = rtcNewScene(device);
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                          12, t.vertices.size() / 3));
    auto* i = static_cast<std::uint32_t*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0,
                                                                  RTC_FORMAT_UINT3, 12, t.indices.size() / 3));
    if (v == nullptr || i == nullptr) return -1;
    std::copy(t.vertices.begin(), t.vertices.end(), v);
    std::copy(t.indices.begin(), t.indices.end(), i);
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(scene, geometry);
    rtcReleaseGeometry(geometry);
    rtcCommitScene(scene);
    const std::int64_t grown = rtcGetDeviceError(device) == RTC_ERROR_NONE ? resident_bytes() - before : -1;
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
    return grown;
}

// fn in a child process; its result comes back through a pipe.
template <class Fn>
std::int64_t in_child(Fn fn) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::int64_t bytes = -1;
        try {
            bytes = fn();
        } catch (...) {
        }
        if (write(fds[1], &bytes, sizeof(bytes)) != static_cast<ssize_t>(sizeof(bytes))) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    std::int64_t bytes = -1;
    if (pid < 0 || read(fds[0], &bytes, sizeof(bytes)) != static_cast<ssize_t>(sizeof(bytes))) bytes = -1;
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const Triangles t = leaves(count);
    const std::int64_t ours = in_child([&] { return scene_manager_bytes(t); });
    const std::int64_t bare = in_child([&] { return bare_embree_bytes(t); });
    // The same mesh in a repeating 10 m tile: its leaves over the walls add
    // wrapped copies of the instance (records, not triangles).
    const std::int64_t periodic_copies = in_child([&] {
        std::int64_t copies = -1;
        scene_manager_bytes(t, 10.0f, &copies);
        return copies;
    });
    const std::int64_t periodic = in_child([&] { return scene_manager_bytes(t, 10.0f); });
    if (ours < 0 || bare < 0 || periodic < 0 || periodic_copies < 0) {
        std::fprintf(stderr, "measurement failed\n");
        return 1;
    }
    const double n = static_cast<double>(count);
    std::printf("%zu triangles: scene manager after build %.1f bytes per triangle, bare Embree %.1f, ratio %.3f\n",
                count, ours / n, bare / n, static_cast<double>(ours) / static_cast<double>(bare));
    std::printf("repeating 10 m tile: %lld wrapped copies, scene manager %.1f bytes per triangle (%+lld bytes)\n",
                static_cast<long long>(periodic_copies), periodic / n, static_cast<long long>(periodic - ours));
    return 0;
}
