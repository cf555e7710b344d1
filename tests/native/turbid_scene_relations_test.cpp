// The Turbid scene relation table: one table of malformed tables with their
// messages, the volume and bounds tolerances, and the content hash against a
// plain FNV-1a computation over the table's little-endian bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/turbid/scene_relations.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_geometry_fixtures.h"

namespace {

using namespace vorn;
using vorn::test::Mesh;
using vorn::test::message_of;
// The all-ones identifier, which the table reserves just as it does 0. One case also uses it to
// build a triangle range whose end wraps past 2^64.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// Adds an owner (ids derived from `medium`) with one part made of `mesh`,
// declared with the mesh's exact float box and its float64 volume.
void add_owner(TurbidSceneRelations& table, std::uint64_t medium, const Mesh& mesh, double volume) {
    // Counting from 1 keeps the derived ids away from the reserved 0. The first owner gets owner
    // id 101, instance 201, model 301, part 501 and backend instance 1. One part per owner keeps
    // part and backend ids distinct too.
    const std::uint64_t n = table.owners.size() + 1;
    table.owners.push_back({100 + n, 200 + n, 300 + n, medium, 77});
    TurbidScenePart part;
    part.part_id = 500 + n;
    part.owner_id = 100 + n;
    part.medium_id = medium;
    part.domain_key = 77;
    part.backend_instance_id = static_cast<std::int32_t>(n);
    for (int axis = 0; axis < 3; ++axis) {
        // The box starts inside out, so the first vertex sets both ends.
        part.bounds_min[axis] = INFINITY;
        part.bounds_max[axis] = -INFINITY;
        for (std::size_t v = 0; v < mesh.vertex_count(); ++v) {
            part.bounds_min[axis] = std::min(part.bounds_min[axis], mesh.vertices[3 * v + axis]);
            part.bounds_max[axis] = std::max(part.bounds_max[axis], mesh.vertices[3 * v + axis]);
        }
    }
    part.volume = volume;
    // Offsets count whole vertices and triangles, not array elements. They must be read before
    // this mesh is appended, or they would point past its own data.
    part.vertex_offset = table.vertices.size() / 3;
    part.vertex_count = mesh.vertex_count();
    part.triangle_offset = table.triangles.size() / 3;
    part.triangle_count = mesh.triangle_count();
    // Mesh indices start at 0, while the table holds indices into the shared vertex array. For the
    // second owner of valid_table, cube vertex 0 becomes 4, after the four tetrahedron vertices.
    for (std::uint32_t index : mesh.triangles) table.triangles.push_back(index + static_cast<std::uint32_t>(part.vertex_offset));
    table.vertices.insert(table.vertices.end(), mesh.vertices.begin(), mesh.vertices.end());
    table.parts.push_back(part);
}

// Two owners: media 10 (corner tetrahedron) and 20 (unit cube shifted to x in [2, 3]).
TurbidSceneRelations valid_table() {
    TurbidSceneRelations table;
    table.relation_revision = 3;
    // The malformed cases edit by position and so rely on this order: the tetrahedron has vertices
    // 0 to 3 and triangles 0 to 3, the cube has vertices from 4 and triangles 4 to 15.
    add_owner(table, 10, test::corner_tetrahedron(), 1.0 / 6.0);
    Mesh cube = test::cube(0, 1);
    // Only every third value, the x coordinate, moves. The shift comes before add_owner so that
    // the declared box is computed from the moved vertices; the volume stays 1.
    for (std::size_t v = 0; v < cube.vertex_count(); ++v) cube.vertices[3 * v] += 2;
    add_owner(table, 20, cube, 1.0);
    // A pair names media, not owner ids, with the smaller medium first; the reversed pair (20, 10)
    // is one of the refused cases.
    table.overlaps.push_back({10, 20});
    return table;
}

// An empty message means the table must be accepted. The edits are std::function and not plain
// function pointers because two of them capture step_up.
struct Case {
    const char* what;
    std::function<void(TurbidSceneRelations&)> edit;
    std::string message;
};

TEST(TurbidSceneRelations, MalformedTables) {
    // Moves by neighbouring floats, so the bounds tolerance is probed in rounding steps whatever
    // the size of the coordinate.
    auto step_up = [](float x, int steps) {
        for (int k = 0; k < steps; ++k) x = std::nextafter(x, INFINITY);
        return x;
    };
    // Most edits break one rule, so the message shows which check answered. The contract case also
    // zeroes the relation revision, which fixes the order: the contract is checked first. The
    // alias identity cases set a shift as well, or the alias/shift structure rule would be broken
    // too. Index 4 in the crossing case is a real vertex of the table, but it belongs to the cube
    // and lies outside the tetrahedron's range 0 to 3.
    const std::vector<Case> cases = {
        {"valid", [](TurbidSceneRelations&) {}, ""},
        {"empty table", [](TurbidSceneRelations& t) { t = TurbidSceneRelations(); t.relation_revision = 9; }, ""},
        {"contract", [](TurbidSceneRelations& t) { t.contract_revision = 2; t.relation_revision = 0; },
         "incompatible Turbid scene relation contract revision"},
        {"revision 0", [](TurbidSceneRelations& t) { t.relation_revision = 0; },
         "Turbid scene relation revision must be non-zero"},
        {"ten vertex values", [](TurbidSceneRelations& t) { t.vertices.resize(10); },
         "Turbid scene part geometry shape mismatch"},
        {"triangle values", [](TurbidSceneRelations& t) { t.triangles.push_back(0); },
         "Turbid scene part geometry shape mismatch"},
        {"owner id 0", [](TurbidSceneRelations& t) { t.owners[1].owner_id = 0; },
         "Turbid scene owner stable identifier is reserved"},
        {"owner id all-ones", [](TurbidSceneRelations& t) { t.owners[0].owner_id = kNone; },
         "Turbid scene owner stable identifier is reserved"},
        {"instance 0", [](TurbidSceneRelations& t) { t.owners[0].instance_id = 0; },
         "Turbid scene owner stable identifier is reserved"},
        {"model all-ones", [](TurbidSceneRelations& t) { t.owners[0].model_id = kNone; },
         "Turbid scene owner stable identifier is reserved"},
        {"medium 0", [](TurbidSceneRelations& t) { t.owners[0].medium_id = 0; },
         "Turbid scene owner stable identifier is reserved"},
        {"domain key all-ones", [](TurbidSceneRelations& t) { t.owners[1].domain_key = kNone; },
         "Turbid scene owner stable identifier is reserved"},
        {"owner id twice", [](TurbidSceneRelations& t) { t.owners[1].owner_id = t.owners[0].owner_id; },
         "duplicate Turbid scene owner or medium identifier"},
        {"medium twice", [](TurbidSceneRelations& t) { t.owners[1].medium_id = 10; },
         "duplicate Turbid scene owner or medium identifier"},
        {"part id 0", [](TurbidSceneRelations& t) { t.parts[0].part_id = 0; },
         "invalid Turbid scene part ownership or identity"},
        {"unknown owner", [](TurbidSceneRelations& t) { t.parts[0].owner_id = 999; },
         "invalid Turbid scene part ownership or identity"},
        {"medium of another owner", [](TurbidSceneRelations& t) { t.parts[0].medium_id = 20; },
         "invalid Turbid scene part ownership or identity"},
        {"domain key", [](TurbidSceneRelations& t) { t.parts[1].domain_key = 78; },
         "invalid Turbid scene part ownership or identity"},
        {"negative backend id", [](TurbidSceneRelations& t) { t.parts[1].backend_instance_id = -1; },
         "invalid Turbid scene part ownership or identity"},
        {"part id twice", [](TurbidSceneRelations& t) { t.parts[1].part_id = t.parts[0].part_id; },
         "invalid Turbid scene part ownership or identity"},
        {"backend id twice", [](TurbidSceneRelations& t) { t.parts[1].backend_instance_id = t.parts[0].backend_instance_id; },
         "duplicate Turbid scene part backend instance identity"},
        {"alias is an owner medium",
         [](TurbidSceneRelations& t) { t.parts[0].alias_medium_id = 20; t.parts[0].shift[0] = 5; },
         "invalid or duplicate Turbid periodic alias identity"},
        {"alias is its own medium",
         [](TurbidSceneRelations& t) { t.parts[0].alias_medium_id = 10; t.parts[0].shift[0] = 5; },
         "invalid or duplicate Turbid periodic alias identity"},
        {"alias 0", [](TurbidSceneRelations& t) { t.parts[0].alias_medium_id = 0; t.parts[0].shift[0] = 5; },
         "invalid or duplicate Turbid periodic alias identity"},
        {"alias used twice", [](TurbidSceneRelations& t) {
             // Medium 40 belongs to no owner and both parts have a shift, so the second use of the
             // alias is the only thing wrong.
             for (auto& p : t.parts) { p.alias_medium_id = 40; p.shift[1] = 1; }
         }, "invalid or duplicate Turbid periodic alias identity"},
        {"alias with shift", [](TurbidSceneRelations& t) { t.parts[0].alias_medium_id = 40; t.parts[0].shift[2] = -1; },
         ""},
        {"alias without shift", [](TurbidSceneRelations& t) { t.parts[0].alias_medium_id = 40; },
         "Turbid scene part alias/shift structure is inconsistent"},
        {"shift without alias", [](TurbidSceneRelations& t) { t.parts[1].shift[0] = 1; },
         "Turbid scene part alias/shift structure is inconsistent"},
        {"shift NaN", [](TurbidSceneRelations& t) { t.parts[0].shift[1] = NAN; },
         "invalid Turbid scene part bounds or shift"},
        {"flat declared box", [](TurbidSceneRelations& t) { t.parts[0].bounds_max[2] = 0; },
         "invalid Turbid scene part bounds or shift"},
        {"volume 0", [](TurbidSceneRelations& t) { t.parts[0].volume = 0; }, "Turbid scene part volume must be positive"},
        {"volume inf", [](TurbidSceneRelations& t) { t.parts[0].volume = INFINITY; },
         "Turbid scene part volume must be positive"},
        {"3 triangles", [](TurbidSceneRelations& t) { t.parts[0].triangle_count = 3; },
         "Turbid scene part geometry range is invalid"},
        {"3 vertices", [](TurbidSceneRelations& t) { t.parts[0].vertex_count = 3; },
         "Turbid scene part geometry range is invalid"},
        {"beyond the vertices", [](TurbidSceneRelations& t) { t.parts[1].vertex_offset = 5; },
         "Turbid scene part geometry range is invalid"},
        {"wrapping triangle range", [](TurbidSceneRelations& t) { t.parts[1].triangle_offset = kNone - 2; },
         "Turbid scene part geometry range is invalid"},
        {"crossing triangle", [](TurbidSceneRelations& t) { t.triangles[0] = 4; },
         "Turbid scene part triangle crosses a geometry range"},
        {"vertex NaN", [](TurbidSceneRelations& t) { t.vertices[5] = NAN; }, "Turbid scene part vertex must be finite"},
        {"bounds one float step high",
         [=](TurbidSceneRelations& t) { t.parts[0].bounds_max[1] = step_up(t.parts[0].bounds_max[1], 1); }, ""},
        {"bounds ten float steps high",
         [=](TurbidSceneRelations& t) { t.parts[0].bounds_max[1] = step_up(t.parts[0].bounds_max[1], 10); },
         "Turbid scene part bounds do not match authoritative geometry"},
        {"degenerate face (3, 3, 7)", [](TurbidSceneRelations& t) {
             // Triangle 4 is the cube's first, and its vertices start at 4, so the face is stored
             // as (7, 7, 11). All three lie in the cube's own range; without the added 4 the range
             // check would be broken as well.
             t.triangles[3 * 4 + 0] = 4 + 3; t.triangles[3 * 4 + 1] = 4 + 3; t.triangles[3 * 4 + 2] = 4 + 7;
         }, "Turbid scene part contains a degenerate face"},
        {"one face reversed", [](TurbidSceneRelations& t) { std::swap(t.triangles[1], t.triangles[2]); },
         "Turbid scene part is not a consistently oriented closed surface"},
        {"cube missing a face", [](TurbidSceneRelations& t) { t.parts[1].triangle_count = 11; },
         "Turbid scene part is not a consistently oriented closed surface"},
        {"face on an edge used twice", [](TurbidSceneRelations& t) {
             // A 5th triangle over the tetrahedron's edge 0-1, closing nothing.
             t.triangles.insert(t.triangles.begin() + 12, {0, 1, 2});
             // The new face goes in after the tetrahedron's 12 index values. Raising this count
             // and moving the cube's offset from 4 to 5 keeps both ranges correct, so only the
             // surface of the first part is at fault.
             t.parts[0].triangle_count = 5;
             t.parts[1].triangle_offset = 5;
         }, "Turbid scene part is not a consistently oriented closed surface"},
        {"all faces reversed", [](TurbidSceneRelations& t) {
             // Swapping two corners of all four faces turns the surface inside out but keeps it
             // consistent. The signed volume changes sign while the declared 1/6 stays positive,
             // so acceptance shows that the comparison ignores the sign.
             for (std::size_t k = 0; k < 12; k += 3) std::swap(t.triangles[k + 1], t.triangles[k + 2]);
         }, ""},
        {"volume 1/6 (1 + 1e-12)", [](TurbidSceneRelations& t) { t.parts[0].volume = (1.0 / 6.0) * (1 + 1e-12); },
         "Turbid scene part volume does not match authoritative geometry"},
        {"volume one float64 step off", [](TurbidSceneRelations& t) { t.parts[0].volume = std::nextafter(1.0 / 6.0, 1.0); },
         ""},
        {"owner without part", [](TurbidSceneRelations& t) { t.owners.push_back({9, 9, 9, 90, 77}); },
         "Turbid scene owner requires an authoritative part"},
        {"overlap (20, 10)", [](TurbidSceneRelations& t) { t.overlaps[0] = {20, 10}; },
         "invalid Turbid global overlap relation"},
        {"overlap to an unknown medium", [](TurbidSceneRelations& t) { t.overlaps[0] = {10, 30}; },
         "invalid Turbid global overlap relation"},
        {"overlap with itself", [](TurbidSceneRelations& t) { t.overlaps[0] = {10, 10}; },
         "invalid Turbid global overlap relation"},
        {"overlap twice", [](TurbidSceneRelations& t) { t.overlaps.push_back({10, 20}); },
         "duplicate Turbid global overlap relation"},
    };
    for (const Case& c : cases) {
        // Each case edits a fresh table, so no edit carries over into the next case.
        TurbidSceneRelations table = valid_table();
        c.edit(table);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_turbid_scene_relations(table); }), c.message)
            << c.what;
    }
}

