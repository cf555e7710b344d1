// What a Turbid owner of the joint solve absorbs of a domain pass: the
// leaf-area weighted mean over its samples of E_top + (s - 1) E_bottom (the
// back face as far as the leaf radiates from it), times its emissivity.
// Summed once here for the host solve and the device reduction, in sample
// order and double precision.
#pragma once

#include "core/physics/hd.h"

namespace vorn {

struct JointOwnerLongwave {
    double sum = 0.0;     // of w (E_top + back E_bottom)
    double weight = 0.0;  // of w
};

VORN_HD inline void add_joint_owner_longwave(JointOwnerLongwave& o, float weight, float top, float bottom,
                                             float back) {
    const double w = weight;
    o.sum += w * (top + back * bottom);
    o.weight += w;
}

VORN_HD inline float joint_owner_absorbed_longwave(const JointOwnerLongwave& o, float emissivity) {
    return o.weight > 0.0 ? static_cast<float>(emissivity * (o.sum / o.weight)) : 0.0f;
}

}  // namespace vorn
