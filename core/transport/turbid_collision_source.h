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
#include "core/physics/turbid_field_octree.h"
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

// What a run reads: per scene instance, and the fields they point into.
// Empty when no field serves the run's radiance mode.
struct TurbidCollisionSources {
    TableView<TurbidCollisionInstance> instances;
    TableView<TurbidCollisionField> fields;
};

// Where a collision's spectrum is: its field and the slot (cell * 32 + bin).
struct TurbidCollisionSlot {
    const TurbidCollisionField* field = nullptr;  // null: no field serves the instance
    int64_t slot = 0;
    uint32_t error = kTurbidSourceOk;
};

// The slot of a collision in scene instance `instance` at p with leaf normal
// n, for a run of `bands` bands.
VORN_HD inline TurbidCollisionSlot turbid_collision_slot(const TurbidCollisionSources& sources, int32_t instance,
                                                         physics::Vec3 p, physics::Vec3 n, int32_t bands) {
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
    // The deepest cell holding p: down from the root by p's octant per level.
    const float point[3] = {p.x, p.y, p.z};
    int32_t c = in->root;
    for (;;) {
        const TurbidCollisionCell* cell = field->cells.at(c);
        if (cell == nullptr) {
            out.error = kTurbidSourceUnavailable;
            return out;
        }
        if (cell->depth >= physics::kTurbidFieldMaxDepth) break;
        const uint64_t code = physics::turbid_field_morton_code(point, in->lo, in->hi, cell->depth + 1);
        const int32_t next = cell->child[code & 7u];
        if (next < 0) break;
        c = next;
    }
    const int32_t bin = physics::turbid_orientation_bin(n.x, n.y, n.z);
    if (bin < 0) {
        out.error = kTurbidSourceZeroNormal;
        return out;
    }
    const auto weight = [&](int32_t cell, int32_t b) {
        const double* w = field->weights.at(static_cast<int64_t>(cell) * physics::kTurbidOrientationBins + b);
        return w != nullptr ? *w : 0.0;
    };
    while (!(weight(c, bin) > 0.0) && field->cells[c].parent >= 0) c = field->cells[c].parent;
    int32_t chosen = bin;
    if (!(weight(c, bin) > 0.0)) {
        // No leaf of this orientation anywhere above: the root's populated
        // bin whose centre is nearest to the normal.
        physics::Vec3d up = {n.x, n.y, n.z};
        if (up.z < 0.0) up = -up;
        const double length = physics::length(up);
        up = up * (1.0 / length);
        chosen = -1;
        double best = 0.0;
        for (int32_t b = 0; b < physics::kTurbidOrientationBins; ++b) {
            if (!(weight(c, b) > 0.0)) continue;
            const double cosine = physics::dot(up, physics::turbid_orientation_bin_centre(b));
            if (chosen < 0 || cosine > best) {
                chosen = b;
                best = cosine;
            }
        }
        if (chosen < 0) {
            out.error = kTurbidSourceNoOrientation;
            return out;
        }
    }
    out.slot = static_cast<int64_t>(c) * physics::kTurbidOrientationBins + chosen;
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
