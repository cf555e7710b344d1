// SHA-256 (FIPS 180-4) of byte strings, used to identify the program
// artifacts that a run actually executes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// Incremental SHA-256: feed bytes with update(), read the digest once with
// finish(). A finished hasher must be reset() before it is used again.
class Sha256 {
public:
    Sha256() { reset(); }
    void reset();
    void update(const void* data, std::size_t size);
    void update(std::string_view text) { update(text.data(), text.size()); }
    std::array<std::uint8_t, 32> finish();

private:
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_{};
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t total_bytes_ = 0;
};

// Lower-case hexadecimal text of the digest (64 characters).
std::string sha256_digest_hex(const std::array<std::uint8_t, 32>& digest);

// Digest of the text's bytes exactly as stored, as 64 lower-case hex digits.
std::string sha256_hex_of_string(std::string_view text);

}  // namespace vorn
