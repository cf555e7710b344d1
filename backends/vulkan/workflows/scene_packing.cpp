/*
 * Flattens scene content into the arrays and fixed-layout records of the Vulkan workflows. Meshes,
 * materials, instances, media and surface closures are packed by separate functions that keep no
 * state between calls and link their tables by position, so element order must survive the
 * packing. Mesh triangles and world primitives both take their order from the MeshDeviceObjects,
 * so the two tables agree only when built from the same objects. Normal padding edits tables that
 * the mesh packing has already filled, and the shading tables build on the surface field tables.
 */
#include "backends/vulkan/workflows/scene_packing.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/processes/state_field.h"
#include "core/transport/scene_shading_view.h"

namespace vorn::vulkan {

// Appends the meshes one after another and gives each a four-word record: first position, first
// normal, first triangle, material. After a first mesh of 8 vertices, 8 normals and 12 triangles,
// the second record starts 8, 8, 12. Vertex indices stay local to their mesh, so a reader must add
// the first position.
MeshTables pack_mesh_tables(const scene::SceneGeometry& geometry, const std::vector<MeshDeviceObjects>& objects) {
    MeshTables t;
    for (std::size_t m = 0; m < geometry.meshes.size(); ++m) {
        const scene::SceneMesh& mesh = geometry.meshes[m];
        // The starts are read before this mesh appends anything. Elements are four values wide,
        // hence the division by 4.
        t.mesh_records.push_back(static_cast<std::int32_t>(t.positions.size() / 4));
        t.mesh_records.push_back(static_cast<std::int32_t>(t.normals.size() / 4));
        t.mesh_records.push_back(static_cast<std::int32_t>(t.triangles.size() / 4));
        t.mesh_records.push_back(mesh.material);
        for (const physics::Vec3& v : mesh.vertices) t.positions.insert(t.positions.end(), {v.x, v.y, v.z, 1.0f});
        // A mesh without normals adds nothing here, so normal starts can fall behind position
        // starts.
        for (const physics::Vec3& n : mesh.normals) t.normals.insert(t.normals.end(), {n.x, n.y, n.z, 0.0f});
        // Texture coordinates run beside the positions; the third word marks a mesh that has them.
        const bool has_texcoords = mesh.texcoords.size() == mesh.vertices.size();
        for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
            if (has_texcoords) {
                t.texcoords.insert(t.texcoords.end(), {mesh.texcoords[v].u, mesh.texcoords[v].v, 1.0f, 0.0f});
            } else {
                // Zeros still fill a place per vertex; without them, the position start would no
                // longer find the texture coordinates of later meshes.
                t.texcoords.insert(t.texcoords.end(), {0.0f, 0.0f, 0.0f, 0.0f});
            }
        }
        for (std::size_t k = 0; k < mesh.triangles.size(); ++k) {
            // k counts in the order of the device objects and own is the triangle's number in the
            // scene mesh. Keeping own as the fourth word lets a hit be traced back to the scene's
            // numbering.
            const std::int32_t own = mesh_triangle(objects, m, static_cast<std::int32_t>(k));
            const scene::TriangleIndices& tri = mesh.triangles[static_cast<std::size_t>(own)];
            t.triangles.insert(t.triangles.end(),
                               {static_cast<std::uint32_t>(tri.v0), static_cast<std::uint32_t>(tri.v1),
                                static_cast<std::uint32_t>(tri.v2), static_cast<std::uint32_t>(own)});
        }
    }
    return t;
}

// Rebuilds the normals with one entry per vertex and rewrites word 1 of each mesh record to match.
// The records must already exist for the same geometry. With 4 vertices lacking normals in mesh 0
// and 3 complete ones in mesh 1, the second start moves from 0 to 4.
void pad_missing_normals(const scene::SceneGeometry& geometry, MeshTables& tables) {
    std::vector<float> normals;
    for (std::size_t m = 0; m < geometry.meshes.size(); ++m) {
        const scene::SceneMesh& sm = geometry.meshes[m];
        tables.mesh_records[4 * m + 1] = static_cast<std::int32_t>(normals.size() / 4);
        // A partial list counts as missing: the whole mesh then gets zero normals with a fourth
        // component of 1 as the mark.
        const bool has = sm.normals.size() == sm.vertices.size();
        for (std::size_t v = 0; v < sm.vertices.size(); ++v) {
            const physics::Vec3 n = has ? sm.normals[v] : physics::Vec3{0.0f, 0.0f, 0.0f};
            normals.insert(normals.end(), {n.x, n.y, n.z, has ? 0.0f : 1.0f});
        }
    }
    tables.normals = std::move(normals);
}

