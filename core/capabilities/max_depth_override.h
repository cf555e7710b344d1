// The VORN_MAX_DEPTH environment override of a run's maximum path depth,
// read once per run by the modules' runs that honour it.
#pragma once

namespace vorn {

// A positive integer (decimal prefix) replaces max_depth and "<label>
// VORN_MAX_DEPTH=<value>" is printed on standard output. Unset, zero,
// negative, out-of-range or non-numeric values change nothing.
int apply_max_depth_override(int max_depth, const char* label);
// The parsing alone: the override value, or 0 when there is none.
int parse_max_depth_override(const char* text);

}  // namespace vorn
