// What a Turbid owner of the joint solve absorbs of a domain pass, in the
// common subset of C++ and GLSL: the leaf-area weighted mean over its
// samples of E_top + (s - 1) E_bottom (the back face as far as the leaf
// radiates from it), times its emissivity. Summed once here for the host
// solve and the device reductions, in sample order and double precision.
#ifndef VORN_SUBSET_JOINT_OWNER_LONGWAVE_GLSL
#define VORN_SUBSET_JOINT_OWNER_LONGWAVE_GLSL

struct JointOwnerLongwave {
    double sum VORN_DEFAULT_ZERO;     // of w (E_top + back E_bottom)
    double weight VORN_DEFAULT_ZERO;  // of w
};

VORN_FN void add_joint_owner_longwave(VORN_INOUT(JointOwnerLongwave) o, float weight, float top, float bottom,
                                      float back) {
    const double w = double(weight);
    VORN_PRECISE const float faces = top + back * bottom;
    VORN_PRECISE const double sum = o.sum + w * double(faces);
    o.sum = sum;
    o.weight = o.weight + w;
}

VORN_FN float joint_owner_absorbed_longwave(JointOwnerLongwave o, float emissivity) {
    VORN_PRECISE const double absorbed = double(emissivity) * (o.sum / o.weight);
    return o.weight > double(0.0) ? float(absorbed) : 0.0f;
}

#endif
