/*
 * Builds the message for a Field-program mismatch and throws it, in one form with the detail alone
 * and one that appends the offending values.
 */
#include "core/capabilities/field_program_mismatch.h"

#include <stdexcept>

namespace vorn {

void raise_field_program_mismatch(const std::string& detail) {
    throw std::runtime_error("Field program requirement mismatch: " + detail + ". No fallback was performed.");
}

void raise_field_program_mismatch(const std::string& detail, const std::string& values) {
    throw std::runtime_error("Field program requirement mismatch: " + detail + ". No fallback was performed. " +
                             values + ".");
}

}  // namespace vorn
