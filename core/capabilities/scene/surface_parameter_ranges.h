// The RPV and water parameters of a scene's materials that lie outside their
// ranges. Such a closure is invalid: the surface is black in every run (it
// reflects nothing and keeps all the light it receives); a run names them in
// one warning so that the black surface does not pass unnoticed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/capabilities/scene/scene_content.h"

namespace vorn::scene {

// One parameter outside its range: the material, the band (of the scene's
// bands), the parameter's name, its value and the range it must lie in.
struct SurfaceParameterOutOfRange {
    std::int32_t material = -1;
    const char* surface = "";    // "surface.rpv" or "surface.water"
    std::int32_t band = 0;
    const char* parameter = "";  // "rho0", "k", ...
    float value = 0.0f;
    const char* range = "";      // "[0, 1]", "(-1, 1)", ...
};

// The parameters outside their ranges in the band blocks of the RPV and water
// materials that meshes or optical media use, by material, parameter and
// band. Values given per point (textures, StateFields) are not read; blocks
// beyond the spectral table are left to the run's own check.
std::vector<SurfaceParameterOutOfRange> surface_parameters_out_of_range(const SceneContent& content);

// The text of the warning of `run` (the call's Python name) for the scene,
// or "" when every parameter lies in its range.
std::string surface_parameter_warning(const SceneContent& content, const char* run);

}  // namespace vorn::scene
