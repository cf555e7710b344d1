// The thermal or fluorescence spectrum that a resident Turbid field gives a
// leaf met inside a Turbid canopy: the field serving the collision's scene
// instance, the deepest octree cell of its owner that holds the point, the
// orientation bin of the leaf normal (the nearest ancestor whose bin holds
// leaves, else the root's populated bin nearest to the normal), and the
// front or back spectrum of that cell and bin. Flat views that a backend
// fills once per run; failures come back as codes, never as exceptions.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/turbid_field_octree.h"
#include "core/physics/turbid_field_records.h"
#include "core/physics/vec3.h"
#include "core/transport/table_view.h"

namespace vorn::transport {

// Why a collision's field source cannot be read; the backend raises the
// matching error.
enum TurbidCollisionSourceError : uint32_t {
    kTurbidSourceOk = 0,
    kTurbidSourceIncompatible = 1,        // the field has fewer bands than the run
    kTurbidSourceNoTransportPart = 2,     // the instance's part has no scene owner
    kTurbidSourceNoFieldOwner = 3,        // the field has no owner of that scene owner
    kTurbidSourceNoOrientation = 4,       // the owner's root has no populated bin
    kTurbidSourceZeroNormal = 5,          // the leaf normal is zero
    kTurbidSourceUnavailable = 6,         // an index outside the spectra, or a non-finite value
};

// One octree cell: its parent (-1 for a root), depth and the child in each
// octant (-1 where none was split off).
struct TurbidCollisionCell {
    int32_t parent = -1;
    uint32_t depth = 0;
    int32_t child[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

struct TurbidCollisionField {
    TableView<TurbidCollisionCell> cells;
    TableView<double> weights;  // cells x 32: the leaf area of each bin
    TableView<float> front;     // (cell * 32 + bin) * bands + band
    TableView<float> back;
    int32_t bands = 0;
};

// The field serving one scene instance and the owner the instance belongs to.
struct TurbidCollisionInstance {
    int32_t field = -1;  // index into the run's fields; -1: no field serves the instance
    uint32_t error = kTurbidSourceOk;
    int32_t root = 0;  // the owner's root cell
    float lo[3] = {0, 0, 0};
    float hi[3] = {0, 0, 0};
};

// The same fields as device buffers hold them (one resident field, or
// several merged with indices global over them): cells in depth-first order
// with children in octant order, which is ascending Morton-key order within
// an owner; each owner's bounds and cell range; 32 bins per cell; the owner
// of each scene instance (-1: no field serves it).
struct TurbidObservationField {
    TableView<DeviceTurbidFieldCell> cells;
    TableView<DeviceTurbidFieldBounds> bounds;
    TableView<DeviceTurbidFieldBin> bins;
    TableView<int32_t> instance_map;
    TurbidCollisionField spectra;  // front, back and bands; its cell tables stay empty
};

// What a run reads: per scene instance, and the fields they point into, or
// the device form when the per-instance tables are empty. Empty when no
// field serves the run's radiance mode.
struct TurbidCollisionSources {
    TableView<TurbidCollisionInstance> instances;
    TableView<TurbidCollisionField> fields;
    TurbidObservationField observation;
};

// Where a collision's spectrum is: its field and the slot (cell * 32 + bin).
struct TurbidCollisionSlot {
    const TurbidCollisionField* field = nullptr;  // null: no field serves the instance
    int64_t slot = 0;
    uint32_t error = kTurbidSourceOk;
};

namespace detail {

// The per-instance form's octree: child links in every cell.
struct CollisionFieldTree {
    const TurbidCollisionField* field;

    VORN_HD bool depth(int32_t c, uint32_t& d) const {
        const TurbidCollisionCell* cell = field->cells.at(c);
        if (cell == nullptr) return false;
        d = cell->depth;
        return true;
    }
    VORN_HD int32_t child(int32_t c, uint32_t, uint64_t code) const { return field->cells[c].child[code & 7u]; }
    VORN_HD int32_t parent(int32_t c) const { return field->cells[c].parent; }
    VORN_HD double weight(int32_t c, int32_t b) const {
        const double* w = field->weights.at(static_cast<int64_t>(c) * physics::kTurbidOrientationBins + b);
        return w != nullptr ? *w : 0.0;
    }
};

// The device form's octree of one owner, its cells [first, end): a child is
// found by its Morton key among the cells after its parent.
struct ObservationFieldTree {
    const TurbidObservationField* field;
    int32_t first;
    int32_t end;

    // Path left-aligned below bit 36, depth in the low bits; past every
    // valid key for a depth beyond the octree's.
    VORN_HD static uint64_t key(uint64_t path, uint32_t depth) {
        if (depth > physics::kTurbidFieldMaxDepth) return ~uint64_t(0);
        return (path << (36u - 3u * depth)) | depth;
    }
    VORN_HD static uint64_t key(const DeviceTurbidFieldCell& c) {
        return key(static_cast<uint64_t>(c.path_low) | (static_cast<uint64_t>(c.path_high) << 32), c.depth);
    }
    VORN_HD bool depth(int32_t c, uint32_t& d) const {
        if (c < first || c >= end) return false;
        d = field->cells[c].depth;
        return true;
    }
    // `code`: the path of the wanted child (depth + 1 levels).
    VORN_HD int32_t child(int32_t c, uint32_t depth, uint64_t code) const {
        const uint64_t want = key(code, depth + 1u);
        int32_t lo = c + 1, hi = end;
        while (lo < hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            if (key(field->cells[mid]) < want) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo < end && key(field->cells[lo]) == want && field->cells[lo].parent_index == c) return lo;
        return -1;
    }
    // A parent outside the owner's cells before c counts as none, so the
    // walk up always ends.
    VORN_HD int32_t parent(int32_t c) const {
        const int32_t p = field->cells[c].parent_index;
        return p >= first && p < c ? p : -1;
    }
    VORN_HD double weight(int32_t c, int32_t b) const {
        const DeviceTurbidFieldBin* bin = field->bins.at(static_cast<int64_t>(c) * physics::kTurbidOrientationBins + b);
        return bin != nullptr ? static_cast<double>(bin->weight) : 0.0;
    }
};

// The slot in an owner's tree from its root: the deepest cell holding p,
// then the orientation bin of n there (the nearest ancestor whose bin holds
// leaves, else the root's populated bin nearest to the normal). In a scene
// repeating a tile of tile_x x tile_y (0: none), p met in the wrapped copy
// of the owner's region is read at the same point of the region itself.
template <class Tree>
VORN_HD void find_turbid_collision_slot(const Tree& tree, int32_t root, const float lo[3], const float hi[3],
                                        physics::Vec3 p, physics::Vec3 n, float tile_x, float tile_y,
                                        TurbidCollisionSlot& out) {
    p = physics::periodic_point_in_region(p, {lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}, tile_x, tile_y);
    // The deepest cell holding p: down from the root by p's octant per level.
    const float point[3] = {p.x, p.y, p.z};
    int32_t c = root;
    for (;;) {
        uint32_t depth = 0;
        if (!tree.depth(c, depth)) {
            out.error = kTurbidSourceUnavailable;
            return;
        }
        if (depth >= physics::kTurbidFieldMaxDepth) break;
        const uint64_t code = physics::turbid_field_morton_code(point, lo, hi, depth + 1);
        const int32_t next = tree.child(c, depth, code);
        if (next < 0) break;
        c = next;
    }
    const int32_t bin = physics::turbid_orientation_bin(n.x, n.y, n.z);
    if (bin < 0) {
        out.error = kTurbidSourceZeroNormal;
        return;
    }
    while (!(tree.weight(c, bin) > 0.0) && tree.parent(c) >= 0) c = tree.parent(c);
    int32_t chosen = bin;
    if (!(tree.weight(c, bin) > 0.0)) {
        // No leaf of this orientation anywhere above: the root's populated
        // bin whose centre is nearest to the normal.
        physics::Vec3d up = {n.x, n.y, n.z};
        if (up.z < 0.0) up = -up;
        const double length = physics::length(up);
        up = up * (1.0 / length);
        chosen = -1;
        double best = 0.0;
        for (int32_t b = 0; b < physics::kTurbidOrientationBins; ++b) {
            if (!(tree.weight(c, b) > 0.0)) continue;
            const double cosine = physics::dot(up, physics::turbid_orientation_bin_centre(b));
            if (chosen < 0 || cosine > best) {
                chosen = b;
                best = cosine;
            }
        }
        if (chosen < 0) {
            out.error = kTurbidSourceNoOrientation;
            return;
        }
    }
    out.slot = static_cast<int64_t>(c) * physics::kTurbidOrientationBins + chosen;
}

// The device form: the owner the instance map gives, its cell range checked
// against the cells before anything is read.
VORN_HD inline TurbidCollisionSlot observation_collision_slot(const TurbidObservationField& f, int32_t instance,
                                                              physics::Vec3 p, physics::Vec3 n, int32_t bands,
                                                              float tile_x, float tile_y) {
    TurbidCollisionSlot out;
    const int32_t* owner = f.instance_map.at(instance);
    if (owner == nullptr || *owner < 0) return out;
    out.field = &f.spectra;
    const DeviceTurbidFieldBounds* b = f.bounds.at(*owner);
    if (b == nullptr || !(b->first_cell >= 0.0f) || !(b->end_cell <= static_cast<float>(f.cells.size()))) {
        out.error = kTurbidSourceUnavailable;
        return out;
    }
    const int32_t first = static_cast<int32_t>(b->first_cell), end = static_cast<int32_t>(b->end_cell);
    if (first >= end) {
        out.error = kTurbidSourceNoFieldOwner;
        return out;
    }
    if (bands > f.spectra.bands) {
        out.error = kTurbidSourceIncompatible;
        return out;
    }
    find_turbid_collision_slot(ObservationFieldTree{&f, first, end}, first, b->min, b->max, p, n, tile_x, tile_y,
                               out);
    return out;
}

}  // namespace detail

// The slot of a collision in scene instance `instance` at p with leaf normal
// n, for a run of `bands` bands, in a scene repeating a tile of tile_x x
// tile_y (0: a scene that does not repeat).
VORN_HD inline TurbidCollisionSlot turbid_collision_slot(const TurbidCollisionSources& sources, int32_t instance,
                                                         physics::Vec3 p, physics::Vec3 n, int32_t bands,
                                                         float tile_x = 0.0f, float tile_y = 0.0f) {
    if (sources.instances.size() == 0 && sources.fields.size() == 0)
        return detail::observation_collision_slot(sources.observation, instance, p, n, bands, tile_x, tile_y);
    TurbidCollisionSlot out;
    const TurbidCollisionInstance* in = sources.instances.at(instance);
    if (in == nullptr || in->field < 0) return out;
    const TurbidCollisionField* field = sources.fields.at(in->field);
    if (field == nullptr) return out;
    out.field = field;
    if (in->error != kTurbidSourceOk) {
        out.error = in->error;
        return out;
    }
    if (bands > field->bands) {
        out.error = kTurbidSourceIncompatible;
        return out;
    }
    detail::find_turbid_collision_slot(detail::CollisionFieldTree{field}, in->root, in->lo, in->hi, p, n, tile_x,
                                       tile_y, out);
    return out;
}

// Band b of the spectrum at a slot, front or back face; false (and
// kTurbidSourceUnavailable) for an index outside the spectrum or a
// non-finite value.
VORN_HD inline bool turbid_collision_spectrum(const TurbidCollisionSlot& s, bool back_face, int32_t b,
                                              float& value, uint32_t& error) {
    const TableView<float>& values = back_face ? s.field->back : s.field->front;
    const float* v = values.at(static_cast<int64_t>(s.field->bands) * s.slot + b);
    if (v == nullptr || !isfinite(*v)) {
        error = kTurbidSourceUnavailable;
        return false;
    }
    value = *v;
    return true;
}

}  // namespace vorn::transport
