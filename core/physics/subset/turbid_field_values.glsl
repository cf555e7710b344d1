// What one leaf-area sample adds to the bins and spectral sources of a
// Turbid field, in the common subset of C++ and GLSL: its channel values
// mixed over the sunlit and shaded sides, the source channel's second
// moment, and its thermal and fluorescence emission per band. Written once
// for the host field build and the device field assembly, in the same order
// of operations, so that a bin holding the same samples in the same order
// gets the same sums on both. Double precision throughout (a shader's
// e^x - 1 is VORN_DEXPM1 of its prelude).
#ifndef VORN_SUBSET_TURBID_FIELD_VALUES_GLSL
#define VORN_SUBSET_TURBID_FIELD_VALUES_GLSL

// Planck's law in the form the field sources state it, from h c, 2 h c^2
// and k in SI units: W m^-2 sr^-1 nm^-1 at wavelength_nm (nm) and kelvin
// (K). Exactly 0 where h c / (lambda k T) exceeds 700 (the radiance is below
// 1e-280 there), and for a non-positive wavelength or temperature. The
// constants are given by their words: no float holds them.
VORN_FN double turbid_planck_radiance(double wavelength_nm, double kelvin) {
    const double hc = VORN_DOUBLE_WORDS(0x3acebd1fu, 0x6d2faa7eu);       // 1.9864458571489286e-25 J m
    const double two_hc2 = VORN_DOUBLE_WORDS(0x3ca12a2cu, 0x4851ff61u);  // 1.1910429723971884e-16 W m^2
    const double boltzmann = VORN_DOUBLE_WORDS(0x3b30b0e6u, 0xd55e647cu);  // 1.380649e-23 J/K
    const double nano = VORN_DOUBLE_WORDS(0x3e112e0bu, 0xe826d695u);       // 1e-9
    VORN_PRECISE const double lambda = wavelength_nm * nano;
    if (!(lambda > double(0.0)) || !(kelvin > double(0.0))) return double(0.0);
    VORN_PRECISE const double x = hc / (lambda * boltzmann * kelvin);
    if (x > double(700.0)) return double(0.0);
    VORN_PRECISE const double radiance =
        two_hc2 / (VORN_DEXPM1(x) * lambda * lambda * lambda * lambda * lambda) * nano;
    return radiance;
}

// A state quantity of a leaf whose sunlit fraction is p.
VORN_FN double turbid_mixed_value(double sunlit, double shaded, double p) {
    VORN_PRECISE const double v = sunlit * p + shaded * (double(1.0) - p);
    return v;
}

// The mixed square of a quantity (its second moment over the two sides).
VORN_FN double turbid_mixed_square(double sunlit, double shaded, double p) {
    VORN_PRECISE const double v = (double(1.0) - p) * shaded * shaded + p * sunlit * sunlit;
    return v;
}

// Planck emission at the two sides' temperatures (K), mixed by p, times the
// emissivity of the band.
VORN_FN double turbid_thermal_sample_emission(double wavelength_nm, double sunlit_kelvin, double shaded_kelvin,
                                              double p, double emissivity) {
    const double lit = turbid_planck_radiance(wavelength_nm, sunlit_kelvin);
    const double shade = turbid_planck_radiance(wavelength_nm, shaded_kelvin);
    VORN_PRECISE const double v = (lit * p + shade * (double(1.0) - p)) * emissivity;
    return v;
}

struct TurbidSifFaces {
    double front;
    double back;
};

// One excitation band's part of a sample's front- and back-face
// fluorescence in one emission band: the sunlit side's (direct) and the
// shaded side's (diffuse) absorbed excitation per face, each times its
// yield share (g = p yield_sunlit, f = (1 - p) yield_shaded), through the
// band's forward and backward matrix entries. The top face's light leaves
// the front through the backward matrix and the back through the forward
// one; the bottom face's the other way round.
VORN_FN void add_turbid_sif_band(VORN_INOUT(TurbidSifFaces) faces, float direct_top, float direct_bottom,
                                 float diffuse_top, float diffuse_bottom, float forward, float backward, double g,
                                 double f) {
    VORN_PRECISE const double top = double(direct_top) * g + double(diffuse_top) * f;
    VORN_PRECISE const double bottom = double(direct_bottom) * g + double(diffuse_bottom) * f;
    VORN_PRECISE const double front = faces.front + (double(backward) * top + double(forward) * bottom);
    VORN_PRECISE const double back = faces.back + (double(forward) * top + double(backward) * bottom);
    faces.front = front;
    faces.back = back;
}

#endif
