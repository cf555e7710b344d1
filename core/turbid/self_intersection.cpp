/*
 * Tests a triangle boundary for contact with itself and throws at the first pair found. The
 * boundary check turns the triangles into records with boxes, picks the axis whose sweep promises
 * the fewest pair checks, and walks along it with a list of triangles still open. Pairs whose
 * boxes meet go to one of two tests, depending on whether they have vertex indices in common. Both
 * tests move the pair near the origin and derive tolerances from its longest edge, then use a 2-D
 * test for coplanar triangles and edge-against-triangle hits for the rest.
 */
#include "core/turbid/self_intersection.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace vorn {
namespace {

struct V3 {
    double x, y, z;
};
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

struct F3 {
    float x, y, z;
};
F3 sub(F3 a, F3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
F3 cross(F3 a, F3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
V3 wide(F3 a) { return {a.x, a.y, a.z}; }

struct Tolerances {
    double distance;   // d
    double area;       // a, for 2-D orientation values
    double det_floor;  // f
    static constexpr double parameter = 2e-6;  // t
    static constexpr double parallel = 2e-6;   // p
};

// A pair translated so that A's first vertex is the origin, in single
// precision, with its tolerances and normals.
struct Pair {
    F3 a[3], b[3];
    Tolerances tol;
    V3 na, nb;

    // Subtracting the origin first keeps the later products on the scale of the pair, not of its
    // distance from the scene origin. The longest of the six edges sets the tolerances: length 0.5
    // gives a distance of 1e-6 and an area of 5e-7. The origin comes from the first argument, so
    // swapping the arguments can change the rounding.
    Pair(const TurbidBoundaryTriangle& ta, const TurbidBoundaryTriangle& tb) {
        const F3 origin{ta.p[0][0], ta.p[0][1], ta.p[0][2]};
        for (int k = 0; k < 3; ++k) {
            a[k] = sub(F3{ta.p[k][0], ta.p[k][1], ta.p[k][2]}, origin);
            b[k] = sub(F3{tb.p[k][0], tb.p[k][1], tb.p[k][2]}, origin);
        }
        double longest2 = 0;
        for (const F3* t : {a, b}) {
            for (int k = 0; k < 3; ++k) {
                const V3 e = wide(t[(k + 1) % 3]) - wide(t[k]);
                longest2 = std::max(longest2, dot(e, e));
            }
        }
        const double longest = std::sqrt(longest2);
        tol.distance = 2e-6 * longest;
        tol.area = 2e-6 * longest2;
        tol.det_floor = std::ldexp(longest2 * longest, -46);
        na = wide(cross(sub(a[1], a[0]), sub(a[2], a[0])));
        nb = wide(cross(sub(b[1], b[0]), sub(b[2], b[0])));
    }

    // Compares the squared sine of the angle between the normals with the squared limit, which
    // needs neither a root nor a division.
    bool parallel() const {
        const V3 c = cross(na, nb);
        return dot(c, c) <= dot(na, na) * dot(nb, nb) * Tolerances::parallel * Tolerances::parallel;
    }
    // The dot product is the distance of b[0] from A's plane times the length of na, so the
    // tolerance is scaled by that length instead of dividing. One vertex of B stands for all three
    // because the planes are already known to be parallel.
    bool coplanar() const {
        return parallel() && std::fabs(dot(wide(b[0]) - wide(a[0]), na)) <= std::sqrt(dot(na, na)) * tol.distance;
    }
};

// --- 2-D tests of coplanar pairs ---------------------------------------------------

struct P2 {
    double u, v;
};

// Drops the axis of the normal's largest component and keeps the next two in
// cyclic order.
struct Projection {
    int first, second;
    explicit Projection(V3 n) {
        // Dropping the largest component keeps the projected triangle from collapsing to a line. A
        // normal of (0, 0, -3) drops axis 2 and keeps 0 and 1. The winding in 2-D follows the sign
        // of the dropped component, so callers must accept either orientation.
        const double ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
        const int drop = (ax >= ay && ax >= az) ? 0 : (ay >= az ? 1 : 2);
        first = (drop + 1) % 3;
        second = (drop + 2) % 3;
    }
    P2 operator()(F3 p) const {
        const float c[3] = {p.x, p.y, p.z};
        return {c[first], c[second]};
    }
};

// Twice the signed area of u, v, q, positive when q lies left of u to v. For (0,0), (2,0), (0,3)
// it is 2 * 3 - 0 = 6.
double orient(P2 u, P2 v, P2 q) { return (v.u - u.u) * (q.v - u.v) - (v.v - u.v) * (q.u - u.u); }

// Accepts three values of either sign because the projected triangle may wind either way. Points
// on the border, or outside it by no more than the area tolerance, count as inside.
bool in_triangle(P2 q, const P2 t[3], double a) {
    const double o0 = orient(t[0], t[1], q), o1 = orient(t[1], t[2], q), o2 = orient(t[2], t[0], q);
    return (o0 >= -a && o1 >= -a && o2 >= -a) || (o0 <= a && o1 <= a && o2 <= a);
}

bool on_edge(P2 q, P2 u, P2 v, const Tolerances& tol) {
    // The orientation value is the edge length times the distance from its line, so this bounds
    // that distance; the box test below then confines q to the stretch between the endpoints.
    if (std::fabs(orient(u, v, q)) > tol.area) return false;
    return q.u >= std::min(u.u, v.u) - tol.distance && q.u <= std::max(u.u, v.u) + tol.distance &&
           q.v >= std::min(u.v, v.v) - tol.distance && q.v <= std::max(u.v, v.v) + tol.distance;
}

// A value within the tolerance belongs to neither side, so a mere touch is not a crossing and is
// left to on_edge.
bool strictly_apart(double o1, double o2, double a) { return (o1 > a && o2 < -a) || (o1 < -a && o2 > a); }

// Each segment must separate the endpoints of the other. Segments that meet in a common endpoint
// give an orientation near zero there and do not count, which the shared-vertex test depends on.
bool crosses_properly(P2 u, P2 v, P2 r, P2 s, double a) {
    return strictly_apart(orient(u, v, r), orient(u, v, s), a) && strictly_apart(orient(r, s, u), orient(r, s, v), a);
}

bool matches(P2 p, P2 q, double d) { return std::fabs(p.u - q.u) <= d && std::fabs(p.v - q.v) <= d; }

// --- segment against triangle --------------------------------------------------------

// Moller-Trumbore with tolerances; on a hit, `where` is the meeting point.
bool segment_hits_triangle(F3 p, F3 q, const F3 t[3], const Tolerances& tol, F3* where) {
    const F3 d_single = sub(q, p);
    const V3 d = wide(d_single);
    const V3 e1 = wide(t[1]) - wide(t[0]);
    const V3 e2 = wide(t[2]) - wide(t[0]);
    const V3 h = cross(d, e2);
    const double det = dot(h, e1);
    // The determinant is compared with the product of the vector lengths, so the limit is
    // relative, with an absolute floor for tiny values. A segment nearly parallel to the triangle
    // is no hit, and a zero determinant is turned away before the divisions below.
    if (std::fabs(det) <= std::max(std::sqrt(dot(h, h) * dot(e1, e1)) * Tolerances::parallel, tol.det_floor)) {
        return false;
    }
    const V3 s = wide(p) - wide(t[0]);
    // u and v are the barycentric weights of t[1] and t[2], and w is the fraction of the way from
    // p to q. For the triangle (0,0,0), (1,0,0), (0,1,0) and a segment from (0.25,0.25,1) to
    // (0.25,0.25,-1), det is 2, u and v are 0.25, w is 0.5, and the meeting point is
    // (0.25,0.25,0).
    const double u = dot(s, h) / det;
    if (u < -Tolerances::parameter || u > 1 + Tolerances::parameter) return false;
    const V3 qv = cross(s, e1);
    const double v = dot(d, qv) / det;
    if (v < -Tolerances::parameter || u + v > 1 + Tolerances::parameter) return false;
    const double w = dot(e2, qv) / det;
    if (w < -Tolerances::parameter || w > 1 + Tolerances::parameter) return false;
    // The point is in the same translated frame as p and q, and is left unwritten on a miss.
    if (where != nullptr) {
        const float wf = static_cast<float>(w);
        *where = {p.x + wf * d_single.x, p.y + wf * d_single.y, p.z + wf * d_single.z};
    }
    return true;
}

bool box_overlap(const TurbidBoundaryTriangle& a, const TurbidBoundaryTriangle& b, double e) {
    for (int axis = 0; axis < 3; ++axis) {
        if (a.lo[axis] - e > b.hi[axis] || b.lo[axis] - e > a.hi[axis]) return false;
    }
    return true;
}

}  // namespace

TurbidBoundaryTriangle make_boundary_triangle(const float* vertices, const std::uint32_t* triangle,
                                              std::uint64_t index) {
    TurbidBoundaryTriangle t;
    t.index = index;
    for (int axis = 0; axis < 3; ++axis) {
        t.lo[axis] = INFINITY;
        t.hi[axis] = -INFINITY;
    }
    for (int k = 0; k < 3; ++k) {
        for (int axis = 0; axis < 3; ++axis) {
            // The index is widened before the multiplication: 1,500,000,000 * 3 would not fit in
            // 32 bits.
            const float x = vertices[3 * std::uint64_t{triangle[k]} + axis];
            t.p[k][axis] = x;
            t.lo[axis] = std::min(t.lo[axis], static_cast<double>(x));
            t.hi[axis] = std::max(t.hi[axis], static_cast<double>(x));
        }
    }
    return t;
}

bool triangles_intersect(const TurbidBoundaryTriangle& ta, const TurbidBoundaryTriangle& tb) {
    const Pair pair(ta, tb);
    const Tolerances& tol = pair.tol;
    // Boxes of the translated triangles, within the pair's distance tolerance.
    for (int axis = 0; axis < 3; ++axis) {
        auto coord = [axis](F3 p) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); };
        double alo = INFINITY, ahi = -INFINITY, blo = INFINITY, bhi = -INFINITY;
        for (int k = 0; k < 3; ++k) {
            alo = std::min(alo, double{coord(pair.a[k])});
            ahi = std::max(ahi, double{coord(pair.a[k])});
            blo = std::min(blo, double{coord(pair.b[k])});
            bhi = std::max(bhi, double{coord(pair.b[k])});
        }
        if (blo - tol.distance > ahi || alo - tol.distance > bhi) return false;
    }
    if (pair.coplanar()) {
        const Projection project(pair.na);
        P2 a[3], b[3];
        for (int k = 0; k < 3; ++k) {
            a[k] = project(pair.a[k]);
            b[k] = project(pair.b[k]);
        }
        // Every edge of A is tried against every edge of B, for a proper crossing and for an
        // endpoint of one resting on the other.
        for (int i = 0; i < 3; ++i) {
            const P2 u = a[i], v = a[(i + 1) % 3];
            for (int j = 0; j < 3; ++j) {
                const P2 r = b[j], s = b[(j + 1) % 3];
                if (crosses_properly(u, v, r, s, tol.area) || on_edge(r, u, v, tol) || on_edge(s, u, v, tol) ||
                    on_edge(u, r, s, tol) || on_edge(v, r, s, tol)) {
                    return true;
                }
            }
        }
        // With no contact between edges, the triangles can only meet if one contains the other, so
        // one vertex of each is enough.
        return in_triangle(a[0], b, tol.area) || in_triangle(b[0], a, tol.area);
    }
    // Both directions are needed: one triangle may pierce the interior of the other while none of
    // the other's edges touch it.
    for (int n = 0; n < 3; ++n) {
        if (segment_hits_triangle(pair.a[n], pair.a[(n + 1) % 3], pair.b, tol, nullptr)) return true;
        if (segment_hits_triangle(pair.b[n], pair.b[(n + 1) % 3], pair.a, tol, nullptr)) return true;
    }
    return false;
}

