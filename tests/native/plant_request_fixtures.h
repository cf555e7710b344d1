// Request fixtures of the element-level plant processes: each owns the arrays
// its request points into.
#pragma once

#include <cstdint>
#include <vector>

#include "core/processes/plant_requests.h"
#include "core/processes/scene_process_requests.h"

namespace vorn::test {

// Pairs requests with the vectors that back them: view stores a vector's data pointer and length
// without copying the elements, and a fixture constructor fills its vectors before it points the
// request r at them. That order matters, because growing a vector after its view is taken can move
// the elements and leave r with a stale pointer. Overwriting elements in place is fine and is how
// tests turn a valid request into a bad one, since r sees the new value at once. A fixture
// therefore has to outlive the use of its r.
template <class T>
RequestArray<T> view(const std::vector<T>& v) {
    return {v.data(), v.size()};
}

// Owns the arrays of a physiology request over n elements and b bands.
struct PhysiologyFixture {
    // One value per element, except apar, which holds n * b. Some names are shorter than the
    // request's: vcmax feeds vcmax25 and qy feeds quantum_yield.
    std::vector<float> apar, temperature, co2, rh, vpd, pressure, wind, vcmax, jmax, rd, slope, intercept, qy;
    std::vector<float> sw, lw, air, vp, emissivity, sidedness, width, sides;
    PhysiologyRequest r;

    PhysiologyFixture(const PhysiologyFixture&) = delete;  // the request points into this object
    PhysiologyFixture(int n, int b) {
        // Spreads APAR over whole numbers from 0 to 499 so that neighbouring entries differ: entry
        // 13 gets 481 and entry 14 gets 518 % 500 = 18.
        for (int i = 0; i < n * b; ++i) apar.push_back(static_cast<float>((i * 37) % 500));
        for (int i = 0; i < n; ++i) {
            // The three cycles have lengths 25, 7 and 10, so a combination of inputs recurs only
            // after 350 elements. They span 285 to 309, 350 to 470 and 0.3 to 0.75.
            temperature.push_back(285.0f + static_cast<float>(i % 25));
            co2.push_back(350.0f + static_cast<float>(i % 7) * 20.0f);
            rh.push_back(0.3f + 0.05f * static_cast<float>(i % 10));
        }
        vpd.assign(n, 1000.0f);
        pressure.assign(n, 101325.0f);
        wind.assign(n, 1.5f);
        vcmax.assign(n, 55.0f);
        jmax.assign(n, 100.0f);
        rd.assign(n, 1.0f);
        slope.assign(n, 9.0f);
        intercept.assign(n, 0.02f);
        qy.assign(n, 0.01f);
        // These eight arrays are filled in the constructor but stay unattached until
        // energy_balance() is called.
        sw.assign(n, 350.0f);
        lw.assign(n, 600.0f);
        air.assign(n, 296.0f);
        vp.assign(n, 1400.0f);
        emissivity.assign(n, 0.97f);
        sidedness.assign(n, 2.0f);
        width.assign(n, 0.04f);
        sides.assign(n, 1.0f);
        // The vectors have their final size from here on, which the views below depend on.
        r.n_elements = n;
        r.n_bands = b;
        r.apar = view(apar);
        r.temperature = view(temperature);
        r.co2 = view(co2);
        r.relative_humidity = view(rh);
        r.vpd = view(vpd);
        r.pressure = view(pressure);
        r.wind = view(wind);
        r.vcmax25 = view(vcmax);
        r.jmax25 = view(jmax);
        r.rd25 = view(rd);
        r.ball_berry_slope = view(slope);
        r.ball_berry_intercept = view(intercept);
        r.quantum_yield = view(qy);
        r.max_iterations = 100;
        r.tolerance = 1e-4f;
    }

