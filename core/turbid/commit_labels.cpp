/*
 * Builds the label of one item of a device commit and hands it to the caller's check, which may
 * throw. The three checks differ only in prefix: stage "allocation" with item 3 gives
 * "state_allocation:3", "field_allocation:3" or "allocation:3".
 */
#include "core/turbid/commit_labels.h"

namespace vorn {

std::string turbid_item_failure_label(const char* prefix, const char* stage, std::uint64_t item) {
    return std::string(prefix) + stage + ":" + std::to_string(item);
}

void check_injected_state_item_failure(const TurbidFailureCheck& check, const char* stage, std::uint64_t item) {
    check(turbid_item_failure_label("state_", stage, item));
}

void check_injected_field_item_failure(const TurbidFailureCheck& check, const char* stage, std::uint64_t item) {
    check(turbid_item_failure_label("field_", stage, item));
}

void check_injected_item_failure(const TurbidFailureCheck& check, const char* stage, std::uint64_t item) {
    check(turbid_item_failure_label("", stage, item));
}

}  // namespace vorn