// Maps a primitive's place in the structures to its world number. offsets holds running primitive
// totals, with one more entry than there are instances. With offsets {0, 2, 5}, if place 0 of the
// second instance holds its mesh's triangle 2, entry 2 becomes 2 + 2 = 4.
std::vector<std::int32_t> structure_world_primitives(const scene::SceneGeometry& geometry,
                                                     const std::vector<MeshDeviceObjects>& objects,
                                                     const std::vector<std::int32_t>& offsets, std::size_t expected,
                                                     const char* what) {
    std::vector<std::int32_t> world_of(offsets.empty() ? 0 : static_cast<std::size_t>(offsets.back()), 0);
    // Empty offsets pass only when no primitives are expected.
    if (world_of.size() != expected)
        throw std::runtime_error(std::string("Vulkan ") + what + ": the structures hold " +
                                 std::to_string(world_of.size()) + " primitives, the world table " +
                                 std::to_string(expected));
    for (std::size_t i = 0; i < geometry.instances.size() && i + 1 < offsets.size(); ++i) {
        const auto mesh = static_cast<std::size_t>(geometry.instances[i].mesh);
        const std::int32_t count = offsets[i + 1] - offsets[i];
        for (std::int32_t k = 0; k < count; ++k)
            world_of[static_cast<std::size_t>(offsets[i] + k)] = offsets[i] + mesh_triangle(objects, mesh, k);
    }
    return world_of;
}

// Each axis falls back on its own: repetition sizes 50 and 0 with an orthographic view of 20 by 30
// give 50 by 30.
PhotonGridExtent optical_scene_extent(const scene::SceneContent& c) {
    return {c.repetition.scene_x_size > 0.0f ? c.repetition.scene_x_size : c.sensor.ortho_width,
            c.repetition.scene_y_size > 0.0f ? c.repetition.scene_y_size : c.sensor.ortho_height};
}

// Output order equals input order, so material indices held elsewhere remain valid.
std::vector<MaterialDeviceRecord> pack_material_records(const std::vector<scene::SceneMaterial>& materials) {
    std::vector<MaterialDeviceRecord> records;
    records.reserve(materials.size());
    for (const scene::SceneMaterial& m : materials) {
        MaterialDeviceRecord r{};
        r.kind = m.type;
        r.spectral_offset = m.spectral_offset;
        // The surface_model value travels in the spectrum_count slot.
        r.spectrum_count = m.surface_model;
        r.closure_index = m.closure_index;
        std::copy(std::begin(m.scalar_params), std::end(m.scalar_params), r.scalar_params);
        r.surface_id = m.surface_id;
        records.push_back(r);
    }
    return records;
}

// Stores the inverse of each instance transform, as three rows of four floats, beside the mesh
// index.
std::vector<InstanceDeviceRecord> pack_instance_records(const std::vector<scene::SceneInstance>& instances) {
    std::vector<InstanceDeviceRecord> records;
    records.reserve(instances.size());
    for (const scene::SceneInstance& inst : instances) {
        const std::array<float, 12> inv = invert_instance_transform(inst.transform);
        InstanceDeviceRecord r{};
        std::memcpy(r.rows, inv.data(), sizeof r.rows);
        r.mesh[0] = inst.mesh;
        records.push_back(r);
    }
    return records;
}

// Empty tables get one placeholder, since a Vulkan buffer cannot have size zero. The values of -1
// keep the placeholder from naming a real spectrum or medium.
MediaTables pack_media_tables(const scene::SceneContent& c) {
    MediaTables t{c.media.media, c.media.material_medium_ids};
    physics::OpticalTurbidMedium none{};
    none.homogeneous_spectral_offset = -1;
    one_record_if_empty(t.media, none);
    one_record_if_empty(t.material_medium, -1);
    return t;
}

