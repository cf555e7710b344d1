// The Python side of the joint thermo-physiology workflow, written once for
// the three modules: the request dict read into a
// JointThermoPhysiologyRequest (typed array readers, formulation bytes,
// scalars, validation) and the result dict built from a solve's result.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "core/binding/progress.h"
#include "core/processes/field_program.h"
#include "core/processes/joint_request.h"
#include "core/processes/joint_result.h"

namespace vorn::binding {

// Reads every key in its fixed order (a missing key is the dict's KeyError,
// a malformed array ValueError "<key> must be a contiguous one-dimensional
// array", an identifier that the conversion would change ValueError "joint
// identifiers must be exact non-negative integers", an unconvertible scalar
// the binding's cast error), then validate_joint_inputs.
JointThermoPhysiologyRequest parse_joint_request(const pybind11::dict& request);

// A new one-dimensional float32 array holding a copy of the values.
pybind11::array_t<float> joint_values_to_array(const std::vector<float>& values);

// The result dict of a solve (keys in their fixed order), with the four
// Field-program entries when the selection is present.
pybind11::dict package_joint_thermo_physiology_result(const JointThermoPhysiologyRequest& request,
                                                      const JointThermoPhysiologyResult& result,
                                                      const char* backend_word, const char* executor,
                                                      const FieldProgramSelection& selection);

// The six arrays of a thermal state, under the publication's keys.
pybind11::dict joint_thermal_publication_dict(const JointThermalPublication& publication);

extern const char* const kJointValidationFaultDoc;

// Defines `name`(scene, fault, /): the validation arm `arm` returns becomes
// the fault code plus one in a byte, so code 255 leaves the scene disarmed,
// as in every module; a code outside 0 to 255 fails the conversion. Like
// every joint and Turbid change, refused from a run's progress callback.
template <class Scene>
void def_joint_validation_fault_hook(pybind11::module_& m, const char* name, std::uint8_t& (*arm)(Scene&)) {
    m.def(
        name,
        [arm](Scene& scene, std::uint8_t fault) {
            refuse_change_during_progress(&scene);
            arm(scene) = static_cast<std::uint8_t>(fault + 1);
        },
        kJointValidationFaultDoc, pybind11::arg("scene"), pybind11::arg("fault"), pybind11::pos_only());
}

}  // namespace vorn::binding
