// Version of the irradiance-receiver contract that the engine implements;
// the host package compares it with the version it expects.
#pragma once

namespace vorn {

constexpr int kIrradianceReceiverContract = 1;

}  // namespace vorn
