// Tells the user something worth knowing while a call goes on, such as a long
// first-use compile. The runtime knows nothing of Python: a module installs
// the hook at import (a warning of the "vorn" logger); without it the message
// goes to standard error.
#pragma once

#include <string>

namespace vorn::runtime {

// A hook may throw (an exception of the host's logging leaves as it is).
using Announce = void (*)(const std::string& message);
void set_announce_hook(Announce hook) noexcept;
void announce(const std::string& message);

}  // namespace vorn::runtime
