/*
 * Gives the band limit of a scene, tests a requested band range against it, and throws with the
 * numbers in the message when the range does not fit.
 */
#include "core/capabilities/scene_band_count.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "core/capabilities/scene/scene_content.h"

namespace vorn {

std::int64_t scene_band_limit(const scene::SceneContent& content) {
    // With no offset, every request passes against the largest int64.
    if (content.spectral_params.empty()) return std::numeric_limits<std::int64_t>::max();
    return content.num_bands;
}

bool bands_within_scene(std::int64_t requested, std::int64_t scene_bands, std::int64_t band_offset) {
    // A count of zero or less passes before the offset is looked at. Otherwise, with 10 bands and
    // offset 8, 2 bands fit (10 - 8) and 3 do not.
    if (requested <= 0) return true;
    // Compared without a sum, which huge counts could overflow.
    return band_offset >= 0 && band_offset <= scene_bands && requested <= scene_bands - band_offset;
}

void check_scene_band_count(const char* name, std::int64_t requested, std::int64_t scene_bands,
                            std::int64_t band_offset) {
    if (bands_within_scene(requested, scene_bands, band_offset)) return;
    const std::string from = band_offset != 0 ? " from band_offset " + std::to_string(band_offset) : "";
    throw std::invalid_argument(std::string(name) + " (" + std::to_string(requested) + ")" + from +
                                " exceeds the scene's band count (" + std::to_string(scene_bands) + ")");
}

}  // namespace vorn
