// The joint thermo-physiology solve's element kernels, one thread per
// element over the shared element text (physics/subset/joint_element.glsl),
// so an element takes the host solve's steps: `publish_sources` writes each
// element's current temperatures into the staged thermal arrays and its
// instance's longwave source before a re-trace; `solve_elements` takes what
// each element absorbs of the re-traced longwave, solves its sunlit and
// shaded face into the value rows and folds the pass's residuals into one
// 48-byte status, the only thing a pass reads back.
#pragma once

#include <cstdint>

#include "core/processes/joint_element.h"
#include "core/processes/joint_owner_longwave.h"
#include "core/processes/joint_request.h"
#include "core/turbid/domain.h"

namespace vorn::optix {

// The status of one solve launch. The three maxima are float32 bit
// patterns, folded by an unsigned maximum (the values are never negative,
// and a NaN's pattern is above every number's, so a NaN wins as on the
// host); all_converged is seeded 1 and cleared by any face that did not
// converge.
struct JointStatusDevice {
    std::uint32_t max_temperature_change = 0;
    std::uint32_t max_energy_residual = 0;
    std::uint32_t max_physiology_change = 0;
    std::uint32_t reserved0[7] = {0, 0, 0, 0, 0, 0, 0};
    std::uint32_t all_converged = 1;
    std::uint32_t reserved1 = 0;
};
static_assert(sizeof(JointStatusDevice) == 48, "JointStatusDevice is 48 bytes");

// The face inputs of an element: absorbed shortwave (W m^-2) and APAR
// (umol m^-2 s^-1) of its sunlit and shaded part.
struct JointFaceInputsDevice {
    float shortwave_sunlit = 0.0f, shortwave_shaded = 0.0f;
    float apar_sunlit = 0.0f, apar_shaded = 0.0f;
};

// Value rows of the solve (26 rows of n_elements float32, row r of element
// i at r x n + i), in the scene's resident layout.
enum JointValueRow : std::uint32_t {
    kJointRowTemperature = 0,
    kJointRowAn = 1,
    kJointRowGs = 2,
    kJointRowAbsorbedLongwave = 3,
    kJointRowNetRadiation = 4,
    kJointRowSensibleHeat = 5,
    kJointRowLatentHeat = 6,
    kJointRowSunlitFraction = 7,
    kJointRowTemperatureSunlit = 8,
    kJointRowTemperatureShaded = 9,
    kJointRowAnSunlit = 10,
    kJointRowAnShaded = 11,
    kJointRowGsSunlit = 12,
    kJointRowGsShaded = 13,
    kJointRowNetRadiationSunlit = 14,
    kJointRowNetRadiationShaded = 15,
    kJointRowSensibleHeatSunlit = 16,
    kJointRowSensibleHeatShaded = 17,
    kJointRowLatentHeatSunlit = 18,
    kJointRowLatentHeatShaded = 19,
    kJointRowPhiF = 20,
    kJointRowPhiFSunlit = 21,
    kJointRowPhiFShaded = 22,
    kJointRowAbsorbedShortwave = 23,
    kJointRowEmittedLongwave = 24,
    kJointRowFormulation = 25,
};

// What both kernels read, bound once per solve. Device arrays hold one
// entry per element unless said otherwise. The writer tables decide on the
// host which element publishes a primitive or an instance that several
// name (the one a host loop over the elements would leave: the later mesh
// element, then the first terrain element over its primitives; the later
// Turbid element), so no two threads write one entry.
struct JointDeviceView {
    const JointElement* elements = nullptr;
    const JointElementParameters* parameters = nullptr;
    const JointFaceInputsDevice* faces = nullptr;
    const std::int32_t* transport_instance_ids = nullptr;
    const std::uint32_t* terrain_primitive_indices = nullptr;  // terrain_count entries
    const float* primitive_areas = nullptr;                    // n_primitives entries
    const std::int32_t* primitive_writers = nullptr;           // n_primitives entries, -1 none
    const std::int32_t* instance_writers = nullptr;            // n_instances entries, -1 none
    float* values = nullptr;                                   // the value rows
    float* instance_radiance = nullptr;                        // n_instances entries, W m^-2 sr^-1
    std::uint32_t n_elements = 0, terrain_count = 0, n_primitives = 0, n_instances = 0;
    std::uint32_t owner_count = 0;  // of the Turbid domain, 0 without one
    JointMicroclimate air{};
};

// The staged thermal arrays a publish writes (the primitive emissivities
// are staged once and never change within a solve).
struct JointStagedThermal {
    float* primitive_temperature = nullptr;
    float* instance_sunlit_temperature = nullptr;
    float* instance_shaded_temperature = nullptr;
    float* instance_sunlit_fraction = nullptr;
    float* instance_emissivity = nullptr;
};

// The re-traced longwave a solve reads: both faces of every primitive, and
// of every sample of the Turbid domain with its samples and owner offsets
// (null without a domain).
struct JointTracedLongwave {
    const float* primitive_top = nullptr;
    const float* primitive_bottom = nullptr;
    const float* turbid_top = nullptr;
    const float* turbid_bottom = nullptr;
    const TurbidLeafAreaSample* samples = nullptr;
    const std::uint64_t* owner_offsets = nullptr;
};

// Device steps fail as "CUDA: <step> - <error>" (steps "joint source
// publish", "joint status clear", "joint solve"); Ctrl-C ends a launch.
void launch_joint_publish_sources(const JointDeviceView& view, const JointStagedThermal& staged);
// `advance`: a damped step of every dynamic element; else an evaluation in
// place. Clears and seeds `status` first ("joint status clear").
void launch_joint_solve_elements(const JointDeviceView& view, const JointTracedLongwave& traced,
                                 JointStatusDevice* status, bool advance);

}  // namespace vorn::optix
