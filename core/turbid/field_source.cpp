/*
 * Attaches a thermal or SIF source to a resident field and, for a state held on the host, averages
 * the samples' spectra over the octree. Both attach functions store the inputs and a new revision
 * in the field, then look up the state its token names. A device-authoritative state only sets a
 * flag; otherwise a shared assembly walks each sample from its owner's root towards its leaf, with
 * a callback computing that sample's spectra. The results are two float arrays on the field, one
 * per face. Assembly reads the field's cells, bounds and wavelengths, so these must be in place
 * first.
 */
#include "core/turbid/field_source.h"

#include <array>
#include <cmath>
#include <stdexcept>

#include "core/capabilities/input_checks.h"
#include "core/physics/turbid_field_values.h"
#include "core/physics/turbid_field_octree.h"
#include "core/runtime/host_interpreter.h"

namespace vorn {

namespace {

constexpr std::size_t kTemperature = static_cast<std::size_t>(TurbidStateField::temperature);
constexpr std::size_t kPhiF = static_cast<std::size_t>(TurbidStateField::phi_f);
// Samples of a source's assembly between two looks for Ctrl-C.
constexpr std::uint64_t kSamplesPerCheck = 4096;

// Each cell's child per octant (-1 when the octant was not split off), so
// that a sample's path from its root to its leaf is walked, not searched.
std::vector<std::array<std::int64_t, 8>> child_table(const TurbidField& field) {
    std::vector<std::array<std::int64_t, 8>> children(field.cells.size());
    for (auto& c : children) c.fill(-1);
    for (std::size_t c = 0; c < field.cells.size(); ++c) {
        const TurbidFieldCell& cell = field.cells[c];
        // The last three bits of a path are the cell's octant within its parent: path 43 (101 011)
        // at depth 2 sits in octant 3 of the cell whose path is 5. Roots have no parent and so
        // appear in no row.
        if (cell.parent_index >= 0) children[static_cast<std::size_t>(cell.parent_index)][cell.path & 7u] = static_cast<std::int64_t>(c);
    }
    return children;
}

// The leaf-area weighted mean over each cell and bin of the samples' spectra:
// every sample adds to each cell on its path from the root to its leaf.
// `emit(i, front, back)` writes pool sample i's front and back spectra, one
// value per band (back only when the faces differ).
template <class Emit>
void assemble(TurbidField& field, const TurbidDomain& domain, bool distinct_faces, Emit emit) {
    const std::uint64_t cells = field.cells.size();
    const std::uint64_t bands = field.wavelengths.size();
    // The arrays run by cell, then bin, then band: with 10 bands, cell 2 and bin 5 make slot 69,
    // whose band 3 is element 693. The extent goes through both checks before anything is
    // allocated from it.
    const std::uint64_t size = checked_extent_product({cells, std::uint64_t{kTurbidFieldBinCount}, bands},
                                                      "Turbid spectral field");
    check_device_index(size, "Turbid spectral field");
    const std::size_t n = static_cast<std::size_t>(size);
    std::vector<double> weight(static_cast<std::size_t>(cells) * kTurbidFieldBinCount, 0.0);
    // Sums are kept in double and rounded to float once at the end. back stays empty for a source
    // with equal faces, so an access to it must be guarded by distinct_faces.
    std::vector<double> front(n, 0.0), back(distinct_faces ? n : 0, 0.0);
    std::vector<double> f(static_cast<std::size_t>(bands)), b(static_cast<std::size_t>(bands));
    const auto children = child_table(field);
    const TurbidSamplePool& pool = domain.sample_pool;
    // Field owner k is paired with pool owner k, so the two lists must be in the same order; the
    // loop stops at the shorter.
    for (std::size_t k = 0; k + 1 < field.owner_cell_offsets.size() && k < pool.owners.size(); ++k) {
        const std::uint64_t root = field.owner_cell_offsets[k];
        // An empty cell range has no root to start from; without this test the samples would be
        // added to cells outside the owner's range.
        if (root >= field.owner_cell_offsets[k + 1]) continue;
        const TurbidFieldOwnerBounds& box = field.owner_bounds[k];
        for (std::uint64_t i = pool.owner_offsets[k]; i < pool.owner_offsets[k + 1]; ++i) {
            // Each sample walks its cell path over every band.
            if ((i + 1) % kSamplesPerCheck == 0) runtime::check_interrupt();
            const TurbidLeafAreaSample& s = pool.samples[i];
            const std::size_t bin = static_cast<std::size_t>(turbid_orientation_bin(s.normal));
            const double w = s.weight;
            emit(static_cast<std::size_t>(i), f, b);
            std::int64_t c = static_cast<std::int64_t>(root);
            // The walk ends at a leaf, or at -1 when the sample's octant has no child; in that
            // case the cells passed so far keep its contribution.
            while (c >= 0) {
                const std::size_t slot = static_cast<std::size_t>(c) * kTurbidFieldBinCount + bin;
                weight[slot] += w;
                for (std::size_t l = 0; l < bands; ++l) {
                    front[slot * bands + l] += f[l] * w;
                    if (distinct_faces) back[slot * bands + l] += b[l] * w;
                }
                const TurbidFieldCell& cell = field.cells[static_cast<std::size_t>(c)];
                if (cell.leaf != 0) break;
                // The code is taken against the owner's whole box, one level below the current
                // cell, so its low three bits are the octant to enter, in the same numbering as a
                // cell's path.
                const std::uint64_t code =
                    physics::turbid_field_morton_code(s.position, box.min, box.max, cell.depth + 1);
                c = children[static_cast<std::size_t>(c)][code & 7u];
            }
        }
    }
    // Bins without samples hold 0, whatever an earlier source of another
    // band count left in the arrays.
    field.spectral_source_front.assign(n, 0.0f);
    field.spectral_source_back.assign(n, 0.0f);
    for (std::size_t slot = 0; slot < weight.size(); ++slot) {
        if (!(weight[slot] > 0)) continue;
        for (std::size_t l = 0; l < bands; ++l) {
            const std::size_t j = slot * bands + l;
            // Weights 2 and 6 with values 10 and 30 sum to 200 over a weight of 8, a mean of 25.
            field.spectral_source_front[j] = static_cast<float>(front[j] / weight[slot]);
            field.spectral_source_back[j] = static_cast<float>((distinct_faces ? back[j] : front[j]) / weight[slot]);
        }
    }
}

}  // namespace

// unit_interval selects both the range and the ordering. With it, values lie in (0, 1] in any
// order, so {0.5, 0.5} passes; without it they need only be positive but must rise strictly, so
// the same pair throws. NaN and infinity are refused either way.
void check_spectral_array(const std::vector<float>& values, const std::string& name, bool unit_interval) {
    if (values.empty()) throw std::invalid_argument(name + " must be a non-empty one-dimensional array");
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float x = values[i];
        if (!std::isfinite(x) || x <= 0 || (unit_interval && x > 1))
            throw std::invalid_argument(name + " contains a value outside its domain");
    }
    if (unit_interval) return;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (!(values[i] > values[i - 1])) throw std::invalid_argument(name + " must be strictly increasing");
    }
}

