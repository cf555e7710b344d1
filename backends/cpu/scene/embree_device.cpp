/*
 * Turns Embree's polled error state into exceptions and returns owning handles, so a setup that
 * fails halfway releases what it had built. create_scene needs a live device and checks it after
 * both of its Embree calls.
 */
#include "backends/cpu/scene/embree_device.h"

#include <stdexcept>
#include <string>

namespace vorn::embree {

void check_embree(RTCDevice device, const char* call) {
    const RTCError error = rtcGetDeviceError(device);
    if (error == RTC_ERROR_NONE) return;
    std::string message = std::string("Embree error in ") + call + ": " + rtcGetErrorString(error);
    if (const char* detail = rtcGetDeviceLastErrorMessage(device); detail != nullptr && detail[0] != '\0') {
        message += " (";
        message += detail;
        message += ")";
    }
    throw std::runtime_error(message);
}

DeviceHandle create_device() {
    RTCDevice device = rtcNewDevice(nullptr);
    if (device == nullptr) throw std::runtime_error("Failed to create Embree device");
    return DeviceHandle(device);
}

SceneHandle create_scene(RTCDevice device, RTCSceneFlags flags, bool set_flags) {
    // Owned before the check, so a throw from check_embree still releases the scene.
    SceneHandle scene(rtcNewScene(device));
    check_embree(device, "rtcNewScene");
    if (!scene) throw std::runtime_error("Embree error in rtcNewScene: no scene returned");
    // With set_flags false, flags is ignored.
    if (set_flags) {
        rtcSetSceneFlags(scene.get(), flags);
        check_embree(device, "rtcSetSceneFlags");
    }
    return scene;
}

}  // namespace vorn::embree