    // Attaches the eight arrays the constructor prepared and switches the dynamic balance on. It
    // replaces those views wholesale, so a test that wants one of them null has to call this first
    // and edit afterwards.
    void energy_balance() {
        r.dynamic_energy_balance = 1;
        r.absorbed_shortwave = view(sw);
        r.absorbed_longwave = view(lw);
        r.air_temperature = view(air);
        r.vapor_pressure = view(vp);
        r.emissivity = view(emissivity);
        r.sidedness = view(sidedness);
        r.leaf_width = view(width);
        r.stomata_sides = view(sides);
    }
};

// Two materials (capacity and Scope) over n elements of three bands.
struct PhotosynthesisFixture {
    // The three wavelengths fix the band count, which is why the constructor takes only n.
    std::vector<float> top, bottom, direct, wavelengths{450.0f, 550.0f, 650.0f}, sunlit, t_sun, t_shade;
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> active{1, 1}, fluorescent{1, 0}, formulation{1, 0};
    // Six fractions, two materials times three bands; a change to either count has to resize this
    // array too.
    std::vector<float> driver{0.9f, 0.85f, 0.8f, 1.0f, 1.0f, 1.0f};
    // The second material has jmax 0, so a check that demanded a positive jmax of both materials
    // would refuse this request.
    std::vector<float> vcmax{60.0f, 50.0f}, jmax{110.0f, 0.0f}, rd{1.2f, 1.0f}, slope{9.0f, 8.0f},
        intercept{0.02f, 0.01f}, qy{0.01f, 0.01f};
    PhotosynthesisProcessRequest r;

    PhotosynthesisFixture(const PhotosynthesisFixture&) = delete;
    explicit PhotosynthesisFixture(int n) {
        for (int i = 0; i < n * 3; ++i) {
            // The top values run from 5 to 94 and never reach zero, while bottom (0 to 10) and
            // direct (0 to 35 in steps of 5) do.
            top.push_back(static_cast<float>(5 + (i * 13) % 90));
            bottom.push_back(static_cast<float>((i * 7) % 11));
            direct.push_back(static_cast<float>((i * 5) % 40));
        }
        for (int i = 0; i < n; ++i) {
            // Includes both extremes, 0 at i = 0 and 1 at i = 10, so it takes at least 11 elements
            // to get a fully sunlit one.
            sunlit.push_back(static_cast<float>(i % 11) / 10.0f);
            // Every fifth element gets -1 instead of a material index: five elements get 0, 1, 0,
            // 1, -1.
            ids.push_back(i % 5 == 4 ? -1 : i % 2);
            // The cycles of 15 and 9 drift apart, so neither temperature is always the higher: 290
            // against 288 at i = 0, but 290 against 294 at i = 15.
            t_sun.push_back(290.0f + static_cast<float>(i % 15));
            t_shade.push_back(288.0f + static_cast<float>(i % 9));
        }
        r.n_elements = n;
        r.n_bands = 3;
        r.n_materials = 2;
        r.spectra.absorbed_top = view(top);
        r.spectra.absorbed_bottom = view(bottom);
        r.spectra.absorbed_direct = view(direct);
        r.spectra.wavelengths = view(wavelengths);
        r.spectra.sunlit_fraction = view(sunlit);
        r.spectra.material_ids = view(ids);
        r.spectra.material_active = view(active);
        r.material_fluorescent = view(fluorescent);
        r.formulation = view(formulation);
        r.spectra.absorption_driver_fraction = view(driver);
        r.element_temperature = view(t_sun);
        r.element_temperature_shaded = view(t_shade);
        r.vcmax25 = view(vcmax);
        r.jmax25 = view(jmax);
        r.rd25 = view(rd);
        r.ball_berry_slope = view(slope);
        r.ball_berry_intercept = view(intercept);
        r.quantum_yield = view(qy);
        // The environment is one set of scalars for all elements, where PhysiologyFixture gives an
        // array for each quantity.
        r.co2 = 400.0f;
        r.relative_humidity = 0.6f;
        r.pressure = 101325.0f;
        r.oxygen = 209.0f;
        r.vapor_pressure = 1500.0f;
        r.max_iterations = 100;
        r.tolerance = 1e-4f;
    }
};

// A valid conditional dynamic photosynthesis request over n equal elements.
struct DynamicPhotosynthesisFixture {
    std::vector<std::uint8_t> active, fluorescent;
    std::vector<float> apar, sw, t0, emissivity, sidedness, width, sides, vcmax, jmax, rd, slope, intercept, qy,
        sunlit, apar_sun, apar_shade, sw_sun, sw_shade;
    DynamicPhotosynthesisRequest r;

