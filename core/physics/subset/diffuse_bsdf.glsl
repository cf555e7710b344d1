// The diffuse surface models in the common subset of C++ and GLSL, and the
// sampling of their directions; cosines are the z components of local
// directions pointing away from the surface. Sampling needs
// shading_frame.glsl.
#ifndef VORN_SUBSET_DIFFUSE_BSDF_GLSL
#define VORN_SUBSET_DIFFUSE_BSDF_GLSL

// Lambertian reflector of reflectance r.
VORN_FN float lambertian_bsdf(float r, float wo_z, float wi_z) {
    if (wo_z <= 0.0f || wi_z <= 0.0f) return 0.0f;
    return r / kPi;
}

// Diffuse transmitter: reflectance r on the front face, rb on the back face,
// transmittance t.
VORN_FN float diffuse_transmitter_bsdf(float r, float rb, float t, bool back_face, float wo_z, float wi_z) {
    if (wo_z <= 0.0f) return 0.0f;
    if (wi_z > 0.0f) return (back_face ? rb : r) / kPi;
    return t / kPi;
}

// The thermal form of an emitting surface of emissivity e, whatever its
// scattering model: it reflects what it does not emit, 1 - e, diffusely and
// on whichever face is met (the local frame is turned towards the incoming
// ray), and transmits nothing, so that emission and reflection in an
// isothermal enclosure add up to the black body (Kirchhoff's law). An
// emissivity outside [0, 1] is taken at the nearer end.
VORN_FN float thermal_reflection_bsdf(float emissivity, float wo_z, float wi_z) {
    return lambertian_bsdf(1.0f - VORN_FMIN(VORN_FMAX(emissivity, 0.0f), 1.0f), wo_z, wi_z);
}

// A direction drawn from the cosine lobe (Lambertian reflector, RPV) from two
// uniform numbers; returns its density.
VORN_FN float cosine_lobe_sample(float u1, float u2, VORN_OUT(Vec3) wi) {
    wi = cosine_hemisphere_sample(u1, u2);
    return VORN_FMAX(0.0f, wi.z) / kPi;
}

// A direction for the diffuse transmitter with reflectance rs on the side
// seen and transmittance t: reflected with probability rs / (rs + t) (u1),
// from the cosine lobe (u2, u3); returns its density.
VORN_FN float diffuse_transmitter_sample(float rs, float t, float u1, float u2, float u3, VORN_OUT(Vec3) wi) {
    wi = VORN_VEC3(0.0f, 0.0f, 1.0f);
    // Nothing scatters: any direction will do, its value is 0.
    if (rs + t < 1e-8f) return 1.0f;
    const Vec3 d = cosine_hemisphere_sample(u2, u3);
    const float pr = rs / (rs + t);
    const float cos_pdf = VORN_FMAX(0.0f, d.z) / kPi;
    if (u1 < pr) {
        wi = d;
        return cos_pdf * pr;
    }
    wi = VORN_VEC3(d.x, d.y, -d.z);
    return cos_pdf * (1.0f - pr);
}

#endif
