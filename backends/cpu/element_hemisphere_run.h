// The single-band, first-hit element irradiance run on the CPU: the shared
// element integration (core/transport/element_hemisphere.h) traced with
// Embree on the worker pool.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn::embree {

class EmbreeSceneManager;

// Inputs of one run; arrays are null when absent and, when present, already
// checked by the caller: sun and sky hold at least one value, the albedos one
// per element.
struct ElementHemisphereRequest {
    std::int32_t n_samples = 64;
    std::int32_t band_kind = 0;          // 1 longwave, 0 shortwave with the direct sun, other: without
    const float* sun_irradiance = nullptr;
    const float* sky_diffuse_radiance = nullptr;
    float sky_lw_radiance = 0.0f;
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};  // any length
    bool two_sided = true;
    const float* sw_albedos = nullptr;
    int num_threads = 0;                 // below 1: every usable CPU
    // The caller already guards the scene (it holds its change lock, as the
    // scene-coupled processes do for their whole call): no read lock is taken.
    bool scene_guarded = false;
};

struct ElementIrradiance {
    std::vector<float> top;     // one per element
    std::vector<float> bottom;  // one per element when two-sided, else empty
};

// Irradiance on every element's faces. Throws on an unbuilt scene and when a
// value comes out non-finite (the message names the element and the inputs
// that can cause it).
ElementIrradiance integrate_element_hemisphere_cpu(const EmbreeSceneManager& scene,
                                                   const ElementHemisphereRequest& request);

}  // namespace vorn::embree
