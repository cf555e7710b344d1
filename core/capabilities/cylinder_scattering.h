// Scattering of a finite dielectric cylinder (a trunk) in the infinite-
// cylinder approximation: modal sums of the infinite cylinder and the
// bistatic amplitudes of a cylinder of finite length.
#pragma once

#include <complex>

namespace vorn {

struct CylinderModalSums {
    std::complex<float> e;
    std::complex<float> h;
    std::complex<float> c;
};

// psi: angle between the incident direction and the plane normal to the
// axis; phi: scattering azimuth about the axis. Zero sums when the incidence
// runs along the axis.
CylinderModalSums cylinder_modal_sums(double frequency, double radius, std::complex<double> eps, double psi,
                                      double phi);

// A direction as the angles the model uses: theta = acos(z), phi = atan2(y, x).
struct DirectionAngles {
    double theta;
    double phi;
};
DirectionAngles direction_angles(const float* d);
// The axis' angles, azimuth 0 when the axis is (nearly) vertical.
DirectionAngles axis_angles(const float* axis);

struct CoPolarAmplitudes {
    std::complex<double> vv;
    std::complex<double> hh;
};

// Bistatic amplitudes for propagation directions k_i (incident) and k_s
// (scattered) about a cylinder with the given axis, radius and length.
// Zero when either direction runs along the axis (the local frames are then
// undefined and the amplitudes vanish in the limit).
CoPolarAmplitudes cylinder_scattering_amplitudes(DirectionAngles incident, DirectionAngles scattered,
                                                 DirectionAngles axis, double frequency, double radius,
                                                 double length, std::complex<double> eps);

}  // namespace vorn
