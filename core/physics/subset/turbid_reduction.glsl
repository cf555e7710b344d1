// The weighted reduction of a Turbid state in the common subset of C++ and
// GLSL: the leaf-area weighted moments of one field over one owner's
// samples, as the host aggregation sums them, so that a device reduction
// running this text gives the host's moments. Double precision, in sample
// order: the caller sums the owner's leaf area A first, then adds every
// sample with its share L = w / A (turbid_leaf_area_share) and finishes with
// the owner's sunlit fraction P = sum of L p.
#ifndef VORN_SUBSET_TURBID_REDUCTION_GLSL
#define VORN_SUBSET_TURBID_REDUCTION_GLSL

struct TurbidMomentSums {
    double mean;
    double sunlit;
    double shaded;
    double second;
};

VORN_FN TurbidMomentSums zero_turbid_moment_sums() {
    TurbidMomentSums m;
    m.mean = double(0.0);
    m.sunlit = double(0.0);
    m.shaded = double(0.0);
    m.second = double(0.0);
    return m;
}

VORN_FN double turbid_leaf_area_share(float weight, double area) { return double(weight) / area; }

// One sample of share l, sunlit probability p_sun and the field's sunlit and
// shaded values.
VORN_FN void add_turbid_moment_sample(VORN_INOUT(TurbidMomentSums) m, double l, float p_sun, float sunlit,
                                      float shaded) {
    const double p = double(p_sun);
    const double s = double(sunlit);
    const double h = double(shaded);
    VORN_PRECISE const double mean = (s * p + h * (double(1.0) - p)) * l;
    VORN_PRECISE const double lit = (p * l) * s;
    VORN_PRECISE const double shade = (l * (double(1.0) - p)) * h;
    VORN_PRECISE const double second = (s * (s * p) + h * (h * (double(1.0) - p))) * l;
    m.mean = m.mean + mean;
    m.sunlit = m.sunlit + lit;
    m.shaded = m.shaded + shade;
    m.second = m.second + second;
}

struct TurbidMoments {
    double mean;
    double sunlit_mean;
    double shaded_mean;
    double second_moment;
    double variance;
};

// With no sunlit (or no shaded) leaf area the side's sum is 0 and stands for
// its mean; the variance is never negative.
VORN_FN TurbidMoments finish_turbid_moments(TurbidMomentSums m, double p_sun) {
    TurbidMoments r;
    r.mean = m.mean;
    r.sunlit_mean = p_sun > double(0.0) ? m.sunlit / p_sun : m.sunlit;
    r.shaded_mean = p_sun < double(1.0) ? m.shaded / (double(1.0) - p_sun) : m.shaded;
    r.second_moment = m.second;
    VORN_PRECISE const double spread = m.second - m.mean * m.mean;
    r.variance = spread < double(0.0) ? double(0.0) : spread;
    return r;
}

// The weighted-reduction test's form: with S the summed weights and
// m = (w / S) v, mean += m and second += m v.
VORN_FN void add_weighted_turbid_value(VORN_INOUT(double) mean, VORN_INOUT(double) second, float value, float weight,
                                       double area) {
    const double v = double(value);
    VORN_PRECISE const double m = (double(weight) / area) * v;
    mean = mean + m;
    second = second + m * v;
}

#endif
