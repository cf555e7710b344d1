// Host side of the shading view: the views of one scene's tables, taken once
// per run. The scene must stay unchanged while the view is used.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "core/capabilities/scene/scene_content.h"
#include "core/processes/process_state_fields.h"
#include "core/processes/state_field.h"
#include "core/physics/homogeneous_medium.h"
#include "core/transport/backward_path.h"
#include "core/transport/surface_shading.h"

namespace vorn::transport {

template <typename T>
TableView<T> view_of(const std::vector<T>& v) {
    return {v.data(), static_cast<int64_t>(v.size())};
}

// StateFields and fluorescence are attached by the caller when the scene has them.
inline ShadingView make_shading_view(const scene::SceneContent& content) {
    ShadingView view;
    view.materials = view_of(content.materials.materials);
    view.property_fields = view_of(content.closures.property_fields);
    view.surface_closures = view_of(content.closures.surface_closures);
    view.thermal_closures = view_of(content.closures.thermal_closures);
    view.spectral_params = view_of(content.spectral_params);
    view.band_wavelengths = view_of(content.thermal_wavelengths);
    view.num_bands = content.num_bands;
    view.textures = view_of(content.textures.records);
    const scene::TextureTable& t = content.textures;
    view.texture_pools.texels = t.values.data();
    view.texture_pools.texel_count = static_cast<int64_t>(t.values.size());
    view.texture_pools.wavelengths = t.wavelengths.data();
    view.texture_pools.wavelength_count = static_cast<int64_t>(t.wavelengths.size());
    view.texture_pools.masks = t.validity.data();
    view.texture_pools.mask_count = static_cast<int64_t>(t.validity.size());
    view.flat_path = content.field_requirements_present && content.field_requirements.profile == 0;
    return view;
}

inline void attach_state_fields(ShadingView& view, const StateFieldRegistry& registry,
                                const ProcessBindingIndices& bindings) {
    view.has_state_fields = true;
    view.state_field_resources = view_of(registry.resources);
    view.state_field_values = view_of(registry.host_values);
    static_assert(kProcessStateFieldSlotCount == kProcessBindingSlots, "one view slot per process binding");
    for (int k = 0; k < kProcessBindingSlots; ++k) view.process_bindings[k] = bindings[static_cast<std::size_t>(k)];
}

// The sun and sky settings of `content`.
inline SunAndSkySettings sun_and_sky_settings(const scene::SceneContent& content) {
    SunAndSkySettings s;
    s.sun_direction = {content.emitter.direction[0], content.emitter.direction[1], content.emitter.direction[2]};
    s.sun_offset = content.emitter.spectral_offset;
    s.directional_sky_offset = content.sky.directional_sky_offset;
    s.hw_sky_offset = content.sky.hw_sky_offset;
    s.sky_offset = content.sky.sky_offset;
    s.parametric_sky_sun = {content.sky.sun_direction[0], content.sky.sun_direction[1], content.sky.sun_direction[2]};
    return s;
}

// A set sun or sky table that the spectral table cannot hold is refused
// (invalid_argument) before the run reads anything.
inline void refuse_tables_beyond_spectral_table(const SpectralSources& s) {
    if (s.beyond_table != nullptr) {
        throw std::invalid_argument(std::string(s.beyond_table) +
                                    " spectral offset lies beyond the spectral parameter table");
    }
}

// The sun and sky tables a backward run of `content` reads, refused as above.
inline SpectralSources checked_spectral_sources(const scene::SceneContent& content) {
    const SunAndSkySettings settings = sun_and_sky_settings(content);
    const SpectralSources s = resolve_spectral_sources(
        physics::unit_or_zero(settings.sun_direction), settings.sun_offset, settings.directional_sky_offset,
        settings.hw_sky_offset, settings.sky_offset, content.num_bands, content.spectral_params.size());
    refuse_tables_beyond_spectral_table(s);
    return s;
}

// The sun and sky of a backward run of `content` attached to `k` (its bands
// set), refused as above.
inline void attach_checked_spectral_sources(BackwardPathScene& k, const scene::SceneContent& content) {
    refuse_tables_beyond_spectral_table(attach_spectral_sources(k, sun_and_sky_settings(content),
                                                                content.spectral_params.data(),
                                                                content.spectral_params.size()));
}

// Every homogeneous medium's spectral blocks lie inside the spectral table,
// else invalid_argument before the run reads them.
inline void check_homogeneous_media_blocks(const scene::SceneContent& content) {
    const std::vector<physics::OpticalTurbidMedium>& media = content.media.media;
    for (std::size_t i = 0; i < media.size(); ++i) {
        const physics::OpticalTurbidMedium& m = media[i];
        if (m.medium_kind != physics::kMediumHomogeneous) continue;
        if (!physics::homogeneous_blocks_fit(m.homogeneous_spectral_offset, content.num_bands,
                                             static_cast<std::int64_t>(content.spectral_params.size()))) {
            throw std::invalid_argument("homogeneous medium " + std::to_string(i) +
                                        " spectral offset lies beyond the spectral parameter table");
        }
    }
}

}  // namespace vorn::transport
