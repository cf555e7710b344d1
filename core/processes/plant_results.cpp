#include "core/processes/plant_results.h"

#include <cstring>

namespace vorn {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

struct Fnv1a {
    std::uint64_t h = kFnvOffsetBasis;
    void byte(std::uint8_t b) {
        h ^= b;
        h *= kFnvPrime;
    }
    void word(std::uint32_t w) {
        for (int k = 0; k < 4; ++k) byte(static_cast<std::uint8_t>(w >> (8 * k)));
    }
    void real(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof(bits));
        word(bits);
    }
};

}  // namespace

std::uint64_t photosynthesis_environment_fingerprint(std::uint32_t schema_version, float co2, float pressure,
                                                     float oxygen, float vapor_pressure, float relative_humidity,
                                                     std::uint8_t formulation, std::uint8_t active) {
    Fnv1a f;
    f.word(schema_version);
    f.real(co2);
    f.real(pressure);
    f.real(oxygen);
    f.real(vapor_pressure);
    f.real(relative_humidity);
    f.byte(formulation);
    f.byte(active);
    if (f.h == 0 || f.h == ~std::uint64_t{0}) f.h ^= 1u;
    return f.h;
}

}  // namespace vorn
