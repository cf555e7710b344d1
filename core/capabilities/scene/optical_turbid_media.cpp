/*
 * Turns parallel arrays describing leaf media into fixed-size records and keeps them beside the
 * map from material to medium. A set call builds records and map aside, where a bad value throws,
 * and then swaps both into the table, so the two change together. Each record carries its own copy
 * of one row of a process-wide projection table. A homogeneous medium is made by rewriting an
 * existing record, so the media must be set first, and setting them again replaces the homogeneous
 * values too.
 */
#include "core/capabilities/scene/optical_turbid_media.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace vorn::scene {
namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// The constructor gives the static in g_function_table something to run, since a plain array could
// not fill itself by a loop.
struct GTableHolder {
    GFunctionTable table;
    GTableHolder() {
        for (int t = 0; t < physics::kLeafAngleTypeCount; ++t) {
            for (int j = 0; j < physics::kProjectionZenithCount; ++j) {
                // The column index is the zenith angle in whole degrees, so j = 45 evaluates the
                // projection at pi/4. The work is done in double and narrowed once, on storing.
                const double theta_v = j * (physics::kPiDouble / 180.0);
                table[t][j] = static_cast<float>(physics::leaf_projection_g(t, theta_v));
            }
        }
    }
};

}  // namespace

const GFunctionTable& g_function_table() {
    static const GTableHolder holder;  // initialised once, thread-safe
    return holder.table;
}

// Lengths are checked first, then the media in index order, then the map; the first failure
// throws. Four empty arrays are valid and yield no media, in which case the map may hold only -1.
ValidatedTurbidMedia validate_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                   const std::vector<std::int32_t>& leaf_angle_types,
                                                   const std::vector<std::int32_t>& orientations,
                                                   const std::vector<float>& leaf_characteristic_lengths,
                                                   const std::vector<std::int32_t>& material_medium_ids,
                                                   std::size_t material_count) {
    const std::size_t n = leaf_area_density.size();
    if (leaf_angle_types.size() != n || orientations.size() != n || leaf_characteristic_lengths.size() != n) {
        fail("Optical turbid-medium parameter arrays must have equal length.");
    }
    if (material_medium_ids.size() != material_count) fail("material_medium_ids length must equal the material count.");
    ValidatedTurbidMedia out;
    // Starts each record from the type's initial values, which is what the fields not written by
    // the loop, such as the homogeneous ones, keep.
    out.media.assign(n, OpticalTurbidMedium{});
    out.material_medium_ids = material_medium_ids;
    const GFunctionTable& g = g_function_table();
    for (std::size_t i = 0; i < n; ++i) {
        const float lad = leaf_area_density[i];
        const float length = leaf_characteristic_lengths[i];
        // The finite test is needed beside the sign test because NaN < 0 is false.
        if (!std::isfinite(lad) || lad < 0.0f) fail("Optical turbid-medium leaf area density must be finite and >= 0.");
        if (!std::isfinite(length) || length < 0.0f) {
            fail("Optical turbid-medium leaf characteristic length must be finite and >= 0.");
        }
        // The unsigned cast lets one comparison refuse both ends: -1 becomes 4294967295, which is
        // above 5. The type indexes the projection table below, so this must come first.
        if (static_cast<std::uint32_t>(leaf_angle_types[i]) > 5u) {
            fail("Optical turbid-medium leaf angle type must be in [0, 5].");
        }
        if (orientations[i] != -1 && orientations[i] != 1) fail("Optical turbid-medium orientation must be -1 or 1.");
        OpticalTurbidMedium& m = out.media[i];
        m.leaf_area_density = lad;
        m.leaf_characteristic_length = length;
        m.leaf_angle_type = leaf_angle_types[i];
        m.orientation = orientations[i];
        // Stays -1 for a medium that no map entry names; the map loop below fills in the others.
        m.material_id = -1;
        for (int j = 0; j < physics::kProjectionZenithCount; ++j) m.projection_g[j] = g[m.leaf_angle_type][j];
    }
    for (std::size_t j = 0; j < material_count; ++j) {
        const std::int32_t e = material_medium_ids[j];
        // With two media, -1, 0 and 1 pass while -2 and 2 throw. The sign is tested before the
        // cast so that -1 is not taken for a huge index.
        if (e < -1 || (e >= 0 && static_cast<std::size_t>(e) >= n)) {
            fail("material_medium_ids contains an invalid medium index.");
        }
        // Several materials may share a medium, and the record then keeps the highest of them: the
        // map {0, 0} leaves material 1 in medium 0. medium_of_material still answers 0 for both.
        if (e >= 0) out.media[static_cast<std::size_t>(e)].material_id = static_cast<std::int32_t>(j);
    }
    return out;
}

std::int32_t OpticalTurbidMediaTable::medium_of_material(std::int64_t material) const {
    if (material < 0 || static_cast<std::uint64_t>(material) >= material_medium_ids.size()) return -1;
    return material_medium_ids[static_cast<std::size_t>(material)];
}

void OpticalTurbidMediaTable::set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                       const std::vector<std::int32_t>& leaf_angle_types,
                                                       const std::vector<std::int32_t>& orientations,
                                                       const std::vector<float>& leaf_characteristic_lengths,
                                                       const std::vector<std::int32_t>& map,
                                                       std::size_t material_count) {
    ValidatedTurbidMedia validated = validate_optical_turbid_media(
        leaf_area_density, leaf_angle_types, orientations, leaf_characteristic_lengths, map, material_count);
    // Reached only after validation has succeeded, and swapping vectors does not throw. The
    // previous records die with the local, so references obtained from optical_turbid_medium_at
    // must not be kept across this call.
    media.swap(validated.media);
    material_medium_ids.swap(validated.material_medium_ids);
}

const OpticalTurbidMedium& OpticalTurbidMediaTable::optical_turbid_medium_at(std::int64_t index) const {
    // A negative index turns into a very large unsigned value, so this single comparison refuses
    // it as well.
    if (static_cast<std::uint64_t>(index) >= media.size()) throw std::out_of_range("invalid vector subscript");
    return media[static_cast<std::size_t>(index)];
}

void OpticalTurbidMediaTable::set_homogeneous_medium(std::int64_t medium_id, std::int32_t spectral_offset,
                                                     float temperature, float extinction_majorant,
                                                     float maximum_scattering) {
    optical_turbid_medium_at(medium_id);  // refuses an unknown medium first
    const bool finite =
        std::isfinite(temperature) && std::isfinite(extinction_majorant) && std::isfinite(maximum_scattering);
    // Scattering may equal extinction, even with both at 0, but not exceed it: 0.5 against 0.4 is
    // refused. Nothing has been written yet at this point.
    if (spectral_offset < 0 || !finite || temperature < 0.0f || extinction_majorant < 0.0f ||
        maximum_scattering < 0.0f || maximum_scattering > extinction_majorant) {
        fail("Invalid homogeneous medium descriptor");
    }
    OpticalTurbidMedium& m = media[static_cast<std::size_t>(medium_id)];
    // The leaf density and length are zeroed, while the angle type, orientation, material and
    // projection row stay, as does the map, so the same materials still lead to this medium.
    m.leaf_area_density = 0.0f;
    m.leaf_characteristic_length = 0.0f;
    m.medium_kind = kMediumHomogeneous;
    m.homogeneous_spectral_offset = spectral_offset;
    m.homogeneous_temperature = temperature;
    m.extinction_majorant = extinction_majorant;
    m.maximum_scattering = maximum_scattering;
}

void OpticalTurbidMediaTable::clear() {
    media.clear();
    material_medium_ids.clear();
}

}  // namespace vorn::scene
