// Hash sets and maps keyed by a pair of 64-bit identifiers. The pair itself
// is the key, so distinct pairs never collide into one entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vorn {

using TurbidIdPair = std::pair<std::uint64_t, std::uint64_t>;

struct TurbidIdPairHash {
    std::size_t operator()(const TurbidIdPair& p) const noexcept {
        std::uint64_t h = p.first * 0x9e3779b97f4a7c15ull;
        h ^= p.second + 0x632be59bd9b4e019ull + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

using TurbidIdPairSet = std::unordered_set<TurbidIdPair, TurbidIdPairHash>;
template <class V>
using TurbidIdPairMap = std::unordered_map<TurbidIdPair, V, TurbidIdPairHash>;

}  // namespace vorn
