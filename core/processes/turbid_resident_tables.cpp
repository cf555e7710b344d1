/*
 * Packs per-side convergence into one word per sample and gathers chosen samples from a slot-major
 * image through the caller's reader, so neither function needs a device type.
 */
#include "core/processes/turbid_resident_tables.h"

namespace vorn {

std::vector<std::uint32_t> pack_turbid_convergence(const TurbidState& state) {
    std::vector<std::uint32_t> flags(state.sample_ids.size(), 0);
    // Both converged arrays must cover every sample id; a sample converged only on its shaded side
    // gives 2, on both sides 3.
    for (std::size_t s = 0; s < flags.size(); ++s)
        flags[s] = (state.sunlit.converged[s] != 0 ? 1u : 0u) | (state.shaded.converged[s] != 0 ? 2u : 0u);
    return flags;
}

TurbidStateSampleValues read_turbid_state_image_samples(std::size_t n, const std::vector<std::size_t>& positions,
                                                        const std::vector<std::uint8_t>& fields,
                                                        const std::function<float(std::size_t index)>& at) {
    constexpr std::size_t kSunlitSlot0 = 1, kShadedSlot0 = 16;
    TurbidStateSampleValues out;
    out.sunlit.resize(fields.size());
    out.shaded.resize(fields.size());
    for (std::size_t s : positions) out.p_sun.push_back(at(s));
    for (std::size_t f = 0; f < fields.size(); ++f) {
        for (std::size_t s : positions) {
            out.sunlit[f].push_back(at((kSunlitSlot0 + fields[f]) * n + s));
            out.shaded[f].push_back(at((kShadedSlot0 + fields[f]) * n + s));
        }
    }
    return out;
}

}  // namespace vorn
