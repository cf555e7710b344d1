/*
 * Lets several resident fields be read as one by a passive image. One group of functions refuses
 * sources whose bands differ from the scene's and finds the field behind a scene instance; another
 * turns a selection of ids and revisions into a cache key and tests a cached merge against it. The
 * last group sums the counts in 64 bits and joins the host records, shifting each field's indices
 * by running cell and owner bases. The functions hold no state between calls and report a mismatch
 * by throwing.
 */
#include "core/turbid/observation_fields.h"

#include <algorithm>
#include <climits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/turbid/field_build.h"

namespace vorn {

namespace {

// The shifts of the running key make the result depend on the order of the values, so fields A, B
// and B, A normally give different keys.
std::uint64_t combine(std::uint64_t key, std::uint64_t value) {
    return key ^ (value + 0x9e3779b97f4a7c15ull + (key << 6) + (key >> 2));
}

std::int32_t merged_count(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(INT32_MAX)) throw std::logic_error("resident Turbid field count exceeds int32");
    return static_cast<std::int32_t>(n);
}

[[noreturn]] void raise_source_band_mismatch(const std::string& detail) {
    throw std::runtime_error("Passive Turbid observation bands do not match the sensor: " + detail +
                             ". No fallback was performed.");
}

std::string bands_of(std::size_t n) { return std::to_string(n) + (n == 1 ? " band" : " bands"); }

std::string nm(float value) {
    std::ostringstream out;
    out.precision(9);  // every float32 told apart
    out << value << " nm";
    return out.str();
}

}  // namespace

void check_observation_source_bands(const TurbidFieldRegistry& fields, std::uint8_t mode, std::int32_t bands,
                                    const std::vector<float>& scene_wavelengths) {
    if (mode != static_cast<std::uint8_t>(TurbidFieldSourceKind::thermal) &&
        mode != static_cast<std::uint8_t>(TurbidFieldSourceKind::sif))
        return;
    const std::string source =
        mode == static_cast<std::uint8_t>(TurbidFieldSourceKind::thermal) ? "thermal source's wavelengths"
                                                                           : "SIF source's emission_wavelengths";
    for (std::uint64_t id : collect_turbid_field_ids(fields)) {
        const TurbidField& field = fields.fields.at(id);
        if (field.source_kind != mode) continue;
        const std::string of_field = "the " + source + " of Turbid field " + std::to_string(id);
        // A negative band count is treated as zero, which keeps the cast to size_t from turning it
        // into a huge number.
        if (field.wavelengths.size() != static_cast<std::size_t>(std::max(bands, 0)))
            raise_source_band_mismatch(of_field + " hold " + bands_of(field.wavelengths.size()) + ", the scene " +
                                       bands_of(static_cast<std::size_t>(std::max(bands, 0))) + " (set_num_bands)");
        // Without stated wavelengths the count is the whole test.
        if (scene_wavelengths.empty()) continue;
        for (std::size_t b = 0; b < field.wavelengths.size(); ++b) {
            const std::string band = std::to_string(b);
            // Tested before the comparison below, which would otherwise read past the end of a
            // shorter scene list. Scene wavelengths beyond the field's last band are not looked
            // at.
            if (b >= scene_wavelengths.size())
                raise_source_band_mismatch("band " + band + " of " + of_field + " is at " + nm(field.wavelengths[b]) +
                                           ", the scene states no wavelength for band " + band +
                                           " (set_thermal_mode wavelengths)");
            if (field.wavelengths[b] != scene_wavelengths[b])
                raise_source_band_mismatch("band " + band + " of " + of_field + " is at " + nm(field.wavelengths[b]) +
                                           ", the scene's band " + band + " at " + nm(scene_wavelengths[b]) +
                                           " (set_thermal_mode wavelengths)");
        }
    }
}

const TurbidScenePart* find_turbid_part_of_instance(const TurbidSceneRelations& relations, std::int32_t instance) {
    for (const TurbidScenePart& p : relations.parts) {
        if (p.backend_instance_id == instance) return &p;
    }
    return nullptr;
}

const TurbidField* find_resident_turbid_field_for_medium(const TurbidFieldRegistry& fields,
                                                         const TurbidDomainRegistry& domains, std::int32_t instance,
                                                         std::uint8_t kind) {
    const TurbidScenePart* part = find_turbid_part_of_instance(domains.relations, instance);
    if (part == nullptr) return nullptr;
    // take_turbid_identifier never hands out 0, so 0 stands for no matching domain and the index
    // lookup below then finds no field.
    std::uint64_t domain_id = 0;
    // Ids come in ascending order, so the lowest id whose descriptor carries the part's key wins.
    // An id whose domain has already been erased from the key map is passed over.
    for (std::uint64_t id : turbid_domain_ids(domains)) {
        const auto domain = domains.domains.find(domains.domain_index.at(id));
        if (domain != domains.domains.end() && domain->second.descriptor.view().domain_key == part->domain_key) {
            domain_id = id;
            break;
        }
    }
    const auto index = fields.domain_index.find(domain_id);
    if (index == fields.domain_index.end()) return nullptr;
    const TurbidField& field = find_turbid_field_by_id(fields, index->second);
    return field.source_kind == kind ? &field : nullptr;
}