// A 64-bit combination of an overlap pair by which distinct pairs can collide.
std::uint64_t combine(std::uint64_t first, std::uint64_t second) {
    // Unsigned arithmetic wraps modulo 2^64, and the result depends on the order of the pair. The
    // factor 64 and the divisor 4 act as shifts by 6 and 2 bits.
    return first ^ (second + 0x9e3779b97f4a7c15ull + first * 64 + first / 4);
}

TEST(TurbidSceneRelations, DistinctOverlapPairsWithEqualCombinationsAreKept) {
    // This is 2^64 - 55, so adding it subtracts 55. With K for the constant in combine, (2, 10)
    // gives 2 ^ (K + 138) and (3, big) gives 3 ^ (K + 137). The last bytes are 0x9f ^ 2 and 0x9e ^
    // 3, both 0x9d, and the higher bytes agree. It is also 54 below the reserved all-ones value,
    // so it is a valid medium.
    const std::uint64_t big = 18446744073709551561ull;
    ASSERT_EQ(combine(2, 10), combine(3, big));  // the collision the pairs themselves avoid
    TurbidSceneRelations table;
    // Both pairs need their media to exist as owners, hence four of them. The same tetrahedron
    // serves for all, since only the identifiers matter here.
    for (std::uint64_t medium : {std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{10}, big}) {
        add_owner(table, medium, test::corner_tetrahedron(), 1.0 / 6.0);
    }
    table.overlaps = {{2, 10}, {3, big}};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_turbid_scene_relations(table); }), "");
    // A true repeat must still be refused, which shows that the acceptance above does not come
    // from a check that ignores duplicates.
    table.overlaps.push_back({3, big});
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_turbid_scene_relations(table); }),
              "duplicate Turbid global overlap relation");
}

