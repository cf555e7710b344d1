/*
 * Verifies that triangle meshes form closed, consistently wound surfaces whose shells are oriented
 * as outer walls or cavities. validate_owner_geometry_offsets has to run first: it checks the
 * range tables and its result tells validate_owner_boundary whether owners have their own
 * geometry. That function picks the ranges of an owner or its parts, validate_boundary_range
 * rebases each to a mesh of its own, and validate_closed_boundary does the geometric work. Its
 * stages build on each other: edges and vertex fans first, then self-intersection, and last
 * shells, nesting and signed volume. Failures are reported as std::invalid_argument.
 */
#include "core/turbid/closed_boundary.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/capabilities/input_checks.h"
#include "core/turbid/self_intersection.h"

namespace vorn {
namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// A table counts as supplied by its entry count alone; the pointer is not looked at.
bool present(const TurbidSpan<std::uint64_t>& table) { return table.count != 0; }

// An undirected edge with lower < upper. The first `uses` entries of users are valid. The balance
// gains 1 for a triangle that runs from lower to upper and loses 1 for the opposite direction.
struct Edge {
    std::uint32_t lower, upper;
    std::uint64_t users[2];
    std::uint32_t uses = 0;
    std::int32_t balance = 0;
};

// One edge-connected piece of the surface. The box starts inverted so that the first vertex sets
// both ends. Depth counts the shells around this one: even means an outer wall, odd a cavity.
struct Shell {
    double lo[3] = {INFINITY, INFINITY, INFINITY};
    double hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    std::vector<std::uint64_t> triangles;  // first is the lowest index
    double volume_sum = 0;                 // sum of det[P0 - r, P1 - r, P2 - r]
    int depth = 0;
};

// Determinant of the matrix with rows a, b and c, which is six times the signed volume of the
// tetrahedron they span with the origin.
double det3(const double a[3], const double b[3], const double c[3]) {
    return a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
}

// Signed solid angle of triangle (p0, p1, p2) seen from q, single precision.
float solid_angle(const float* q, const float* p0, const float* p1, const float* p2) {
    float a[3], b[3], c[3];
    for (int k = 0; k < 3; ++k) {
        a[k] = p0[k] - q[k];
        b[k] = p1[k] - q[k];
        c[k] = p2[k] - q[k];
    }
    const float bxc[3] = {b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
    const float triple = a[0] * bxc[0] + a[1] * bxc[1] + a[2] * bxc[2];
    auto dot = [](const float* x, const float* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
    const float la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b)), lc = std::sqrt(dot(c, c));
    // The tangent of half the solid angle is triple / denominator. Using atan2 keeps the result
    // right when the denominator is negative, which happens for large angles. The unit points on
    // the three axes seen from the origin give 2 * atan2(1, 1) = pi / 2, an eighth of the full
    // sphere.
    const float denominator = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
    return 2.0f * std::atan2(triple, denominator);
}

}  // namespace

