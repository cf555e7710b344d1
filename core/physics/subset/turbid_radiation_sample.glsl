// What one leaf-area sample of a Turbid radiation state absorbs, in the
// common subset of C++ and GLSL: the leaf transfer's face irradiances of one
// band split into the sunlit and the shaded leaf (the direct beam reaches
// only the sunlit one), the per-face sums over the bands and the PAR photons
// among them; and an owner's leaf-area weighted means per band. The host
// stage and the device assembly run this text in the same order of
// operations, so both give the same state for the same transfer output.
#ifndef VORN_SUBSET_TURBID_RADIATION_SAMPLE_GLSL
#define VORN_SUBSET_TURBID_RADIATION_SAMPLE_GLSL

// Micromoles of photons per joule of light at `lambda_nm`: lambda 1e-9 /
// (h c N_A), h c N_A = 0.119626565638697 J m mol^-1. Neither constant is a
// float, so both are given by their words (a shader's literal would be one).
VORN_FN double turbid_micromoles_per_joule(double lambda_nm) {
    VORN_PRECISE const double q = lambda_nm * VORN_DOUBLE_WORDS(0x3e112e0bu, 0xe826d695u) /
                                  VORN_DOUBLE_WORDS(0x3fbe9fd8u, 0xbb26a800u) * double(1e6);
    return q;
}

// The transfer's sunlit probability as a fraction; a NaN stays (the state
// build refuses it).
VORN_FN float turbid_sunlit_fraction(float p) {
    float r = p;
    if (r < float(0.0)) r = float(0.0);
    if (r > float(1.0)) r = float(1.0);
    return r;
}

// A sample's sums over the bands: per face of each leaf, then its PAR
// photons, absorbed (by the owner's absorption drivers) and in total.
struct TurbidRadiationSampleSums {
    double top_sunlit;
    double bottom_sunlit;
    double top_shaded;
    double bottom_shaded;
    double apar_sunlit;
    double apar_shaded;
    double total_sunlit;
    double total_shaded;
};

VORN_FN TurbidRadiationSampleSums zero_turbid_radiation_sample_sums() {
    TurbidRadiationSampleSums s;
    s.top_sunlit = double(0.0);
    s.bottom_sunlit = double(0.0);
    s.top_shaded = double(0.0);
    s.bottom_shaded = double(0.0);
    s.apar_sunlit = double(0.0);
    s.apar_shaded = double(0.0);
    s.total_sunlit = double(0.0);
    s.total_shaded = double(0.0);
    return s;
}

// One band's six branch values: both faces, top and bottom of the sunlit
// leaf, then of the shaded one.
struct TurbidRadiationBranches {
    float sunlit_total;
    float sunlit_top;
    float sunlit_bottom;
    float shaded_total;
    float shaded_top;
    float shaded_bottom;
};

// Band of wavelength `lambda_nm` of a sample whose sunlit fraction is p:
// `top` and `bottom` what its faces absorb, `direct_top` and `direct_bottom`
// the direct beam's share of that; `driver` the owner's absorption-driver
// fraction of the band. Adds the band to `s`.
VORN_FN TurbidRadiationBranches add_turbid_radiation_band(VORN_INOUT(TurbidRadiationSampleSums) s, float p, float top,
                                                          float bottom, float direct_top, float direct_bottom,
                                                          float lambda_nm, float driver) {
    const double V = double(direct_top);
    const double S = double(direct_bottom);
    // The diffuse part of each face: what is left once a sunlit leaf's
    // direct beam is taken off (a NaN difference gives 0).
    VORN_PRECISE const double dW = double(top) - double(p) * V;
    VORN_PRECISE const double dU = double(bottom) - double(p) * S;
    const double W = dW > double(0.0) ? dW : double(0.0);
    const double U = dU > double(0.0) ? dU : double(0.0);
    VORN_PRECISE const double X = (U + S) + (W + V);
    TurbidRadiationBranches b;
    b.sunlit_total = float(X);
    b.shaded_total = float(U + W);
    b.sunlit_top = float(W + V);
    b.sunlit_bottom = float(U + S);
    b.shaded_top = float(W);
    b.shaded_bottom = float(U);
    s.top_sunlit = s.top_sunlit + (W + V);
    s.bottom_sunlit = s.bottom_sunlit + (U + S);
    s.top_shaded = s.top_shaded + W;
    s.bottom_shaded = s.bottom_shaded + U;
    const double lambda = double(lambda_nm);
    if (lambda >= double(400.0) && lambda <= double(700.0)) {
        const double q = turbid_micromoles_per_joule(lambda);
        const double f = double(driver);
        VORN_PRECISE const double fq = f * q;
        // Products and sums apart, as the host forms them.
        VORN_PRECISE const double apar_sunlit = s.apar_sunlit + fq * X;
        VORN_PRECISE const double apar_shaded = s.apar_shaded + fq * (U + W);
        VORN_PRECISE const double total_sunlit = s.total_sunlit + q * X;
        VORN_PRECISE const double total_shaded = s.total_shaded + q * (U + W);
        s.apar_sunlit = apar_sunlit;
        s.apar_shaded = apar_shaded;
        s.total_sunlit = total_sunlit;
        s.total_shaded = total_shaded;
    }
    return b;
}

// An owner's leaf-area weighted means of one band: what the sunlit and the
// shaded leaf absorb, and their mix by each sample's sunlit fraction.
struct TurbidRadiationBandMeans {
    double p_sun;
    double sunlit;
    double shaded;
    double expected;
};

VORN_FN TurbidRadiationBandMeans zero_turbid_radiation_band_means() {
    TurbidRadiationBandMeans m;
    m.p_sun = double(0.0);
    m.sunlit = double(0.0);
    m.shaded = double(0.0);
    m.expected = double(0.0);
    return m;
}

// A sample of leaf-area share u, sunlit fraction p, absorbing `sunlit` as a
// sunlit leaf and `shaded` as a shaded one in the band.
VORN_FN void add_turbid_radiation_band_sample(VORN_INOUT(TurbidRadiationBandMeans) m, double u, float p, float sunlit,
                                              float shaded) {
    VORN_PRECISE const double p_sun = m.p_sun + u * double(p);
    VORN_PRECISE const double lit_mean = m.sunlit + u * double(sunlit);
    VORN_PRECISE const double shade_mean = m.shaded + u * double(shaded);
    // The sunlit share is formed in single precision.
    VORN_PRECISE const float lit = p * sunlit;
    VORN_PRECISE const double mix = (double(1.0) - double(p)) * double(shaded) + double(lit);
    VORN_PRECISE const double expected = m.expected + u * mix;
    m.p_sun = p_sun;
    m.sunlit = lit_mean;
    m.shaded = shade_mean;
    m.expected = expected;
}

#endif