// FNV-1a over bytes, started where the Turbid content hash starts.
std::uint64_t fnv1a(const std::vector<unsigned char>& bytes) {
    // The start differs from the standard 64-bit FNV offset basis, 0xcbf29ce484222325, so a stock
    // FNV-1a routine gives other values for the same bytes.
    std::uint64_t h = 0x14650fb0739d0383ull;
    for (unsigned char b : bytes) {
        // The byte goes in before the multiplication, which is what sets FNV-1a apart from FNV-1.
        // The product wraps modulo 2^64.
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

template <class T>
void put(std::vector<unsigned char>& out, const T& value) {
    unsigned char raw[sizeof(T)];
    // The argument's type decides how many bytes are added, so values must be passed in the type
    // the hash uses. Records are written field by field, because copying a whole struct could
    // bring in padding bytes.
    std::memcpy(raw, &value, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));  // this machine is little-endian
}

TEST(TurbidSceneRelations, ContentHashIsFnv1aOverTheRecords) {
    const std::uint32_t probe = 1;
    unsigned char first_byte;
    // On a little-endian host the low byte of 1 comes first in memory. put copies host order, so
    // on any other host the expected bytes would be wrong.
    std::memcpy(&first_byte, &probe, 1);
    ASSERT_EQ(first_byte, 1) << "the independent serialisation assumes a little-endian host";

    TurbidSceneRelations table = valid_table();
    table.parts[0].alias_medium_id = 44;
    table.parts[0].shift[0] = 0.5f;
    // The four bytes all differ, so a wrong byte order in the hash would show.
    table.parts[1].backend_instance_id = 0x01020304;
    std::vector<unsigned char> bytes;
    for (const auto& o : table.owners) {
        // The order of the fields is part of the hash: the same values written in another order
        // give a different result.
        for (std::uint64_t v : {o.owner_id, o.instance_id, o.model_id, o.medium_id, o.domain_key}) put(bytes, v);
    }
    for (const auto& p : table.parts) {
        for (std::uint64_t v : {p.part_id, p.owner_id, p.medium_id, p.alias_medium_id, p.domain_key}) put(bytes, v);
        // The backend id takes four bytes and the floats follow it directly, with no padding
        // before the 8-byte volume.
        put(bytes, p.backend_instance_id);
        for (int k = 0; k < 3; ++k) put(bytes, p.shift[k]);
        for (int k = 0; k < 3; ++k) put(bytes, p.bounds_min[k]);
        for (int k = 0; k < 3; ++k) put(bytes, p.bounds_max[k]);
        put(bytes, p.volume);
        for (std::uint64_t v : {p.vertex_offset, p.vertex_count, p.triangle_offset, p.triangle_count}) put(bytes, v);
    }
    for (const auto& pair : table.overlaps) {
        put(bytes, pair.first);
        put(bytes, pair.second);
    }
    for (float x : table.vertices) put(bytes, x);
    for (std::uint32_t i : table.triangles) put(bytes, i);
    // An owner takes 5 * 8 = 40 bytes. A part takes 5 * 8 + 4 + 9 * 4 + 8 + 4 * 8 = 120, and an
    // overlap 2 * 8 = 16. A field added to either side alone would break this sum or the hash
    // comparison below.
    ASSERT_EQ(bytes.size(), 2 * 40 + 2 * 120 + 16 + 4 * table.vertices.size() + 4 * table.triangles.size());

    const std::uint64_t hash = hash_turbid_scene_relations(table);
    EXPECT_EQ(hash, fnv1a(bytes));
    // An empty table leaves the start value untouched, so neither the array lengths nor the
    // revisions are mixed in.
    EXPECT_EQ(hash_turbid_scene_relations(TurbidSceneRelations()), 0x14650fb0739d0383ull);

    TurbidSceneRelations same = table;
    // The two revisions and the stored hash are not part of the content. Leaving out content_hash
    // lets a table carry its own hash without changing it.
    same.relation_revision = 99;
    same.contract_revision = 5;
    same.content_hash = 1234;
    EXPECT_EQ(hash_turbid_scene_relations(same), hash);
    // The smallest possible change to one coordinate must already alter the hash, since the raw
    // float bits are hashed without rounding.
    same.vertices[7] = std::nextafter(same.vertices[7], 2.0f);
    EXPECT_NE(hash_turbid_scene_relations(same), hash);
}

TEST(TurbidSceneRelations, TripleProductAndSpacings) {
    const TurbidSceneRelations table = valid_table();
    // The sum is six times the enclosed volume, and both results are compared exactly, without a
    // tolerance.
    EXPECT_EQ(turbid_triple_product_sum(table, 0, 0, 4), 1.0);  // six times 1/6, exactly
    EXPECT_EQ(turbid_triple_product_sum(table, 4, 4, 12), 6.0);  // the unit cube
    // The table's vertices are numbered 0 to 11, so 12 is just past the end.
    EXPECT_THROW(turbid_triple_product_sum(table, 12, 0, 4), std::out_of_range);
    // Seven triangles from 10 would end with triangle 16, but the table's sixteen are numbered 0
    // to 15.
    EXPECT_THROW(turbid_triple_product_sum(table, 0, 10, 7), std::out_of_range);

    EXPECT_EQ(float_spacing(1.0f), std::ldexp(1.0, -23));  // the gap above 1 is the larger
    // The nearest neighbour of zero is the smallest subnormal float, 2^-149.
    EXPECT_EQ(float_spacing(0.0f), std::ldexp(1.0, -149));
    // The next value above the maximum is infinity, so the finite gap below it has to be used:
    // 2^128 - 2^104 less 2^128 - 2^105 is 2^104.
    EXPECT_EQ(float_spacing(std::numeric_limits<float>::max()), std::ldexp(1.0, 104));
    EXPECT_EQ(double_spacing(1.0), std::ldexp(1.0, -52));
    EXPECT_TRUE(nearly_equal_float(1.0, std::nextafter(1.0f, 2.0f), 0.0));
    // With a scale of 0 only the spacing of the values themselves counts: one step is close
    // enough, four steps are not.
    EXPECT_FALSE(nearly_equal_float(1.0, 1.0f + 4 * std::ldexp(1.0f, -23), 0.0));
    // A large scale widens the tolerance to 2^-48 of it.
    EXPECT_TRUE(nearly_equal_float(0.0, 1e-10f, 1e5));
    // The tolerance is about 3.6e-10 at scale 1e5, above the difference of 1e-10, but only about
    // 3.6e-15 at scale 1.
    EXPECT_FALSE(nearly_equal_float(0.0, 1e-10f, 1.0));
}

}  // namespace