// Works in the mesh's local coordinates; the components' transforms enter only in the orientation
// test at the end. Stages must keep their order, since later ones follow indices and edge links
// that earlier ones have checked.
void validate_closed_boundary(const TurbidDomainView& view) {
    const std::uint64_t vertex_count = view.vertex_count;
    const std::uint64_t triangle_count = view.triangle_count;
    // A tetrahedron, with four vertices and four triangles, is the smallest closed surface.
    if (vertex_count < 4 || triangle_count < 4 || view.vertices == nullptr || view.triangles == nullptr) {
        fail("Turbid closed triangle boundary is missing geometry");
    }
    check_device_index(vertex_count, "Turbid boundary vertex");
    check_device_index(triangle_count, "Turbid boundary triangle");
    const float* P = view.vertices;
    const std::uint32_t* T = view.triangles;

    std::vector<Edge> edges;  // in order of first appearance
    // Maps an edge to its position in edges. The key packs both vertex indices, the lower one in
    // the high half, so 5 to 2 and 2 to 5 both become (2 << 32) | 5.
    std::unordered_map<std::uint64_t, std::uint64_t> edge_index;
    edges.reserve(3 * triangle_count);
    edge_index.reserve(3 * triangle_count);
    std::vector<std::vector<std::uint64_t>> incident(vertex_count);
    std::vector<std::uint64_t> triangle_edges(3 * triangle_count);
    for (std::uint64_t t = 0; t < triangle_count; ++t) {
        const std::uint32_t* tri = T + 3 * t;
        // Must come before the positions are read, as the indices address the vertex array
        // directly.
        if (tri[0] >= vertex_count || tri[1] >= vertex_count || tri[2] >= vertex_count || tri[0] == tri[1] ||
            tri[1] == tri[2] || tri[0] == tri[2]) {
            fail("Turbid closed triangle boundary has invalid indices");
        }
        double p[3][3];
        for (int k = 0; k < 3; ++k) {
            for (int axis = 0; axis < 3; ++axis) {
                const float x = P[3 * std::uint64_t{tri[k]} + axis];
                if (!std::isfinite(x)) fail("Turbid closed triangle boundary contains non-finite vertices");
                p[k][axis] = x;
            }
        }
        const double e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const double e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        // The cross product's length is twice the area, so its square must exceed 1e-20, meaning a
        // length above 1e-10. A right triangle with legs of 1e-4 gives 1e-16 and passes; legs of
        // 1e-6 give 1e-24 and fail. The negated comparison also refuses NaN.
        if (!(n[0] * n[0] + n[1] * n[1] + n[2] * n[2] > 1e-20)) {
            fail("Turbid closed triangle boundary contains a degenerate triangle");
        }
        for (int k = 0; k < 3; ++k) incident[tri[k]].push_back(t);
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t from = tri[k], to = tri[(k + 1) % 3];
            const std::uint32_t lower = std::min(from, to), upper = std::max(from, to);
            // emplace keeps an existing entry, so edges.size() becomes the index only for a new
            // edge, and the record is appended just then. The two containers must grow together.
            const auto found = edge_index.emplace((std::uint64_t{lower} << 32) | upper, edges.size());
            if (found.second) edges.push_back(Edge{lower, upper, {0, 0}, 0, 0});
            Edge& edge = edges[found.first->second];
            // Tested before the write below, because users has room for two triangles only.
            if (edge.uses >= 2) fail("Turbid closed triangle boundary has a non-manifold edge");
            edge.users[edge.uses++] = t;
            edge.balance += from < to ? 1 : -1;
            triangle_edges[3 * t + k] = found.first->second;
        }
    }
    for (const Edge& edge : edges) {
        // An edge with a single triangle borders a hole. Third users were already refused above.
        if (edge.uses != 2) fail("Turbid closed triangle boundary is open");
        // Neighbours with the same winding run along their shared edge in opposite directions,
        // giving 1 - 1 = 0. If one is flipped, the balance is 2 or -2.
        if (edge.balance != 0) fail("Turbid closed triangle boundary has inconsistent orientation");
    }
    // Steps across edge e from triangle t to its neighbour. It relies on each edge having exactly
    // two users, which the loop above has established.
    auto other_user = [&](std::uint64_t e, std::uint64_t t) {
        return edges[e].users[0] == t ? edges[e].users[1] : edges[e].users[0];
    };

    // Vertex fans: the triangles around a vertex must form one cycle of
    // edge-adjacent triangles, else the surface pinches there.
    std::vector<std::uint64_t> stack;
    std::vector<std::uint64_t> reached;
    for (std::uint64_t v = 0; v < vertex_count; ++v) {
        // Vertices that no triangle uses are allowed and have no fan to check.
        if (incident[v].empty()) continue;
        reached.assign(1, incident[v][0]);
        stack.assign(1, incident[v][0]);
        while (!stack.empty()) {
            const std::uint64_t t = stack.back();
            stack.pop_back();
            for (int k = 0; k < 3; ++k) {
                const Edge& edge = edges[triangle_edges[3 * t + k]];
                // Only edges that touch v are crossed, so the walk stays among the triangles
                // around v.
                if (edge.lower != v && edge.upper != v) continue;
                const std::uint64_t next = other_user(triangle_edges[3 * t + k], t);
                if (std::find(reached.begin(), reached.end(), next) == reached.end()) {
                    reached.push_back(next);
                    stack.push_back(next);
                }
            }
        }
        // Two tetrahedra that share just one vertex have six triangles there, but the walk reaches
        // only three, so the vertex is refused even though every edge has two users.
        if (reached.size() < incident[v].size()) {
            fail("Turbid closed triangle boundary has a bow-tie/non-manifold vertex");
        }
    }

    check_boundary_self_intersection(P, T, triangle_count);

    // Shells: edge-connected triangle sets, each found from its lowest index.
    std::vector<Shell> shells;
    std::vector<bool> visited(triangle_count, false);
    for (std::uint64_t start = 0; start < triangle_count; ++start) {
        if (visited[start]) continue;
        Shell shell;
        visited[start] = true;
        stack.assign(1, start);
        while (!stack.empty()) {
            const std::uint64_t t = stack.back();
            stack.pop_back();
            shell.triangles.push_back(t);
            for (int k = 0; k < 3; ++k) {
                const std::uint64_t next = other_user(triangle_edges[3 * t + k], t);
                if (!visited[next]) {
                    visited[next] = true;
                    stack.push_back(next);
                }
            }
        }
        // The start is already the lowest index, because lower ones were visited by earlier
        // shells, so it stays in front. Sorting the rest makes the order of the sums below
        // independent of the walk.
        std::sort(shell.triangles.begin() + 1, shell.triangles.end());
        shells.push_back(std::move(shell));
    }

    auto position = [&](std::uint32_t v, double out[3]) {
        for (int axis = 0; axis < 3; ++axis) out[axis] = P[3 * std::uint64_t{v} + axis];
    };
    for (Shell& shell : shells) {
        // For a closed shell the determinant sum does not depend on the reference point. Taking a
        // vertex of the shell keeps the terms small when the mesh lies far from the origin, where
        // large products would cancel and lose digits.
        double r[3];
        position(T[3 * shell.triangles[0]], r);
        double sum = 0, compensation = 0;  // Kahan
        for (std::uint64_t t : shell.triangles) {
            double p[3][3];
            for (int k = 0; k < 3; ++k) {
                position(T[3 * t + k], p[k]);
                for (int axis = 0; axis < 3; ++axis) {
                    // The box needs the original coordinates, so it is updated before the
                    // reference is subtracted.
                    shell.lo[axis] = std::min(shell.lo[axis], p[k][axis]);
                    shell.hi[axis] = std::max(shell.hi[axis], p[k][axis]);
                    p[k][axis] -= r[axis];
                }
            }
            // The compensation carries the low digits lost in the previous addition. The
            // expression (next - sum) - y must not be simplified algebraically, since it would
            // become zero.
            const double y = det3(p[0], p[1], p[2]) - compensation;
            const double next = sum + y;
            compensation = (next - sum) - y;
            sum = next;
        }
        // The sum is six times the signed volume: 6 for a unit cube with outward winding, -6 when
        // wound inward.
        shell.volume_sum = sum;
    }

    // Nesting: a shell lies inside another when the other's triangles
    // subtend a full solid angle (4 pi) around its first vertex.
    for (Shell& inner : shells) {
        // One vertex can stand for the whole shell because surfaces that do not cross lie entirely
        // inside or entirely outside each other.
        const float* q = P + 3 * std::uint64_t{T[3 * inner.triangles[0]]};
        for (const Shell& outer : shells) {
            if (&outer == &inner) continue;
            float total = 0;
            for (std::uint64_t t : outer.triangles) {
                const std::uint32_t* tri = T + 3 * t;
                total += solid_angle(q, P + 3 * std::uint64_t{tri[0]}, P + 3 * std::uint64_t{tri[1]},
                                     P + 3 * std::uint64_t{tri[2]});
            }
            // The total is near 0 outside and near 12.57 in magnitude inside, so a limit of about
            // half separates the two despite single-precision error. The magnitude is used because
            // an inward-wound shell gives a negative total.
            if (std::fabs(total) > 6.0f) ++inner.depth;
        }
    }

    for (std::uint64_t c = 0; c < view.components.count; ++c) {
        const TurbidComponent& component = view.components.data[c];
        const auto& m = component.object_to_world;
        // The fourth entry of each row is left out, as a translation does not change a volume.
        const double linear[3][3] = {{m[0], m[1], m[2]}, {m[4], m[5], m[6]}, {m[8], m[9], m[10]}};
        const double det_m = det3(linear[0], linear[1], linear[2]);
        for (const Shell& shell : shells) {
            double h = 0;
            for (int axis = 0; axis < 3; ++axis) h = std::max(h, shell.hi[axis] - shell.lo[axis]);
            // Rounding allowance that grows with the number of triangles summed. Twelve triangles
            // give 400 * 2^-52, about 8.9e-14.
            const double u = std::ldexp(32.0 * static_cast<double>(shell.triangles.size()) + 16.0, -52);
            const double g = u >= 1 ? INFINITY : u / (1 - u);
            // Scales the allowance to the shell's size and the transform, so a volume smaller than
            // its possible rounding error has no trustworthy sign and fails below.
            const double t = (std::isfinite(h) && h > 0) ? std::fabs(det_m) * g * h * h * h : 0.0;
            // A mirroring transform has a negative determinant and flips the sign, which
            // closed_orientation can offset.
            const double v = det_m * shell.volume_sum * component.closed_orientation;
            const bool outer = shell.depth % 2 == 0;
            // A cube of side 2 with a cubic cavity of side 1 has the values 48 and -6 under an
            // identity transform and orientation 1. The outer shell must lie above t and the
            // cavity below -t, so filling both with outward winding fails.
            if (!std::isfinite(v) || !std::isfinite(t) || !(outer ? v > t : v < -t)) {
                fail("Turbid connected shell orientation does not match outer/cavity nesting semantics");
            }
        }
    }
}

