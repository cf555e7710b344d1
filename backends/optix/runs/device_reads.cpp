/*
 * Runs the scene's spectral checks in sequence, ending with the thermal wavelength count.
 */
#include "backends/optix/runs/device_reads.h"

#include <stdexcept>
#include <string>

#include "core/transport/scene_shading_view.h"

namespace vorn::optix {

void check_spectral_reads(const scene::SceneContent& content) {
    transport::checked_spectral_sources(content);
    transport::check_homogeneous_media_blocks(content);
    scene::check_thermal_band_wavelengths(content);
    const std::size_t wavelengths = content.thermal_wavelengths.size();
    // Testing the band count as positive first keeps a negative one from wrapping in the cast.
    // With 4 bands, 3 wavelengths throw; 0 or 5 pass.
    if (wavelengths > 0 && content.num_bands > 0 && wavelengths < static_cast<std::size_t>(content.num_bands)) {
        throw std::invalid_argument("thermal wavelengths hold " + std::to_string(wavelengths) + " values for " +
                                    std::to_string(content.num_bands) + " bands");
    }
}

}  // namespace vorn::optix
