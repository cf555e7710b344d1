// The diffuse surface models in the common subset of C++ and GLSL; cosines
// are the z components of local directions pointing away from the surface.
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

#endif
