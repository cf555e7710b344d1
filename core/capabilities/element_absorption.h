// Radiation absorbed per band by the faces of scene elements, as every
// module's energy-balance run returns it: band-major (b n + u) totals and
// unshadowed direct parts on the front (top) and back (bottom) faces, the
// same weighted by the absorption partition, and each element's sunlit
// fraction. Vectors a run does not produce are empty.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn {

struct ElementAbsorption {
    std::vector<float> top, bottom, direct_top, direct_bottom;
    std::vector<float> partitioned_top, partitioned_bottom, partitioned_direct_top, partitioned_direct_bottom;
    std::vector<float> sunlit_fraction;  // per element

    // Zeros for `bands` x `elements` values, the back faces' with two faces
    // and the partitioned ones when partitioning; one sunlit fraction per
    // element.
    void assign_zeros(std::int64_t bands, std::int64_t elements, bool two_sided, bool partitioning) {
        const auto len = static_cast<std::size_t>(bands * elements);
        const auto none = std::size_t{0};
        top.assign(len, 0.0f);
        direct_top.assign(len, 0.0f);
        bottom.assign(two_sided ? len : none, 0.0f);
        direct_bottom.assign(two_sided ? len : none, 0.0f);
        partitioned_top.assign(partitioning ? len : none, 0.0f);
        partitioned_direct_top.assign(partitioning ? len : none, 0.0f);
        partitioned_bottom.assign(partitioning && two_sided ? len : none, 0.0f);
        partitioned_direct_bottom.assign(partitioning && two_sided ? len : none, 0.0f);
        sunlit_fraction.assign(static_cast<std::size_t>(elements), 0.0f);
    }
};

}  // namespace vorn
