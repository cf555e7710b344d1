// The bands a run may ask of a scene. Every band of a run reads the scene's
// spectral rows of its own index (materials, sources, media blocks), so a
// run over more bands than the scene holds would read other rows, or past
// the table; it is refused before any work. Fewer bands are a run over the
// scene's first ones. Photon runs always read the scene's sources, so their
// limit is the band count; the energy-balance and leaf runs take theirs from
// scene_band_limit.
#pragma once

#include <cstdint>

namespace vorn {

namespace scene {
struct SceneContent;
}

// The bands a run over `content` may ask for: its band count when it holds
// spectral data; any number when it holds none, since a run then reads no
// band rows of it (every optic and source comes from the run's arguments).
std::int64_t scene_band_limit(const scene::SceneContent& content);

// Whether bands band_offset .. band_offset + requested - 1 are bands of a
// scene of scene_bands bands (a run over no bands reads none).
bool bands_within_scene(std::int64_t requested, std::int64_t scene_bands, std::int64_t band_offset = 0);

// std::invalid_argument "<name> (R) exceeds the scene's band count (S)"
// (with an offset: "<name> (R) from band_offset O exceeds ...") when the
// scene lacks some of the bands; counts below 1 are the caller's to refuse.
void check_scene_band_count(const char* name, std::int64_t requested, std::int64_t scene_bands,
                            std::int64_t band_offset = 0);

}  // namespace vorn