// Validates a slice of the shared arrays as a mesh of its own, against the transform and
// orientation of this owner only.
void validate_boundary_range(const TurbidDomainView& view, std::uint64_t owner, std::uint64_t vertex_begin,
                             std::uint64_t vertex_end, std::uint64_t triangle_begin, std::uint64_t triangle_end) {
    const std::uint32_t* source = view.triangles + 3 * triangle_begin;
    const std::uint64_t index_count = 3 * (triangle_end - triangle_begin);
    std::vector<std::uint32_t> rebased(index_count);
    for (std::uint64_t k = 0; k < index_count; ++k) {
        // Refused before the subtraction, which would wrap for an index below vertex_begin. With a
        // range starting at 8, index 10 becomes 2.
        if (source[k] < vertex_begin || source[k] >= vertex_end) {
            fail("Turbid part triangle references another geometry range");
        }
        rebased[k] = static_cast<std::uint32_t>(source[k] - vertex_begin);
    }
    TurbidDomainView range;
    range.vertices = view.vertex_count == 0 ? nullptr : view.vertices + 3 * vertex_begin;
    range.vertex_count = vertex_end - vertex_begin;
    range.triangles = rebased.data();
    range.triangle_count = triangle_end - triangle_begin;
    range.components = {view.components.data + owner, 1};
    validate_closed_boundary(range);
}