    DynamicPhotosynthesisFixture(const DynamicPhotosynthesisFixture&) = delete;
    explicit DynamicPhotosynthesisFixture(int n = 3) {
        const auto f = [n](float v) { return std::vector<float>(static_cast<std::size_t>(n), v); };
        active.assign(n, 1);
        fluorescent.assign(n, 0);
        // The unsplit values agree with the split ones at the default sunlit fraction: 0.5 * 500 +
        // 0.5 * 100 = 300 for APAR and 0.5 * 600 + 0.5 * 200 = 400 for shortwave. A test that
        // overwrites sunlit gives up that match.
        apar = f(300), sw = f(400), t0 = f(295), emissivity = f(0.97f), sidedness = f(2), width = f(0.05f),
        sides = f(1), vcmax = f(60), jmax = f(110), rd = f(1), slope = f(9), intercept = f(0.02f), qy = f(0.01f),
        sunlit = f(0.5f), apar_sun = f(500), apar_shade = f(100), sw_sun = f(600), sw_shade = f(200);
        r.n_elements = n;
        r.active = view(active);
        r.fluorescent = view(fluorescent);
        r.apar = view(apar);
        r.absorbed_shortwave = view(sw);
        r.initial_temperature = view(t0);
        r.emissivity = view(emissivity);
        r.sidedness = view(sidedness);
        r.leaf_width = view(width);
        r.stomata_sides = view(sides);
        r.vcmax25 = view(vcmax);
        r.jmax25 = view(jmax);
        r.rd25 = view(rd);
        r.ball_berry_slope = view(slope);
        r.ball_berry_intercept = view(intercept);
        r.quantum_yield = view(qy);
        r.conditional = 1;
        r.sunlit_fraction = view(sunlit);
        r.apar_sunlit = view(apar_sun);
        r.apar_shaded = view(apar_shade);
        r.shortwave_sunlit = view(sw_sun);
        r.shortwave_shaded = view(sw_shade);
        r.co2 = 400;
        r.relative_humidity = 0.6f;
        r.air_temperature = 296;
        r.vapor_pressure = 1500;
        r.pressure = 101325;
        r.wind = 1;
        r.sky_lw_radiance = 110;
        r.n_samples = 16;
        r.max_iterations = 20;
        r.convergence_tolerance = 0.01f;
        r.damping = 0.5f;
        r.physiology_max_iterations = 50;
        r.physiology_tolerance = 1e-4f;
    }
};

// A valid energy-balance request with precomputed shortwave over n equal elements.
struct EnergyBalanceFixture {
    std::vector<std::uint8_t> active;
    std::vector<float> t0, emissivity, sidedness, sensible, latent, ground, albedo, top, bottom;
    EnergyBalanceProcessRequest r;

    EnergyBalanceFixture(const EnergyBalanceFixture&) = delete;
    explicit EnergyBalanceFixture(int n = 3) {
        const auto f = [n](float v) { return std::vector<float>(static_cast<std::size_t>(n), v); };
        active.assign(n, 1);
        t0 = f(295), emissivity = f(0.97f), sidedness = f(2), sensible = f(20), latent = f(0.05f), ground = f(-5),
        albedo = f(0.2f), top = f(300), bottom = f(50);
        r.n_elements = n;
        r.active = view(active);
        r.initial_temperature = view(t0);
        r.emissivity = view(emissivity);
        r.sidedness = view(sidedness);
        r.sensible_derivative = view(sensible);
        r.latent_coefficient = view(latent);
        r.ground_heat = view(ground);
        r.sw_albedo = view(albedo);
        // With the flag on, shortwave comes from the two arrays below. The albedo and the sun and
        // sky values are set all the same, so a test can clear the flag and have shortwave traced
        // without further edits.
        r.precomputed_shortwave = 1;
        r.absorbed_shortwave_top = view(top);
        r.absorbed_shortwave_bottom = view(bottom);
        r.air_temperature = 296;
        r.vapor_pressure = 1500;
        r.sky_lw_radiance = 110;
        r.sw_direct = 800;
        r.sw_diffuse_radiance = 30;
        r.sun_dir_x = 0;
        r.sun_dir_y = 0;
        r.sun_dir_z = 5;  // need not be normalised
        r.n_samples = 16;
        r.max_iterations = 20;
        r.convergence_tolerance = 0.01f;
        // A damping of 1 takes the full step to the solved temperature; 0.5 would go from 290 only
        // to 295 when the solution is 300.
        r.damping = 1;
        r.newton_max_iterations = 30;
        r.newton_tolerance = 1e-4f;
    }
};

}  // namespace vorn::test
