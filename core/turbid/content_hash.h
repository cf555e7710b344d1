// The Turbid content hash: byte-wise FNV-1a over 64 bits with its own start
// value (not the published offset basis), values fed little-endian whatever
// the host's byte order. Started from the published offset basis it is plain
// FNV-1a, as the environment fingerprints use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn {

inline constexpr std::uint64_t kTurbidHashStart = 0x14650fb0739d0383ull;
inline constexpr std::uint64_t kTurbidHashPrime = 0x100000001b3ull;
inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;

class TurbidContentHash {
public:
    explicit TurbidContentHash(std::uint64_t start = kTurbidHashStart) : h_(start) {}
    void add_byte(std::uint8_t x) { h_ = (h_ ^ x) * kTurbidHashPrime; }
    void add_u32(std::uint32_t v) {
        for (int k = 0; k < 4; ++k) add_byte(static_cast<std::uint8_t>(v >> (8 * k)));
    }
    void add_u64(std::uint64_t v) {
        for (int k = 0; k < 8; ++k) add_byte(static_cast<std::uint8_t>(v >> (8 * k)));
    }
    void add_i32(std::int32_t v) { add_u32(static_cast<std::uint32_t>(v)); }
    void add_f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        add_u32(bits);
    }
    void add_f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        add_u64(bits);
    }
    std::uint64_t value() const { return h_; }

private:
    std::uint64_t h_;
};

// A fingerprint is never 0 or all ones: those become their neighbour.
inline std::uint64_t fingerprint_value(std::uint64_t hash) {
    return hash == 0 || hash == ~std::uint64_t{0} ? hash ^ 1u : hash;
}

}  // namespace vorn