// Returns true when owners have separate geometry and false when all share one mesh.
// validate_owner_boundary indexes these tables without checking them again.
bool validate_owner_geometry_offsets(const TurbidDomainView& view) {
    const std::uint64_t owners = view.components.count;
    const TurbidSpan<std::uint64_t>& ov = view.component_vertex_offsets;
    const TurbidSpan<std::uint64_t>& ot = view.component_triangle_offsets;
    if (present(ov) != present(ot)) fail("Turbid per-owner geometry offsets must be supplied together");
    if (!present(ov)) return false;
    check_offsets_table(ov.data, ov.count, checked_size_plus_one(owners, "Turbid owner vertex"), view.vertex_count,
                        "Turbid owner vertex");
    check_offsets_table(ot.data, ot.count, checked_size_plus_one(owners, "Turbid owner triangle"),
                        view.triangle_count, "Turbid owner triangle");
    for (std::uint64_t i = 0; i < owners; ++i) {
        // Each owner needs at least four vertices and four triangles.
        if (ov.data[i + 1] - ov.data[i] <= 3 || ot.data[i + 1] - ot.data[i] <= 3) {
            fail("Turbid owner geometry is missing a closed boundary");
        }
    }
    const TurbidSpan<std::uint64_t>& op = view.component_part_offsets;
    const TurbidSpan<std::uint64_t>& pv = view.part_vertex_offsets;
    const TurbidSpan<std::uint64_t>& pt = view.part_triangle_offsets;
    if (present(op) != present(pv) || present(op) != present(pt)) {
        fail("Turbid part geometry offsets must be supplied together");
    }
    if (!present(op)) return true;
    // A table of one entry describes no part. Refusing it, and an empty one, also keeps the
    // subtraction below from wrapping.
    if (pv.count != pt.count || pv.count <= 1) fail("Turbid part geometry offsets have inconsistent counts");
    const std::uint64_t parts = pv.count - 1;
    check_offsets_table(op.data, op.count, owners + 1, parts, "Turbid owner part");
    check_offsets_table(pv.data, pv.count, parts + 1, view.vertex_count, "Turbid part vertex");
    check_offsets_table(pt.data, pt.count, parts + 1, view.triangle_count, "Turbid part triangle");
    for (std::uint64_t i = 0; i < owners; ++i) {
        const std::uint64_t first = op.data[i], end = op.data[i + 1];
        // Each owner needs at least one part, and its first and last part boundaries must coincide
        // with its own range. With owner vertex offsets {0, 16}, part offsets {0, 8, 16} fit,
        // while {0, 8, 15} would leave a vertex out.
        if (end == first || pv.data[first] != ov.data[i] || pv.data[end] != ov.data[i + 1] ||
            pt.data[first] != ot.data[i] || pt.data[end] != ot.data[i + 1]) {
            fail("Turbid part ranges do not partition owner geometry");
        }
    }
    return true;
}