std::uint64_t observation_field_key(std::uint8_t mode, const std::vector<ObservationFieldId>& selected) {
    // The mode enters through the key alone: the cached tag has no member for it, so without this
    // seed selections of the same fields in two modes would look alike.
    std::uint64_t key = mode;
    for (const ObservationFieldId& f : selected) {
        key = combine(key, f.field_id);
        key = combine(key, f.field_revision);
    }
    return key;
}

bool observation_cache_holds(const ObservationCacheTag& cached, std::uint64_t key,
                             const std::vector<ObservationFieldId>& selected) {
    // An empty tag means nothing is cached, so even an empty selection misses. The key comparison
    // is the cheap first test.
    return !cached.fields.empty() && cached.key == key && cached.fields == selected;
}

void check_observation_cell_count(std::uint64_t cells) {
    if (cells > kTurbidFieldMaxCells)
        throw std::overflow_error("Resident Turbid observation fields hold " + std::to_string(cells) +
                                  " cells; device cell offsets address at most " +
                                  std::to_string(kTurbidFieldMaxCells) + ". No fallback was performed.");
}

ObservationTotals observation_totals(const std::vector<ObservationMergePart>& parts) {
    std::uint64_t cells = 0, owners = 0;
    for (const ObservationMergePart& p : parts) {
        if (p.band_count != parts.front().band_count)
            throw std::runtime_error(
                "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed.");
        cells += static_cast<std::uint64_t>(p.cell_count);
        owners += static_cast<std::uint64_t>(p.owner_count);
    }
    // The sums stay in 64 bits until this point, so a total too large for int32 is refused instead
    // of wrapping during narrowing.
    check_observation_cell_count(cells);
    ObservationTotals t;
    t.cells = merged_count(cells);
    t.owners = merged_count(owners);
    t.bands = parts.empty() ? 0 : parts.front().band_count;
    return t;
}

ObservationHostMerge merge_observation_host(const std::vector<ObservationMergePart>& parts,
                                            const std::function<std::vector<std::int32_t>(std::size_t)>& instance_map,
                                            std::size_t instance_count) {
    ObservationHostMerge m;
    m.instance_map.assign(instance_count, -1);
    // c and o are the cells and owners of the fields already merged. With 100 cells and 4 owners
    // before it, a field's parent 7 becomes 107, its owner 2 becomes 6, and a map entry of 2 also
    // becomes 6.
    std::uint64_t c = 0, o = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const TurbidField& field = *parts[i].field;
        m.first_cell.push_back(c);
        for (DeviceTurbidFieldCell cell : pack_turbid_field_cells(field.cells)) {
            if (cell.parent_index != -1) cell.parent_index += static_cast<std::int32_t>(c);
            cell.owner_index += static_cast<std::uint32_t>(o);
            m.cells.push_back(cell);
        }
        // The bases advance by the part's counts while the records come from the field, so a
        // difference here would shift the indices of each later field wrongly.
        if (field.cells.size() != static_cast<std::size_t>(parts[i].cell_count))
            throw std::logic_error("resident Turbid field cells do not match its topology");
        // The cell range in integers, rounded once.
        const bool indexed = field.owner_cell_offsets.size() == field.owner_bounds.size() + 1;
        std::vector<DeviceTurbidFieldBounds> bounds =
            pack_turbid_field_bounds(field.owner_bounds, field.owner_cell_offsets);
        for (std::size_t k = 0; k < bounds.size(); ++k) {
            // Without a complete offset table both ends equal c, which gives the owner an empty
            // range.
            bounds[k].first_cell = static_cast<float>(c + (indexed ? field.owner_cell_offsets[k] : 0));
            bounds[k].end_cell = static_cast<float>(c + (indexed ? field.owner_cell_offsets[k + 1] : 0));
            m.bounds.push_back(bounds[k]);
        }
        const std::vector<std::int32_t> map = instance_map(i);
        for (std::size_t k = 0; k < map.size() && k < instance_count; ++k) {
            if (map[k] < 0) continue;
            if (m.instance_map[k] >= 0)
                throw std::runtime_error("A backend instance belongs to multiple resident Turbid observation domains");
            m.instance_map[k] = static_cast<std::int32_t>(o) + map[k];
        }
        c += static_cast<std::uint64_t>(parts[i].cell_count);
        o += static_cast<std::uint64_t>(parts[i].owner_count);
    }
    return m;
}

}  // namespace vorn
