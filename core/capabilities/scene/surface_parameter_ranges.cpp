/*
 * Looks up the band values of the RPV and water materials in use and turns those outside their
 * ranges into one warning text. The materials in use are collected first, then each parameter
 * block is walked band by band and tested with the shared closure rules. The printed range strings
 * are for the message only; the decision rests with the rule functions. Nothing is changed in the
 * scene and nothing is thrown for a bad value.
 */
#include "core/capabilities/scene/surface_parameter_ranges.h"

#include <cstdio>
#include <set>

#include "core/physics/surface_closure.h"

namespace vorn::scene {

namespace {

// The position of an entry is the parameter number k, which also selects the band block and the
// case in the range tests. Order must therefore agree in all three places, and a range string must
// be kept in step with its rule by hand.
struct ParameterRange {
    const char* name;
    const char* range;
};

// The band blocks of each model in order, with the range rule of each (the
// rules of physics/subset/closure_rules.glsl, one parameter at a time).
constexpr ParameterRange kRpvParameters[] = {
    {"rho0", "[0, 1]"}, {"k", "[0, 2]"}, {"Theta", "(-1, 1)"}, {"rho_c", "[0, 1]"}};
constexpr ParameterRange kWaterParameters[] = {{"albedo", "[0, 1]"},
                                               {"upwind slope variance", "(0, inf)"},
                                               {"crosswind slope variance", "(0, inf)"},
                                               {"wind direction (degrees)", "[0, 360)"},
                                               {"refractive index", "(1, 2)"}};

// The rule judges four parameters together, so the other three are held at values inside their
// ranges (0, 1, 0, 0) and the answer depends on v alone.
bool rpv_parameter_in_range(int k, float v) {
    switch (k) {
        case 0: return physics::rpv_closure_rule(v, 1.0f, 0.0f, 0.0f);
        case 1: return physics::rpv_closure_rule(0.0f, v, 0.0f, 0.0f);
        case 2: return physics::rpv_closure_rule(0.0f, 1.0f, v, 0.0f);
        default: return physics::rpv_closure_rule(0.0f, 1.0f, 0.0f, v);
    }
}

bool water_parameter_in_range(int k, float v) {
    float p[5] = {0.0f, 1.0f, 1.0f, 0.0f, 1.34f};
    p[k] = v;
    return physics::water_closure_rule(p[0], p[1], p[2], p[3], p[4]);
}

// The materials the meshes and the optical media use.
std::set<std::int32_t> used_materials(const SceneContent& c) {
    // The set drops duplicates, so a material shared by many meshes is reported once, and its
    // ascending order gives the report a stable order.
    std::set<std::int32_t> used;
    for (const auto& mesh : c.geometry.meshes) used.insert(mesh.material);
    for (const auto& medium : c.media.media) used.insert(medium.material_id);
    return used;
}

}  // namespace

std::vector<SurfaceParameterOutOfRange> surface_parameters_out_of_range(const SceneContent& c) {
    std::vector<SurfaceParameterOutOfRange> out;
    if (c.thermal_mode) return out;  // thermal closures read an emissivity only
    const std::int64_t bands = c.num_bands;
    const std::int64_t length = static_cast<std::int64_t>(c.spectral_params.size());
    for (const std::int32_t index : used_materials(c)) {
        // Mesh material indices are not checked when a mesh is added, so an unknown index can
        // arrive here and is passed over.
        if (index < 0 || static_cast<std::size_t>(index) >= c.materials.materials.size()) continue;
        const SceneMaterial& m = c.materials.materials[static_cast<std::size_t>(index)];
        const std::int32_t kind = material_surface_kind(m);
        const bool rpv = kind == physics::kSurfaceModelRpv;
        if (!rpv && kind != physics::kSurfaceModelWater) continue;
        const ParameterRange* params = rpv ? kRpvParameters : kWaterParameters;
        const int count = rpv ? 4 : 5;
        for (int k = 0; k < count; ++k) {
            for (std::int64_t b = 0; b < bands; ++b) {
                // Blocks lie one after another, one value per band: with offset 10 and 3 bands,
                // Theta (k = 2) in band 1 is entry 10 + 2 * 3 + 1 = 17. The sum is formed in 64
                // bits.
                const std::int64_t at = static_cast<std::int64_t>(m.spectral_offset) + k * bands + b;
                // Tested per entry, so a block that runs past the table's end is still checked for
                // the bands it does cover.
                if (m.spectral_offset < 0 || at >= length) continue;
                const float v = c.spectral_params[static_cast<std::size_t>(at)];
                if (rpv ? rpv_parameter_in_range(k, v) : water_parameter_in_range(k, v)) continue;
                // Names and ranges are pointers to string literals, so the records stay valid
                // after the scene is gone.
                out.push_back({index, rpv ? "surface.rpv" : "surface.water", static_cast<std::int32_t>(b),
                               params[k].name, v, params[k].range});
            }
        }
    }
    return out;
}

std::string surface_parameter_warning(const SceneContent& content, const char* run) {
    const std::vector<SurfaceParameterOutOfRange> found = surface_parameters_out_of_range(content);
    if (found.empty()) return {};
    std::string text = std::string(run) + ": ";
    // At most four findings are spelled out to keep the text short; with 6 found, four are listed
    // and "(and 2 more)" follows.
    const std::size_t shown = found.size() < 4 ? found.size() : 4;
    for (std::size_t i = 0; i < shown; ++i) {
        const SurfaceParameterOutOfRange& p = found[i];
        char line[200];
        // snprintf cuts a line at 199 characters rather than overrunning the buffer. The separator
        // goes before each entry except the first.
        std::snprintf(line, sizeof line, "%smaterial %d (\"%s\") band %d: %s = %g is outside %s", i > 0 ? "; " : "",
                      p.material, p.surface, p.band, p.parameter, static_cast<double>(p.value), p.range);
        text += line;
    }
    if (found.size() > shown) text += " (and " + std::to_string(found.size() - shown) + " more)";
    text += ". A surface is black in every band where a parameter lies outside its range: it reflects nothing "
            "and absorbs all the light it receives. Set the parameter's band block in the spectral table within "
            "its range";
    return text;
}

}  // namespace vorn::scene