void assemble_turbid_thermal_source(TurbidField& field, const TurbidDomain& domain, const TurbidState& state) {
    const std::vector<float>& wl = field.wavelengths;
    const std::vector<float>& e = field.emissivity;
    assemble(field, domain, false, [&](std::size_t i, std::vector<double>& front, std::vector<double>&) {
        const double p = state.p_sun[i];
        const double sunlit = state.sunlit.fields[kTemperature][i];
        const double shaded = state.shaded.fields[kTemperature][i];
        for (std::size_t l = 0; l < wl.size(); ++l) {
            // A single emissivity applies to every band; otherwise the array needs an entry per
            // wavelength.
            const double emissivity = e.size() == 1 ? e[0] : e[l];
            front[l] = physics::turbid_thermal_sample_emission(wl[l], sunlit, shaded, p, emissivity);
        }
    });
}

std::pair<double, double> turbid_sif_sample_emission(const TurbidState& state, const TurbidField& field,
                                                     std::size_t n, std::size_t i, std::size_t l) {
    const auto& F = state.spectrum.branch_fluxes;
    const std::vector<float>& m1 = field.sif_first_matrix;
    const std::vector<float>& m2 = field.sif_second_matrix;
    const double p = state.p_sun[i];
    double phi_sunlit = field.static_yield_override, phi_shaded = field.static_yield_override;
    // An override of zero or more, zero included, replaces both yields; a negative or NaN one
    // takes each sample's own from the state.
    if (!(field.static_yield_override >= 0)) {
        phi_sunlit = state.sunlit.fields[kPhiF][i];
        phi_shaded = state.shaded.fields[kPhiF][i];
    }
    // The flux arrays hold n excitation bands per sample and the matrices n per emission band:
    // with n = 4, sample 3 starts at 12 and emission band 2 at 8.
    const std::size_t x = i * n, m = l * n;
    const physics::TurbidSifFaces faces =
        physics::turbid_sif_sample_emission(F[2].data() + x, F[3].data() + x, F[4].data() + x, F[5].data() + x,
                                            m1.data() + m, m2.data() + m, n, p, phi_sunlit, phi_shaded);
    return {faces.front, faces.back};
}

