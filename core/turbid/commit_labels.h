// Labels under which single allocations and uploads of a device commit can be
// made to fail by the test hooks: prefix, stage word, ':' and the item's
// number in decimal ("state_allocation:3").
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vorn {

// The module's injected-failure check: throws when `label` is armed.
using TurbidFailureCheck = std::function<void(const std::string& label)>;

std::string turbid_item_failure_label(const char* prefix, const char* stage, std::uint64_t item);

// State commits ("state_"), field commits ("field_") and domain commits (no
// prefix).
void check_injected_state_item_failure(const TurbidFailureCheck& check, const char* stage, std::uint64_t item);
void check_injected_field_item_failure(const TurbidFailureCheck& check, const char* stage, std::uint64_t item);
void check_injected_item_failure(const TurbidFailureCheck& check, const char* stage, std::uint64_t item);

}  // namespace vorn
