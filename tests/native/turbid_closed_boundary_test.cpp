// Closed-boundary validation of Turbid owners: offset tables, the accepted
// solids, each refused fault with its message, and the exact pair tests of
// the self-intersection check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/turbid/closed_boundary.h"
#include "core/turbid/self_intersection.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_geometry_fixtures.h"

namespace {

using namespace vorn;
using vorn::test::Mesh;
using vorn::test::message_of;

// The mesh is taken by value, so the caller's copy stays put. Only positions change; indices and
// winding remain valid, and a translation cannot turn a shell inside out.
Mesh translated(Mesh m, float dx, float dy, float dz) {
    for (std::size_t v = 0; v < m.vertex_count(); ++v) {
        m.vertices[3 * v] += dx;
        m.vertices[3 * v + 1] += dy;
        m.vertices[3 * v + 2] += dz;
    }
    return m;
}

// Transform and declared orientation keep their TurbidComponent defaults, which the accepted
// solids rely on for outward winding; tests that need another orientation override the returned
// value.
TurbidComponent owner_component(std::uint64_t medium = 1) {
    TurbidComponent c;
    c.instance_id = c.model_id = 1;
    c.medium_id = medium;
    return c;
}

// A view of `mesh` with `count` components and no offset tables.
TurbidDomainView mesh_view(const Mesh& mesh, const TurbidComponent* components, std::uint64_t count) {
    // The view only borrows the mesh buffers and the component array, so both must outlive it and
    // must not be resized while it is in use.
    TurbidDomainView view;
    view.components = {components, count};
    view.vertices = mesh.vertices.data();
    view.vertex_count = mesh.vertex_count();
    view.triangles = mesh.triangles.data();
    view.triangle_count = mesh.triangle_count();
    return view;
}

// The whole-view check of one mesh under one component.
std::string closed_boundary_message(const Mesh& mesh, const TurbidComponent& c = owner_component()) {
    // Taking the address of `c` is sound even for the default argument, because that temporary
    // lives until the end of the caller's full expression, after the check has run.
    const TurbidDomainView view = mesh_view(mesh, &c, 1);
    return message_of<std::invalid_argument>([&] { validate_closed_boundary(view); });
}

// Messages are compared in full, so rewording one in the validator fails every case that expects
// it. These two are shared by several tests.
const std::string kOrientation = "Turbid connected shell orientation does not match outer/cavity nesting semantics";
const std::string kIntersection =
    "Turbid closed triangle boundary has an intersection or overlap beyond the shared adjacent simplex";

// An empty message means that the validator returned without throwing. The solids with several
// shells cover the nesting rule: winding alternates with depth, outward at even depth and inward
// at odd depth.
TEST(TurbidClosedBoundary, AcceptedSolids) {
    EXPECT_EQ(closed_boundary_message(test::corner_tetrahedron()), "");
    EXPECT_EQ(closed_boundary_message(test::cube(-1, 1)), "");
    EXPECT_EQ(closed_boundary_message(test::octahedron()), "");
    Mesh nested = test::cube(0, 4);
    nested.append(test::cube(1, 2).flipped());  // a cavity winds inward
    EXPECT_EQ(closed_boundary_message(nested), "");
    Mesh apart = test::cube(0, 1);
    apart.append(test::cube(2, 3));  // two disjoint outer shells
    EXPECT_EQ(closed_boundary_message(apart), "");
    // The shells have depths 0, 1 and 2: the box from 0 to 8 winds outward, the cavity from 1 to 7
    // inward, and the box from 3 to 4 outward again.
    Mesh island = test::cube(0, 8);
    island.append(test::cube(1, 7).flipped());
    island.append(test::cube(3, 4));  // a solid inside the cavity is outer again
    EXPECT_EQ(closed_boundary_message(island), "");
}

// Most cases spoil a sound mesh in one place. Some meshes have more than one fault, so the
// expected message also fixes which check reports first: a tetrahedron cut to three triangles is
// open too, yet it must be refused as missing geometry.
TEST(TurbidClosedBoundary, RefusedBoundaries) {
    struct Case {
        const char* what;
        std::function<Mesh()> mesh;
        std::string message;
    };
    // A row holds a function rather than a mesh, so each mesh is built when its row runs and no
    // edit carries over to another row.
    const std::vector<Case> cases = {
        {"three triangles", [] { Mesh m = test::corner_tetrahedron(); m.triangles.resize(9); return m; },
         "Turbid closed triangle boundary is missing geometry"},
        {"index out of range", [] { Mesh m = test::corner_tetrahedron(); m.triangles[4] = 4; return m; },
         "Turbid closed triangle boundary has invalid indices"},
        {"repeated index", [] { Mesh m = test::cube(0, 1); m.triangles[13] = m.triangles[12]; return m; },
         "Turbid closed triangle boundary has invalid indices"},
        {"non-finite vertex", [] { Mesh m = test::cube(0, 1); m.vertices[20] = INFINITY; return m; },
         "Turbid closed triangle boundary contains non-finite vertices"},
        {"degenerate triangle", [] { Mesh m = test::corner_tetrahedron(); m.vertices[9] = 0.5f; m.vertices[10] = 0.5f;
                                     // Floats 9 to 11 are the coordinates of vertex 3, which moves
                                     // to (0.5, 0.5, 0) and leaves a face without area. The
                                     // indices stay valid and distinct, so only a geometric check
                                     // can find this.
                                     m.vertices[11] = 0; return m; },
         "Turbid closed triangle boundary contains a degenerate triangle"},
        {"non-manifold edge", [] {
             // Edge 0-1 already borders two faces of the tetrahedron, and the added triangle (0,
             // 1, 4) makes a third. Edges 0-4 and 1-4 have one face each, so the mesh is also
             // open, but the non-manifold edge must be the fault reported.
             Mesh m = test::corner_tetrahedron();
             m.vertices.insert(m.vertices.end(), {0.5f, -1, 0.5f});
             m.triangles.insert(m.triangles.end(), {0, 1, 4});
             return m;
         }, "Turbid closed triangle boundary has a non-manifold edge"},
        {"open box", [] { Mesh m = test::cube(0, 1); m.triangles.resize(m.triangles.size() - 6); return m; },
         "Turbid closed triangle boundary is open"},
        {"flipped face", [] { Mesh m = test::cube(0, 1); std::swap(m.triangles[7], m.triangles[8]); return m; },
         "Turbid closed triangle boundary has inconsistent orientation"},
        {"bow-tie vertex", [] {
             Mesh m = test::cube(0, 1);
             Mesh other = test::cube(1, 2);
             // The count has to be read before the append: it is the index that vertex 0 of the
             // second cube gets in the joined mesh, 8 here.
             const auto base = static_cast<std::uint32_t>(m.vertex_count());
             m.append(other);
             // The first cube's 12 triangles fill index slots 0 to 35, so the loop starts at the
             // second cube. Replacing 8 by 7 joins the cubes at one index; each edge still has two
             // faces, but the faces around vertex 7 form two separate fans.
             for (std::size_t k = 36; k < m.triangles.size(); ++k) {
                 if (m.triangles[k] == base) m.triangles[k] = 7;  // (1, 1, 1) shared by index
             }
             return m;
         }, "Turbid closed triangle boundary has a bow-tie/non-manifold vertex"},
        {"touching through duplicate vertices", [] {
             // The positions are those of the bow-tie case, but here vertices 7 and 8 stay
             // separate indices. By index these are two sound shells, so only the geometric pair
             // test can see the contact.
             Mesh m = test::cube(0, 1);
             m.append(test::cube(1, 2));  // (1, 1, 1) twice, under two indices
             return m;
         }, kIntersection},
        {"two crossing cubes", [] { Mesh m = test::cube(0, 2); m.append(test::cube(1, 3)); return m; }, kIntersection},
        {"nested, both outward", [] { Mesh m = test::cube(0, 4); m.append(test::cube(1, 2)); return m; }, kOrientation},
        {"nested, both inward", [] { Mesh m = test::cube(0, 4).flipped(); m.append(test::cube(1, 2).flipped()); return m; },
         kOrientation},
        {"inward tetrahedron", [] { return test::corner_tetrahedron().flipped(); }, kOrientation},
    };
    // The row's name is streamed into the failure text, and EXPECT_EQ lets the remaining rows run
    // after a mismatch.
    for (const Case& c : cases) EXPECT_EQ(closed_boundary_message(c.mesh()), c.message) << c.what;
}

// Three signs decide the result: the mesh winding, the handedness of the transform and the
// declared orientation. A boundary passes when their product is that of a plain outward shell.
TEST(TurbidClosedBoundary, OrientationFollowsTransformAndDeclaredOrientation) {
    TurbidComponent mirrored = owner_component();
    // The matrix is three rows of four, giving x' = 5 - x. Its linear part has determinant -1,
    // which reverses the winding in world space; the shift by 5 has no influence on it.
    mirrored.object_to_world = {-1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0};
    TurbidComponent inward = owner_component();
    inward.closed_orientation = -1;
    const Mesh outward = test::corner_tetrahedron();
    EXPECT_EQ(closed_boundary_message(outward, mirrored), kOrientation);
    EXPECT_EQ(closed_boundary_message(outward.flipped(), mirrored), "");
    EXPECT_EQ(closed_boundary_message(outward, inward), kOrientation);
    EXPECT_EQ(closed_boundary_message(outward.flipped(), inward), "");
    // The mirror and the declared -1 cancel, (-1) * (-1) = 1, so the outward mesh is accepted
    // again.
    TurbidComponent both = mirrored;
    both.closed_orientation = -1;
    EXPECT_EQ(closed_boundary_message(outward, both), "");
}

// Two owners: a tetrahedron (vertices 0-3, triangles 0-3) and a unit cube at
// x in [2, 3] (vertices 4-11, triangles 4-15).
struct TwoOwners {
    Mesh mesh;
    std::vector<TurbidComponent> components{owner_component(1), owner_component(2)};
    // Owner i holds the half-open range from entry i to entry i + 1. The vertex table {0, 4, 12}
    // gives 4 vertices to the tetrahedron and 8 to the cube; the triangle table gives them 4 and
    // 12.
    std::vector<std::uint64_t> owner_vertex{0, 4, 12}, owner_triangle{0, 4, 16};
    // Left empty, these tables have count 0 in the view, which stands for geometry without parts.
    // Cases that need parts fill them in.
    std::vector<std::uint64_t> owner_part, part_vertex, part_triangle;
    TwoOwners() {
        // The helper gives both components instance id 1, so the second gets its own.
        components[1].instance_id = 2;
        mesh = test::corner_tetrahedron();
        mesh.append(translated(test::cube(0, 1), 2, 0, 0));
    }
    // Pointers and counts are taken from the vectors at the time of the call, so a view must be
    // made after the last edit and must not outlive the fixture.
    TurbidDomainView view() const {
        TurbidDomainView v = mesh_view(mesh, components.data(), components.size());
        v.component_vertex_offsets = {owner_vertex.data(), owner_vertex.size()};
        v.component_triangle_offsets = {owner_triangle.data(), owner_triangle.size()};
        v.component_part_offsets = {owner_part.data(), owner_part.size()};
        v.part_vertex_offsets = {part_vertex.data(), part_vertex.size()};
        v.part_triangle_offsets = {part_triangle.data(), part_triangle.size()};
        return v;
    }
};

// Runs the offsets check and every owner's boundary as the sampler's
// planning does; "" when all pass.
std::string owners_message(const TwoOwners& f) {
    return message_of<std::invalid_argument>([&] {
        const TurbidDomainView v = f.view();
        // The tables are checked before any owner is, and the result tells the boundary check
        // whether to use per-owner ranges or to treat the whole view as one boundary.
        const bool per_owner = validate_owner_geometry_offsets(v);
        for (std::uint64_t i = 0; i < v.components.count; ++i) validate_owner_boundary(v, i, per_owner);
    });
}

TEST(TurbidClosedBoundary, OwnerAndPartOffsetTables) {
    struct Case {
        const char* what;
        std::function<void(TwoOwners&)> edit;
        std::string message;
    };
    // One part per owner, so the part tables repeat the owner tables. `owner_part` counts parts,
    // not vertices or triangles.
    auto with_parts = [](TwoOwners& f) {
        f.owner_part = {0, 1, 2};
        f.part_vertex = {0, 4, 12};
        f.part_triangle = {0, 4, 16};
    };
    // Each edit aims at a single rule. The triangle table {0, 17, 16}, for example, has the right
    // length and ends at the 16 triangles present, so only its middle entry is wrong.
    const std::vector<Case> cases = {
        {"owner tables", [](TwoOwners&) {}, ""},
        {"owner and part tables", with_parts, ""},
        {"only vertex offsets", [](TwoOwners& f) { f.owner_triangle.clear(); },
         "Turbid per-owner geometry offsets must be supplied together"},
        {"vertex table length", [](TwoOwners& f) { f.owner_vertex = {0, 12}; }, "Turbid owner vertex buffer length mismatch"},
        {"vertex table span", [](TwoOwners& f) { f.owner_vertex = {0, 4, 11}; },
         "Turbid owner vertex offsets must span the referenced buffer"},
        {"triangle table order", [](TwoOwners& f) { f.owner_triangle = {0, 17, 16}; },
         "Turbid owner triangle offsets are non-monotonic or out of range"},
        {"owner with three vertices", [](TwoOwners& f) { f.owner_vertex = {0, 3, 12}; },
         "Turbid owner geometry is missing a closed boundary"},
        {"owner with three triangles", [](TwoOwners& f) { f.owner_triangle = {0, 13, 16}; },
         "Turbid owner geometry is missing a closed boundary"},
        {"part tables incomplete", [&](TwoOwners& f) { with_parts(f); f.part_triangle.clear(); },
         "Turbid part geometry offsets must be supplied together"},
        {"part tables of unequal length", [&](TwoOwners& f) { with_parts(f); f.part_triangle = {0, 4, 10, 16}; },
         "Turbid part geometry offsets have inconsistent counts"},
        {"part tables of length 1", [&](TwoOwners& f) { with_parts(f); f.part_vertex = {0}; f.part_triangle = {0}; },
         "Turbid part geometry offsets have inconsistent counts"},
        {"owner part span", [&](TwoOwners& f) { with_parts(f); f.owner_part = {0, 1, 1}; },
         "Turbid owner part offsets must span the referenced buffer"},
        {"part vertex order", [&](TwoOwners& f) { with_parts(f); f.part_vertex = {0, 13, 12}; },
         "Turbid part vertex offsets are non-monotonic or out of range"},
        {"part triangle length", [&](TwoOwners& f) { with_parts(f); f.part_triangle = {0, 4, 17}; },
         "Turbid part triangle offsets must span the referenced buffer"},
        {"owner without a part", [&](TwoOwners& f) {
             // Owner 0 gets the empty part range 0 to 0 and owner 1 gets both parts. The table is
             // monotonic and ends at 2, so the span and order rules do not catch it.
             with_parts(f);
             f.owner_part = {0, 0, 2};
         }, "Turbid part ranges do not partition owner geometry"},
        {"parts straddling owners", [&](TwoOwners& f) {
             with_parts(f);
             // The first part would take vertices 0 to 4, and vertex 4 belongs to the cube. The
             // table is well formed in itself and conflicts only with the owner ranges.
             f.part_vertex = {0, 5, 12};
         }, "Turbid part ranges do not partition owner geometry"},
        {"triangle reaching into the next owner", [](TwoOwners& f) { f.mesh.triangles[0] = 5; },
         "Turbid part triangle references another geometry range"},
        {"part tables without owner tables are ignored", [&](TwoOwners& f) {
             with_parts(f);
             f.owner_vertex.clear();
             f.owner_triangle.clear();
             // This table has the wrong length and an end far beyond the 12 vertices, so the case
             // would be refused if part tables were read without owner tables.
             f.part_vertex = {0, 99};
         }, ""},
        {"without owner tables the whole view is one boundary", [](TwoOwners& f) {
             // Both shells wind outward. With the owner tables cleared each pass checks the whole
             // mesh, so the -1 of the second component is enough for a refusal.
             f.owner_vertex.clear();
             f.owner_triangle.clear();
             f.components[1].closed_orientation = -1;  // every component's orientation applies
         }, kOrientation},
    };
    for (const Case& c : cases) {
        // A new fixture for each row keeps one edit from reaching the next.
        TwoOwners f;
        c.edit(f);
        EXPECT_EQ(owners_message(f), c.message) << c.what;
    }
}

// One owner of two parts: `first` (vertices and triangles first) and `second`.
std::string two_part_owner_message(const Mesh& first, const Mesh& second) {
    Mesh mesh = first;
    mesh.append(second);
    const TurbidComponent c = owner_component();
    // These are the split points between the parts. For two cubes the part tables become {0, 8,
    // 16} for vertices and {0, 12, 24} for triangles.
    const std::uint64_t v1 = first.vertex_count(), t1 = first.triangle_count();
    const std::vector<std::uint64_t> owner_vertex{0, mesh.vertex_count()}, owner_triangle{0, mesh.triangle_count()};
    const std::vector<std::uint64_t> owner_part{0, 2}, part_vertex{0, v1, mesh.vertex_count()},
        part_triangle{0, t1, mesh.triangle_count()};
    TurbidDomainView v = mesh_view(mesh, &c, 1);
    // An offset table has one entry more than it has ranges: 2 for the single owner, 3 for its two
    // parts.
    v.component_vertex_offsets = {owner_vertex.data(), 2};
    v.component_triangle_offsets = {owner_triangle.data(), 2};
    v.component_part_offsets = {owner_part.data(), 2};
    v.part_vertex_offsets = {part_vertex.data(), 3};
    v.part_triangle_offsets = {part_triangle.data(), 3};
    return message_of<std::invalid_argument>([&] {
        // The offsets check is an argument of the boundary check, so it runs first and a bad table
        // throws before any geometry is examined.
        validate_owner_boundary(v, 0, validate_owner_geometry_offsets(v));
    });
}

TEST(TurbidClosedBoundary, PartsOfOneOwner) {
    // Each part is closed on its own; overlapping boxes bring in the union.
    EXPECT_EQ(two_part_owner_message(test::cube(0, 2), test::cube(1, 3)), kIntersection);
    // The inner box lies wholly inside the outer one, so no surfaces cross; what fails is an
    // outward shell at depth 1.
    EXPECT_EQ(two_part_owner_message(test::cube(0, 4), test::cube(1, 2)), kOrientation);
    // A cavity is a shell of the part that encloses it: as a part of its own
    // it is an inward outer shell.
    EXPECT_EQ(two_part_owner_message(test::cube(0, 4), test::cube(1, 2).flipped()), kOrientation);
    // Here the cavity belongs to the same part as its enclosing box, which makes it a proper inner
    // shell. The second part lies clear of both.
    Mesh hollow = test::cube(0, 4);
    hollow.append(test::cube(1, 2).flipped());
    EXPECT_EQ(two_part_owner_message(hollow, test::cube(5, 6)), "");
    // Boxes that only touch are validated part by part: the shared corner
    // position is not a fault of either part.
    EXPECT_EQ(two_part_owner_message(test::cube(0, 1), test::cube(1, 2)), "");
    EXPECT_EQ(two_part_owner_message(test::cube(0, 1), test::cube(5, 6)), "");
}

// `p` must hold nine floats, three per corner. Every triangle gets corner ids 0, 1, 2 into its own
// floats, so equal ids do not mean a shared corner; the tests pass shared positions separately.
TurbidBoundaryTriangle triangle(std::vector<float> p, std::uint64_t index) {
    const std::uint32_t ids[3] = {0, 1, 2};
    return make_boundary_triangle(p.data(), ids, index);
}

TEST(TurbidSelfIntersection, PairTests) {
    const TurbidBoundaryTriangle base = triangle({0, 0, 0, 1, 0, 0, 0, 1, 0}, 0);
    const float edge[2][3] = {{0, 0, 0}, {1, 0, 0}};
    // Sharing the edge (0,0,0)-(1,0,0): folded onto each other, or a flat quad.
    EXPECT_TRUE(triangles_intersect_beyond_shared(base, triangle({0, 0, 0, 1, 0, 0, 0.5f, 0.5f, 0}, 1), edge, 2));
    // The third corner is at y = -0.5, across the edge from the base triangle's (0, 1, 0), so the
    // two lie side by side. At y = 0.5 they would overlap.
    EXPECT_FALSE(triangles_intersect_beyond_shared(base, triangle({0, 0, 0, 1, 0, 0, 0.5f, -0.5f, 0}, 1), edge, 2));
    // Hinged along the edge out of plane: only the edge is shared.
    EXPECT_FALSE(triangles_intersect_beyond_shared(base, triangle({0, 0, 0, 1, 0, 0, 0.5f, 0.5f, 1}, 1), edge, 2));

    // This face covers x >= 0, y >= 0 and x + y <= 3 in the plane z = 0, which is the test for
    // every point below.
    const TurbidBoundaryTriangle big = triangle({0, 0, 0, 3, 0, 0, 0, 3, 0}, 0);
    // The array has two rows, as for a shared edge, but the calls pass a count of 1 for the single
    // shared corner.
    const float corner[2][3] = {{0, 0, 0}, {0, 0, 0}};
    // One shared vertex; an edge crossing the other triangle elsewhere, in
    // plane and out of plane.
    EXPECT_TRUE(triangles_intersect_beyond_shared(big, triangle({0, 0, 0, 4, 1, 0, 1, 4, 0}, 1), corner, 1));
    // The edge from (1, 1, -1) to (1, 1, 1) meets the plane at (1, 1, 0), and 1 + 1 < 3 puts that
    // point inside the face, away from the shared corner.
    EXPECT_TRUE(triangles_intersect_beyond_shared(big, triangle({0, 0, 0, 1, 1, -1, 1, 1, 1}, 1), corner, 1));
    // One shared vertex and nothing else.
    EXPECT_FALSE(triangles_intersect_beyond_shared(big, triangle({0, 0, 0, -1, 0, 1, 0, -1, 1}, 1), corner, 1));
    // Coplanar, but in the opposite quadrant, so the triangles meet only at the origin.
    EXPECT_FALSE(triangles_intersect_beyond_shared(big, triangle({0, 0, 0, -1, 0, 0, 0, -1, 0}, 1), corner, 1));

    // No shared index: a vertex on the other's face, a vertex at the same
    // position under another index, a piercing edge, and clear pairs.
    EXPECT_TRUE(triangles_intersect(big, triangle({0.5f, 0.5f, 0, 0.5f, 0.5f, 1, 1.5f, 0.5f, 1}, 1)));
    // The same triangle passed above when the origin was declared as shared. Without that, the
    // contact counts as an intersection.
    EXPECT_TRUE(triangles_intersect(big, triangle({0, 0, 0, -1, 0, 1, 0, -1, 1}, 1)));
    EXPECT_TRUE(triangles_intersect(big, triangle({1, 1, -1, 1, 1, 1, 2, 0.5f, 1}, 1)));
    EXPECT_TRUE(triangles_intersect(big, triangle({0.5f, 0.5f, 0, 1.5f, 0.5f, 0, 0.5f, 1.5f, 0}, 1)));  // coplanar inside
    // No corner of either triangle lies inside the other, so a test of corners alone would miss
    // this overlap.
    EXPECT_TRUE(triangles_intersect(big, triangle({2, 2, 0, 2, -1, 0, -1, 2, 0}, 1)));  // coplanar, edges crossing
    // A gap of 0.01 between parallel planes must still count as separate.
    EXPECT_FALSE(triangles_intersect(big, triangle({0.5f, 0.5f, 0.01f, 1.5f, 0.5f, 0.01f, 0.5f, 1.5f, 0.01f}, 1)));
    EXPECT_FALSE(triangles_intersect(big, triangle({4, 4, 0, 5, 4, 0, 4, 5, 0}, 1)));
}

TEST(TurbidSelfIntersection, SweepEstimateFollowsTheLongAxis) {
    // A row of small triangles along x: sweeping x keeps the active list short.
    std::vector<TurbidBoundaryTriangle> row;
    // Triangle k spans x from 2k to 2k + 1, which leaves a gap of 1 to the next and 3 to the one
    // after. All share the same y and z extents.
    for (int k = 0; k < 50; ++k) {
        const float x = static_cast<float>(2 * k);
        row.push_back(triangle({x, 0, 0, x + 1, 0, 0, x, 1, 0}, static_cast<std::uint64_t>(k)));
    }
    EXPECT_EQ(estimate_broad_phase_pairs(row, 0, 0.0), 0u);
    // Across the row all 50 intervals coincide, so every pair is counted: 50 * 49 / 2 = 1225.
    // Along x none overlap. With a tolerance of 1.5 along x, only the gaps of 1 are bridged, which
    // gives the 49 neighbouring pairs.
    EXPECT_EQ(estimate_broad_phase_pairs(row, 1, 0.0), 50u * 49u / 2u);
    EXPECT_EQ(estimate_broad_phase_pairs(row, 2, 0.0), 50u * 49u / 2u);
    // Boxes that touch within the tolerance stay active.
    EXPECT_EQ(estimate_broad_phase_pairs(row, 0, 1.5), 49u);
}

}  // namespace