void assemble_turbid_sif_source(TurbidField& field, const TurbidDomain& domain, const TurbidState& state) {
    const std::size_t n = field.excitation_wavelengths.size();
    assemble(field, domain, true, [&](std::size_t i, std::vector<double>& front, std::vector<double>& back) {
        for (std::size_t l = 0; l < front.size(); ++l) {
            const auto fb = turbid_sif_sample_emission(state, field, n, i, l);
            front[l] = fb.first;
            back[l] = fb.second;
        }
    });
}

void attach_turbid_thermal_source(TurbidFieldRegistry& fields, std::uint64_t field_id,
                                  const TurbidDomainRegistry& domains, const TurbidStateRegistry& states,
                                  std::vector<float> wavelengths, std::vector<float> emissivity) {
    TurbidField& field = find_turbid_field_by_id(fields, field_id);
    const std::uint64_t revision = next_turbid_field_revision(field.token.field_revision);
    field.source_kind = static_cast<std::uint8_t>(TurbidFieldSourceKind::thermal);
    field.wavelengths = std::move(wavelengths);
    field.emissivity = std::move(emissivity);
    // A field carries one source kind at a time, so the SIF inputs of an earlier attach are
    // dropped; the -1 below turns the yield override off.
    field.excitation_wavelengths.clear();
    field.sif_first_matrix.clear();
    field.sif_second_matrix.clear();
    field.static_yield_override = -1;
    field.token.field_revision = revision;
    const TurbidState& state = find_turbid_state(states, field.token.state_token, domains);
    // The host does not assemble from a state whose authority is the device; the flag records that
    // the device must supply the spectra.
    if (state.device_authoritative != 0) {
        field.device_spectral_source_required = true;
        return;
    }
    assemble_turbid_thermal_source(field, find_turbid_domain(domains, field.token.domain_id), state);
}

void attach_turbid_sif_source(TurbidFieldRegistry& fields, std::uint64_t field_id, const TurbidDomainRegistry& domains,
                              const TurbidStateRegistry& states, TurbidSifInputs inputs) {
    TurbidField& field = find_turbid_field_by_id(fields, field_id);
    const std::uint64_t revision = next_turbid_field_revision(field.token.field_revision);
    field.source_kind = static_cast<std::uint8_t>(TurbidFieldSourceKind::sif);
    field.wavelengths = std::move(inputs.emission_wavelengths);
    field.emissivity.clear();
    field.excitation_wavelengths = std::move(inputs.excitation_wavelengths);
    field.sif_first_matrix = std::move(inputs.first_matrix);
    field.sif_second_matrix = std::move(inputs.second_matrix);
    field.static_yield_override = inputs.static_yield_override;
    field.token.field_revision = revision;
    const TurbidState& state = find_turbid_state(states, field.token.state_token, domains);
    if (state.device_authoritative != 0) {
        field.device_spectral_source_required = true;
        return;
    }
    // The excitation count is the row length used to step through the state's fluxes, so a
    // different count would read another sample's row or run past the end.
    if (state.spectrum.wavelengths.empty() ||
        state.spectrum.wavelengths.size() != field.excitation_wavelengths.size()) {
        throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
    }
    assemble_turbid_sif_source(field, find_turbid_domain(domains, field.token.domain_id), state);
}

}  // namespace vorn
