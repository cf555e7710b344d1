// The one failure a transport kernel reports by value: a capacity or validity
// limit of the medium walks was exceeded. Its bit is ORed into the run's error
// word; the run then skips its remaining work and reports the word.
#pragma once

#include <cstdint>

namespace vorn::backend {

struct TransportFailure {
    std::int32_t flags;  // exactly one bit of the transport error word
};

}  // namespace vorn::backend