bool triangles_intersect_beyond_shared(const TurbidBoundaryTriangle& ta, const TurbidBoundaryTriangle& tb,
                                       const float shared[2][3], int shared_count) {
    const Pair pair(ta, tb);
    const Tolerances& tol = pair.tol;
    const F3 origin{ta.p[0][0], ta.p[0][1], ta.p[0][2]};
    F3 s[2];
    // The same single-precision subtraction as in Pair, so a shared corner lands exactly on its
    // translated copy. With one shared vertex, s[1] stays unset and must not be read.
    for (int k = 0; k < shared_count; ++k) s[k] = sub(F3{shared[k][0], shared[k][1], shared[k][2]}, origin);

    if (pair.coplanar()) {
        const Projection project(pair.na);
        P2 a[3], b[3], sp[2];
        for (int k = 0; k < 3; ++k) {
            a[k] = project(pair.a[k]);
            b[k] = project(pair.b[k]);
        }
        for (int k = 0; k < shared_count; ++k) sp[k] = project(s[k]);
        auto is_shared = [&](P2 p) {
            for (int k = 0; k < shared_count; ++k) {
                if (matches(p, sp[k], tol.distance)) return true;
            }
            return false;
        };
        // Two coplanar triangles on a common edge may lie side by side but not fold over each
        // other. With the edge (0,0)-(1,0) and one apex at (0,1), an apex at (0,-1) passes, while
        // one at (0.2,0.2) is found inside the first triangle.
        for (int k = 0; k < 3; ++k) {
            if (!is_shared(a[k]) && in_triangle(a[k], b, tol.area)) return true;
            if (!is_shared(b[k]) && in_triangle(b[k], a, tol.area)) return true;
        }
        for (int i = 0; i < 3; ++i) {
            const P2 u = a[i], v = a[(i + 1) % 3];
            for (int j = 0; j < 3; ++j) {
                const P2 r = b[j], w = b[(j + 1) % 3];
                if (crosses_properly(u, v, r, w, tol.area)) return true;
                for (P2 end : {u, v}) {
                    if (on_edge(end, r, w, tol) && !is_shared(end)) return true;
                }
                for (P2 end : {r, w}) {
                    if (on_edge(end, u, v, tol) && !is_shared(end)) return true;
                }
            }
        }
        return false;
    }

    const double d2 = tol.distance * tol.distance;
    // Accepts a meeting point close to a shared vertex or to the edge between two of them. `along`
    // is the fraction along that edge and the last term the squared distance from its line: for an
    // edge from (0,0,0) to (2,0,0) and x at (1,0,0.5), they are 0.5 and 1 / 4 = 0.25.
    auto allowed = [&](F3 x) {
        const V3 from0 = wide(x) - wide(s[0]);
        if (dot(from0, from0) <= d2) return true;
        if (shared_count < 2) return false;
        const V3 from1 = wide(x) - wide(s[1]);
        if (dot(from1, from1) <= d2) return true;
        const V3 edge = wide(s[1]) - wide(s[0]);
        const double length2 = dot(edge, edge);
        const double along = dot(from0, edge) / length2;
        const V3 off = cross(edge, from0);
        return along >= -Tolerances::parameter && along <= 1 + Tolerances::parameter && dot(off, off) / length2 <= d2;
    };
    // Edges that end in a shared corner do hit the other triangle there, so a hit counts only when
    // its point lies elsewhere.
    for (int n = 0; n < 3; ++n) {
        F3 x;
        if (segment_hits_triangle(pair.a[n], pair.a[(n + 1) % 3], pair.b, tol, &x) && !allowed(x)) return true;
        if (segment_hits_triangle(pair.b[n], pair.b[(n + 1) % 3], pair.a, tol, &x) && !allowed(x)) return true;
    }
    return false;
}

