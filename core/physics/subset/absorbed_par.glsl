// Absorbed photosynthetically active radiation of one leaf element in the
// common subset of C++ and GLSL: spectral absorbed energy (W m^-2 per band)
// turned into photon flux (umol m^-2 s^-1) over the PAR bands, split into the
// share that drives photosynthesis, the total, and sunlit and shaded parts.
// The caller walks the bands in order (add_element_apar_band), then finishes
// the element (finish_element_apar); the sums are single precision.
#ifndef VORN_SUBSET_ABSORBED_PAR_GLSL
#define VORN_SUBSET_ABSORBED_PAR_GLSL

// Energy of one mole of photons times their wavelength, h c N_A
// (J m mol^-1), as a float.
VORN_CONST float kMolarPhotonEnergyWavelength = 0.119626567f;

// PAR band limits (nm), both ends included.
VORN_CONST float kParMinWavelength = 400.0f;
VORN_CONST float kParMaxWavelength = 700.0f;

VORN_FN bool is_par_band(float wavelength_nm) {
    return wavelength_nm >= kParMinWavelength && wavelength_nm <= kParMaxWavelength;
}

// umol photons per joule at the given wavelength (nm).
VORN_FN float par_photons_per_joule(float wavelength_nm) {
    return wavelength_nm * 1e-9f / kMolarPhotonEnergyWavelength * 1e6f;
}

struct ElementApar {
    float apar;        // driving photosynthesis, element mean
    float apar_total;  // all absorbed PAR, element mean
    float apar_sunlit;
    float apar_shaded;
    float apar_total_sunlit;
    float apar_total_shaded;
};

// The running sums over an element's bands.
struct ElementAparSums {
    float apar;
    float apar_total;
    float direct_total;
    float direct_driver;
};

VORN_FN ElementAparSums zero_element_apar_sums() {
    ElementAparSums s;
    s.apar = 0.0f;
    s.apar_total = 0.0f;
    s.direct_total = 0.0f;
    s.direct_driver = 0.0f;
    return s;
}

// One band of an element: the absorbed energy of its top and bottom faces
// and the direct part (per unit sunlit area), and either the energy its
// photosynthesising pool absorbed (`use_selected`) or the share `driver` of
// the total that drives photosynthesis. Bands outside PAR add nothing.
VORN_FN void add_element_apar_band(VORN_INOUT(ElementAparSums) s, float wavelength_nm, float top, float bottom,
                                   float direct, float selected_top, float selected_bottom, float selected_direct,
                                   float driver, bool use_selected) {
    if (!is_par_band(wavelength_nm)) return;
    const float f = par_photons_per_joule(wavelength_nm);
    if (use_selected) {
        s.apar_total += (bottom + top) * f;
        s.apar += (selected_bottom + selected_top) * f;
        s.direct_total += direct * f;
        s.direct_driver += selected_direct * f;
    } else {
        s.apar_total += (top + bottom) * f;
        s.apar += (top + bottom) * f * driver;
        s.direct_total += direct * f;
        s.direct_driver += direct * f * driver;
    }
}

// The element mean carries sunlit_fraction of the direct absorption, the
// sunlit part all of it.
VORN_FN ElementApar finish_element_apar(ElementAparSums s, float sunlit_fraction) {
    ElementApar r;
    r.apar = s.apar;
    r.apar_total = s.apar_total;
    r.apar_shaded = s.apar - s.direct_driver * sunlit_fraction;
    if (r.apar_shaded < 0.0f) r.apar_shaded = 0.0f;
    r.apar_sunlit = r.apar_shaded + s.direct_driver;
    r.apar_total_shaded = s.apar_total - s.direct_total * sunlit_fraction;
    if (r.apar_total_shaded < 0.0f) r.apar_total_shaded = 0.0f;
    r.apar_total_sunlit = r.apar_total_shaded + s.direct_total;
    return r;
}

VORN_FN ElementApar zero_element_apar() { return finish_element_apar(zero_element_apar_sums(), 0.0f); }

#endif
