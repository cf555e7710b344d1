// What a surface point of the CPU scene looks like to the transport: the
// resolved surface closure of its material in one band, its thermal closure
// and its fluorescence source. Values come either straight from the flat
// spectral table (a compiler profile of "constant") or through the material's
// Property fields (constants, spectral ranges, textures, StateFields).
// Nothing here throws: every failure is an invalid result.
#pragma once

#include <cstdint>
#include <vector>

#include "core/capabilities/scene/scene_content.h"
#include "core/physics/surface_closure.h"
#include "core/processes/process_state_fields.h"
#include "core/processes/state_field.h"

namespace vorn::embree {

// One evaluation point: a hit or a bare point, one band.
struct ShadingQuery {
    float position[3] = {0, 0, 0};
    float geometric_normal[3] = {0, 0, 1};
    float shading_normal[3] = {0, 0, 1};
    float texcoord[2] = {0, 0};
    float du_dx = 0, dv_dx = 0, du_dy = 0, dv_dy = 0;          // pixel footprint, 0 when absent
    float dpdx_x = 0, dpdx_y = 0, dpdy_x = 0, dpdy_y = 0;
    std::int32_t local_primitive = -1;
    std::int32_t global_primitive = -1;
    std::int32_t instance = -1;
    std::int32_t material = -1;
    std::int32_t band = 0;
    float wavelength = 0;  // nm, 0 when the scene has none for the band
    bool has_texcoords = false;
    bool back_face = false;
};

// Per-primitive fluorescence spectra of the scene: front block then back
// block, each bands x primitives, band-major.
struct PrimitiveFluorescence {
    const std::vector<float>* spectra = nullptr;
    std::int32_t bands = 0;
    std::int64_t primitive_count = 0;
    std::int32_t source_id = -1;  // >= 0 when a source is published
    bool authoritative = false;
};

// Non-owning view of everything resolution reads; built once per run.
struct ShadingSceneView {
    const scene::SceneContent* content = nullptr;
    bool flat_path = false;  // compiler requirements present with profile "constant"
    const StateFieldRegistry* state_fields = nullptr;  // may be null: StateField sources are then invalid
    ProcessBindingIndices process_bindings = kNoProcessBindings;
    PrimitiveFluorescence fluorescence;
};

// The view of a scene's content; StateFields and fluorescence are attached
// by the caller when the scene has them.
ShadingSceneView make_shading_view(const scene::SceneContent& content);

// Wavelength of band b from the scene's band wavelength list, 0 when absent.
float band_wavelength(const scene::SceneContent& content, std::int32_t band);

// A spectral Property field's value for the query's band (quantity must match).
bool property_field_value(const ShadingSceneView& view, std::int32_t field, const ShadingQuery& query,
                          std::int32_t quantity, float& value);
// A scalar Property field's value (temperatures).
bool scalar_field_value(const ShadingSceneView& view, std::int32_t field, const ShadingQuery& query,
                        std::int32_t quantity, float& value);

physics::ResolvedSurfaceClosure resolve_surface_closure(const ShadingSceneView& view, const scene::SceneMaterial& material,
                                                        const ShadingQuery& query);
physics::ResolvedThermalClosure resolve_thermal_closure(const ShadingSceneView& view, const scene::SceneMaterial& material,
                                                        const ShadingQuery& query);

struct FluorescenceSource {
    float front = 0, back = 0, selected = 0;
    std::int32_t source_id = -1;
    bool valid = false;
};
FluorescenceSource resolve_fluorescence_source(const ShadingSceneView& view, const ShadingQuery& query);

// Band means of the side reflectance and transmittance through the Property
// fields, whatever the profile; false when a band is invalid or both are 0.
bool band_averaged_surface_response(const ShadingSceneView& view, const scene::SceneMaterial& material,
                                    const ShadingQuery& query, float& side_reflectance, float& transmittance);

// The BSDF of a built-in Surface material for the query's band, directions
// local to `frame`; in thermal form it reflects what the surface does not
// emit. 0 for any other material or an invalid closure.
float evaluate_surface_bsdf(const ShadingSceneView& view, const scene::SceneMaterial& material,
                            const ShadingQuery& query, const physics::ShadingFrame& frame, physics::Vec3 wo,
                            physics::Vec3 wi, bool thermal);

// A new local direction at a built-in Surface, drawn with the band-0 closure
// (with band-averaged diffuse responses outside thermal mode); pdf 0 when
// nothing can be sampled.
physics::BsdfSample sample_surface_bsdf(const ShadingSceneView& view, const scene::SceneMaterial& material,
                                        const ShadingQuery& query, const physics::ShadingFrame& frame,
                                        physics::Vec3 wo, bool thermal_mode, float u1, float u2, float u3);

}  // namespace vorn::embree