namespace {

// Triangle positions ordered by box minimum on `axis`, ties by index.
std::vector<std::uint64_t> order_by_minimum(const std::vector<TurbidBoundaryTriangle>& triangles, int axis) {
    std::vector<std::uint64_t> order(triangles.size());
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::sort(order.begin(), order.end(), [&](std::uint64_t x, std::uint64_t y) {
        const TurbidBoundaryTriangle& a = triangles[x];
        const TurbidBoundaryTriangle& b = triangles[y];
        // std::sort is not stable, so the index decides ties and keeps the sweep order, and the
        // pair reported first, reproducible.
        return a.lo[axis] != b.lo[axis] ? a.lo[axis] < b.lo[axis] : a.index < b.index;
    });
    return order;
}

}  // namespace

std::uint64_t estimate_broad_phase_pairs(const std::vector<TurbidBoundaryTriangle>& triangles, int axis,
                                         double tolerance) {
    const std::vector<std::uint64_t> order = order_by_minimum(triangles, axis);
    std::vector<double> maxima(triangles.size());
    for (std::size_t k = 0; k < triangles.size(); ++k) maxima[k] = triangles[k].hi[axis];
    std::sort(maxima.begin(), maxima.end());
    std::uint64_t estimate = 0;
    // The j triangles before this one have started; those whose maximum lies below the limit have
    // ended. Intervals [0,1], [0.5,2], [3,4] with zero tolerance add 0, 1 and 2 - 2 = 0. The min
    // keeps the unsigned subtraction from wrapping.
    for (std::uint64_t j = 0; j < order.size(); ++j) {
        const double limit = triangles[order[j]].lo[axis] - tolerance;
        const auto ended = static_cast<std::uint64_t>(std::lower_bound(maxima.begin(), maxima.end(), limit) - maxima.begin());
        estimate += j - std::min(ended, j);
    }
    return estimate;
}

