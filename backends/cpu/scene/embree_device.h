// Owned Embree handles and the one error check every Embree call goes through.
#pragma once

#include <embree4/rtcore.h>

#include <utility>

namespace vorn::embree {

// Throws std::runtime_error "Embree error in <call>: <error text>" when the
// device holds an error; clears it either way. Called right after each call.
void check_embree(RTCDevice device, const char* call);

template <class Handle, void (*Release)(Handle)>
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(Handle handle) : handle_(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~OwnedHandle() { reset(); }

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() {
        if (handle_ != nullptr) Release(std::exchange(handle_, nullptr));
    }

private:
    Handle handle_ = nullptr;
};

using DeviceHandle = OwnedHandle<RTCDevice, rtcReleaseDevice>;
using SceneHandle = OwnedHandle<RTCScene, rtcReleaseScene>;
using GeometryHandle = OwnedHandle<RTCGeometry, rtcReleaseGeometry>;

// A device with the default configuration; "Failed to create Embree device"
// when Embree refuses.
DeviceHandle create_device();

// A new scene with the given flags (RTC_SCENE_FLAG_NONE keeps Embree's defaults).
SceneHandle create_scene(RTCDevice device, RTCSceneFlags flags, bool set_flags);

}  // namespace vorn::embree
