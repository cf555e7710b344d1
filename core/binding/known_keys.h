// Refusal of dict keys that a reader does not know. A misspelt optional key
// would otherwise leave its field at the default and the run would answer a
// question the caller did not ask, so every dict reader names the keys it
// takes and refuses the rest:
//   ValueError "unknown key 'dynamic_energy_balanse' in the physiology request;
//               did you mean 'dynamic_energy_balance'?"
// The suggestion is the accepted key nearest by edit distance, given only
// when it is close enough to be a likely misspelling.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::binding {

namespace py = pybind11;

// The accepted key nearest to `key` (edit distance, a swap of neighbours
// counting one edit; ties to the first in `accepted`), or an empty text when
// none is within max(1, |key| / 3) edits.
std::string nearest_key(std::string_view key, const std::vector<std::string_view>& accepted);

// "unknown key '<key>' in the <place>" plus "; did you mean '<nearest>'?" when
// one is close.
std::string unknown_key_message(std::string_view key, std::string_view place,
                                const std::vector<std::string_view>& accepted);

// ValueError for the first key of `dict` (in its own order) that is not in
// `accepted`; `place` says which dict it is, e.g. "physiology request".
// A key that is not a str is named by its repr.
void refuse_unknown_keys(const py::dict& dict, const std::vector<std::string_view>& accepted,
                         std::string_view place);
void refuse_unknown_keys(const py::dict& dict, std::initializer_list<std::string_view> accepted,
                         std::string_view place);

}  // namespace vorn::binding