void validate_owner_boundary(const TurbidDomainView& view, std::uint64_t owner, bool per_owner_offsets) {
    if (!per_owner_offsets) {
        // The shared mesh is checked once, at owner 0, against the transforms of all components.
        // Repeating it for the other owners would give the same answer.
        if (owner == 0) validate_closed_boundary(view);
        return;
    }
    const std::uint64_t vertex_begin = view.component_vertex_offsets.data[owner];
    const std::uint64_t vertex_end = view.component_vertex_offsets.data[owner + 1];
    const std::uint64_t triangle_begin = view.component_triangle_offsets.data[owner];
    const std::uint64_t triangle_end = view.component_triangle_offsets.data[owner + 1];
    if (!present(view.component_part_offsets)) {
        validate_boundary_range(view, owner, vertex_begin, vertex_end, triangle_begin, triangle_end);
        return;
    }
    const std::uint64_t* pv = view.part_vertex_offsets.data;
    const std::uint64_t* pt = view.part_triangle_offsets.data;
    const std::uint64_t first = view.component_part_offsets.data[owner];
    const std::uint64_t end = view.component_part_offsets.data[owner + 1];
    struct Box {
        double lo[3], hi[3];
    };
    std::vector<Box> boxes;
    // Each part must be a valid closed boundary by itself before parts are compared with each
    // other.
    for (std::uint64_t k = first; k < end; ++k) validate_boundary_range(view, owner, pv[k], pv[k + 1], pt[k], pt[k + 1]);
    for (std::uint64_t k = first; k < end; ++k) {
        // Boxes are in local coordinates, which suffices because the parts of an owner share one
        // transform.
        Box box{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
        for (std::uint64_t v = pv[k]; v < pv[k + 1]; ++v) {
            for (int axis = 0; axis < 3; ++axis) {
                box.lo[axis] = std::min(box.lo[axis], static_cast<double>(view.vertices[3 * v + axis]));
                box.hi[axis] = std::max(box.hi[axis], static_cast<double>(view.vertices[3 * v + axis]));
            }
        }
        boxes.push_back(box);
    }
    // Parts that may meet are validated together as well, so that they can
    // neither cross nor nest with the wrong winding.
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
            bool overlap = true;
            for (int axis = 0; axis < 3; ++axis) {
                // Strict comparison: boxes that only touch, such as 0 to 1 and 1 to 2 along an
                // axis, do not overlap. One separating axis is enough to rule a pair out.
                overlap = overlap && std::min(boxes[i].hi[axis], boxes[j].hi[axis]) >
                                         std::max(boxes[i].lo[axis], boxes[j].lo[axis]);
            }
            if (overlap) {
                // One run over the whole owner covers every pair of parts, so the search stops at
                // the first overlap.
                validate_boundary_range(view, owner, vertex_begin, vertex_end, triangle_begin, triangle_end);
                return;
            }
        }
    }
}

}  // namespace vorn
