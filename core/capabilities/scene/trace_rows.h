// The rays and result columns of a trace_closest batch as plain pointers, so
// that the backends fill the caller's columns directly, on any thread and
// without the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn::scene {

// Origins and directions as N rows of three floats each, with the batch's
// common distance range.
struct RayRows {
    const float* origins;
    const float* directions;
    std::size_t count;
    float t_min = 1e-4f;
    float t_max = 1e30f;

    // Rays first .. first + n - 1.
    RayRows part(std::size_t first, std::size_t n) const {
        return {origins + 3 * first, directions + 3 * first, n, t_min, t_max};
    }
};

// One ray's closest hit as the result columns hold it.
struct TraceRow {
    float t;
    std::int32_t instance_id;
    std::int32_t primitive_id;
    std::int32_t global_primitive_id;
    bool hit;
    bool is_back_face;
    float normal[3];
    float geometric_normal[3];
    std::int32_t material_id;
};

// Row pointers of the nine result columns. Rows are independent: threads may
// fill different rows at once.
struct TraceColumnRows {
    float* t;
    std::int32_t* instance_id;
    std::int32_t* primitive_id;
    std::int32_t* global_primitive_id;
    bool* hit;
    bool* is_back_face;
    float* normal;            // 3 per row
    float* geometric_normal;  // 3 per row
    std::int32_t* material_id;

    void set(std::size_t i, const TraceRow& row) const {
        t[i] = row.t;
        instance_id[i] = row.instance_id;
        primitive_id[i] = row.primitive_id;
        global_primitive_id[i] = row.global_primitive_id;
        hit[i] = row.hit;
        is_back_face[i] = row.is_back_face;
        std::memcpy(normal + 3 * i, row.normal, sizeof row.normal);
        std::memcpy(geometric_normal + 3 * i, row.geometric_normal, sizeof row.geometric_normal);
        material_id[i] = row.material_id;
    }

    // The same columns from row `first` on.
    TraceColumnRows from(std::size_t first) const {
        return {t + first,           instance_id + first,     primitive_id + first,
                global_primitive_id + first, hit + first,     is_back_face + first,
                normal + 3 * first,  geometric_normal + 3 * first, material_id + first};
    }
};

}  // namespace vorn::scene
