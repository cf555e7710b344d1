// Identities derived from texts that arrive from Python or from artifacts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// Field-program workflow codes; 0 (unknown) is never produced by parsing.
enum class FieldProgramWorkflow : std::uint8_t {
    unknown = 0,
    optical_surface = 1,
    optical_flux = 2,
    lidar = 3,
    thermal_surface = 4,
    energy_balance = 5,
    sif = 6,
};

// Exact, case-sensitive match; any other text is a Field-program mismatch.
std::uint8_t parse_workflow_name(std::string_view text);

// Exactly 64 hexadecimal digits, either case.
bool check_sha256_hex(std::string_view text);

inline constexpr std::uint32_t kNoBuiltinSurface = 0xFFFFFFFFu;

// Names quoted and comma-separated ("'a', 'b'"): the accepted ones, for the
// message that refuses any other text.
template <class Names>
std::string quoted_names(const Names& names) {
    std::string list;
    for (const auto& name : names) {
        if (!list.empty()) list += ", ";
        list += '\'';
        list += name;
        list += '\'';
    }
    return list;
}

// 32-bit FNV-1a of a built-in Surface name; kNoBuiltinSurface for any other text.
std::uint32_t builtin_surface_id(std::string_view text);

// The built-in Surface names, quoted and comma-separated, for messages.
std::string builtin_surface_names();

constexpr std::uint32_t fnv1a_32(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (char c : text) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace vorn