SurfaceFieldTables pack_surface_field_tables(const scene::SceneContent& c) {
    SurfaceFieldTables t;
    pack_material_spectral_table(c.closures.property_fields, c.closures.surface_closures, t.property_fields,
                                 t.surface_closures);
    pack_texture_records(c.textures, t.textures);
    // Runs after the texture packing, which must have produced at least one record per scene
    // texture; the flag tells whether a texture has validity data.
    for (std::size_t k = 0; k < c.textures.records.size(); ++k)
        t.textures[k].reserved0 = c.textures.records[k].validity_offset >= 0 ? 1u : 0u;
    t.texture_values = build_texture_value_buffer(c.textures);
    return t;
}

// The field set behind state must not be null, as it is dereferenced to reach the registry.
SurfaceShadingTables pack_surface_shading_tables(const scene::SceneContent& c, const PrimitiveProcessState& state,
                                                 std::int32_t bands, std::int32_t primitives) {
    SurfaceShadingTables t;
    const transport::ShadingView view = transport::make_shading_view(c);
    t.spectral = c.spectral_params;
    // Band wavelengths follow the spectral parameters: with 300 parameters, band 2 sits at index
    // 302.
    for (std::int32_t b = 0; b < bands; ++b) t.spectral.push_back(transport::band_wavelength(view, b));
    SurfaceFieldTables fields = pack_surface_field_tables(c);
    t.property_fields = std::move(fields.property_fields);
    t.surface_closures = std::move(fields.surface_closures);
    t.textures = std::move(fields.textures);
    t.texture_values = std::move(fields.texture_values);
    pack_thermal_closures(c.closures.thermal_closures, t.thermal_closures);
    const StateFieldRegistry& registry = get_process_state_field_registry(*state.fields().set);
    pack_state_field_resources(registry.resources, t.state_field_resources);

    std::vector<std::int32_t>& words = t.words;
    // Zeroing comes first so that words without an assignment below read as 0. The process binding
    // slots then fill the front of the table.
    words.assign(kShadingTableWords, 0);
    const ProcessBindingIndices& slots = state.fields().binding_indices;
    for (std::size_t k = 0; k < slots.size(); ++k) words[k] = slots[k];
    // Counts saturate at INT32_MAX instead of wrapping to a negative number.
    const auto count32 = [](std::size_t n) { return static_cast<std::int32_t>(std::min<std::size_t>(n, INT32_MAX)); };
    words[kWordPropertyFields] = count32(c.closures.property_fields.size());
    words[kWordSurfaceClosures] = count32(c.closures.surface_closures.size());
    words[kWordThermalClosures] = count32(c.closures.thermal_closures.size());
    words[kWordTextures] = count32(c.textures.records.size());
    words[kWordTextureValues] = count32(t.texture_values.size());
    words[kWordTextureWavelengths] = count32(c.textures.wavelengths.size());
    words[kWordStateFieldResources] = count32(registry.resources.size());
    // Only the number of StateField values is recorded here; the values themselves are not copied
    // into these tables.
    words[kWordStateFieldValues] = count32(registry.host_values.size());
    words[kWordHasStateFields] = 1;
    words[kWordFlatPath] = view.flat_path ? 1 : 0;
    words[kWordSifBands] = state.sif_band_count();
    words[kWordSifPrimitives] = primitives;
    words[kWordSifSourceId] = state.fluorescence_matrix_set_id();
    words[kWordSifAuthoritative] = state.sif_spectra_given_directly() ? 1 : 0;
    words[kWordSifValues] = count32(state.primitive_sif_spectra().size());
    words[kWordMaterials] = count32(c.materials.materials.size());
    words[kWordFootprints] = c.field_requirements_present && c.field_requirements.requires_footprint ? 1 : 0;
    return t;
}

// True only if the material is a medium boundary whose medium exists and is homogeneous. Indices
// out of range at either step give false.
bool homogeneous_medium_boundary(const scene::SceneContent& c, std::int32_t material) {
    if (material < 0 || static_cast<std::size_t>(material) >= c.materials.materials.size()) return false;
    if (c.materials.materials[static_cast<std::size_t>(material)].type != kMaterialMediumBoundary) return false;
    const std::size_t k = static_cast<std::size_t>(material);
    // The id list may be shorter than the material list; a material past its end has no medium.
    const std::int32_t medium = k < c.media.material_medium_ids.size() ? c.media.material_medium_ids[k] : -1;
    return medium >= 0 && static_cast<std::size_t>(medium) < c.media.media.size() &&
           c.media.media[static_cast<std::size_t>(medium)].medium_kind == scene::kMediumHomogeneous;
}

}  // namespace vorn::vulkan
