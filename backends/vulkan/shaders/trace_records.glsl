// Records that the host and the trace shader share, written once in the
// common subset of C++ and GLSL (scalar members only, so that std430 and the
// C++ layout agree). The C++ side checks sizes and offsets with static_assert
// in backends/vulkan/device_records.h.
#ifndef VORN_TRACE_RECORDS_GLSL
#define VORN_TRACE_RECORDS_GLSL

// One ray of a closest-hit query, 32 bytes.
struct DeviceRay {
    float origin_x;
    float origin_y;
    float origin_z;
    float t_min;
    float direction_x;
    float direction_y;
    float direction_z;
    float t_max;
};

// The closest intersection of one ray, 32 bytes. A miss has hit 0, t the
// largest finite float and both indices -1.
struct DeviceHit {
    float t;
    VORN_I32 instance_index;
    VORN_I32 primitive_index;
    VORN_U32 hit;
    float barycentric_u;
    float barycentric_v;
    VORN_U32 front_face;
    VORN_U32 reserved;
};

// Push constants of the trace pipeline, 4 bytes.
struct TracePush {
    VORN_U32 ray_count;
};

#endif