void check_boundary_self_intersection(const float* vertices, const std::uint32_t* triangles,
                                      std::uint64_t triangle_count) {
    std::vector<TurbidBoundaryTriangle> records;
    records.reserve(triangle_count);
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::uint64_t t = 0; t < triangle_count; ++t) {
        records.push_back(make_boundary_triangle(vertices, triangles + 3 * t, t));
        for (int axis = 0; axis < 3; ++axis) {
            lo[axis] = std::min(lo[axis], records.back().lo[axis]);
            hi[axis] = std::max(hi[axis], records.back().hi[axis]);
        }
    }
    double largest = 0;
    for (int axis = 0; axis < 3; ++axis) largest = std::max(largest, hi[axis] - lo[axis]);
    // The box margin follows the largest extent of the whole boundary, so an extent of 10 gives
    // 1e-6. With no triangles it is zero and the sweep does nothing.
    const double e = 1e-7 * largest;

    int sweep = 0;
    std::uint64_t best = estimate_broad_phase_pairs(records, 0, e);
    for (int axis = 1; axis < 3; ++axis) {
        const std::uint64_t estimate = estimate_broad_phase_pairs(records, axis, e);
        if (estimate < best) {
            best = estimate;
            sweep = axis;
        }
    }

    std::vector<std::uint64_t> active;
    for (std::uint64_t c : order_by_minimum(records, sweep)) {
        const TurbidBoundaryTriangle& current = records[c];
        const double limit = current.lo[sweep] - e;
        // Minima only grow along the sweep, so a triangle that ends before this limit cannot meet
        // a later one either and is dropped for good.
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](std::uint64_t k) { return records[k].hi[sweep] < limit; }),
                     active.end());
        for (std::uint64_t k : active) {
            if (!box_overlap(records[k], current, e)) continue;
            // Record positions equal triangle numbers, so they also address the index list.
            // Putting the lower number first fixes which triangle supplies the origin in the pair
            // test, whatever the sweep axis.
            const std::uint64_t first = std::min(k, c), second = std::max(k, c);
            const TurbidBoundaryTriangle& a = records[first];
            const TurbidBoundaryTriangle& b = records[second];
            const std::uint32_t* ia = triangles + 3 * first;
            const std::uint32_t* ib = triangles + 3 * second;
            float shared[2][3];
            int shared_count = 0;
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    // Sharing is decided by vertex index, not by position, so separate vertices at
                    // the same place count as contact. The cap keeps the count within the two
                    // slots.
                    if (ia[i] == ib[j] && shared_count < 2) {
                        for (int axis = 0; axis < 3; ++axis) shared[shared_count][axis] = a.p[i][axis];
                        ++shared_count;
                    }
                }
            }
            const bool contact = shared_count == 0 ? triangles_intersect(a, b)
                                                   : triangles_intersect_beyond_shared(a, b, shared, shared_count);
            if (contact) {
                throw std::invalid_argument(
                    "Turbid closed triangle boundary has an intersection or overlap beyond the shared adjacent simplex");
            }
        }
        // Added only after its own checks, so a triangle is not tested against itself and each
        // pair comes up once.
        active.push_back(c);
    }
}

}  // namespace vorn
