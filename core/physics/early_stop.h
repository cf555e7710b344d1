// How a long loop inside one work item (a pixel's samples, a leaf's solver
// iterations) learns that its run was stopped (Ctrl-C, another worker's
// failure): it asks stop() as it goes and, once told, leaves the item
// unfinished; the run then discards it. Host runs pass a look at their cancel
// flag; device code keeps NeverStop.
//
// Texts shared with the shaders (subset/*.glsl) take no stop function: they
// ask host_run_stopped() through a hook, and a host worker sets what that
// answers for the items it works on with a HostStopScope. On a device, and on
// a host thread outside such a scope, the answer is "go on".
#pragma once

#include "core/physics/hd.h"

namespace vorn::physics {

struct NeverStop {
    VORN_HD bool operator()() const { return false; }
};

#if !defined(__CUDA_ARCH__)
// The stop function of the item the calling host thread works on, if any.
struct HostStopSlot {
    bool (*ask)(const void* stop);
    const void* stop;
};
inline thread_local HostStopSlot host_stop_slot{nullptr, nullptr};

// Lets the shared texts ask `stop` on this thread while the scope lives.
template <class Stop>
class HostStopScope {
public:
    explicit HostStopScope(const Stop& stop) : previous_(host_stop_slot) {
        host_stop_slot = {[](const void* s) { return (*static_cast<const Stop*>(s))(); }, &stop};
    }
    ~HostStopScope() { host_stop_slot = previous_; }
    HostStopScope(const HostStopScope&) = delete;
    HostStopScope& operator=(const HostStopScope&) = delete;

private:
    HostStopSlot previous_;
};
#endif

VORN_HD inline bool host_run_stopped() {
#if defined(__CUDA_ARCH__)
    return false;
#else
    return host_stop_slot.ask != nullptr && host_stop_slot.ask(host_stop_slot.stop);
#endif
}

}  // namespace vorn::physics
