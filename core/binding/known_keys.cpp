/*
 * Checks the keys of a dict against an accepted list and raises ValueError at the first stranger.
 * The refusal builds its text with unknown_key_message, which asks nearest_key for a suggestion,
 * and that ranks the accepted keys by edit_distance. The distances are computed only once a text
 * key has been refused, so a correct dict costs no more than the lookups.
 */
#include "known_keys.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace vorn::binding {

namespace {

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of two neighbouring characters count one edit each.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::size_t> d((n + 1) * (m + 1));
    // Row-major table: cell (i, j) holds the distance between the first i characters of a and the
    // first j of b.
    auto at = [m, &d](std::size_t i, std::size_t j) -> std::size_t& { return d[i * (m + 1) + j]; };
    for (std::size_t i = 0; i <= n; ++i) at(i, 0) = i;
    for (std::size_t j = 0; j <= m; ++j) at(0, j) = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
            // A swap continues from the cell before both characters. For "co2" and "c2o" the last
            // cell takes at(1, 1) + 1 = 1, where substitutions alone would give 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
        }
    }
    return at(n, m);
}

}  // namespace

std::string nearest_key(std::string_view key, const std::vector<std::string_view>& accepted) {
    // A key of 3 characters allows 1 edit and one of 22 allows 7; the floor of 1 keeps suggestions
    // possible for shorter keys.
    const std::size_t limit = std::max<std::size_t>(1, key.size() / 3);
    std::string_view best;
    // Starting one past the limit lets the strict comparison below both enforce the limit and keep
    // the first of equal candidates.
    std::size_t best_distance = limit + 1;
    for (const std::string_view candidate : accepted) {
        const std::size_t d = edit_distance(key, candidate);
        if (d < best_distance) {
            best_distance = d;
            best = candidate;
        }
    }
    return std::string(best);
}

std::string unknown_key_message(std::string_view key, std::string_view place,
                                const std::vector<std::string_view>& accepted) {
    std::string message = "unknown key '" + std::string(key) + "' in the " + std::string(place);
    const std::string nearest = nearest_key(key, accepted);
    if (!nearest.empty()) message += "; did you mean '" + nearest + "'?";
    return message;
}

void refuse_unknown_keys(const py::dict& dict, const std::vector<std::string_view>& accepted,
                         std::string_view place) {
    for (const auto item : dict) {
        const py::handle key = item.first;
        if (py::isinstance<py::str>(key)) {
            // The views made from this text for the lookup and the message need it alive until the
            // throw.
            const std::string text = key.cast<std::string>();
            if (std::find(accepted.begin(), accepted.end(), std::string_view(text)) != accepted.end()) continue;
            throw py::value_error(unknown_key_message(text, place, accepted));
        }
        // A non-text key can never name a field; its repr says which it is.
        const std::string text = py::repr(key).cast<std::string>();
        throw py::value_error("unknown key " + text + " in the " + std::string(place) + " (keys are str)");
    }
}

void refuse_unknown_keys(const py::dict& dict, std::initializer_list<std::string_view> accepted,
                         std::string_view place) {
    refuse_unknown_keys(dict, std::vector<std::string_view>(accepted), place);
}

}  // namespace vorn::binding
