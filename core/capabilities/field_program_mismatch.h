// The one failure of the Field-program contract: the host compiler's
// requirements and what the native side can serve do not agree.
#pragma once

#include <string>

namespace vorn {

// Throws std::runtime_error("Field program requirement mismatch: " + detail +
// ". No fallback was performed.").
[[noreturn]] void raise_field_program_mismatch(const std::string& detail);

// The same, followed by " " + values + "." (which field, the value given and
// the value needed), so that the caller can see what to change.
[[noreturn]] void raise_field_program_mismatch(const std::string& detail, const std::string& values);

}  // namespace vorn
