// Turbid fields in the shared core: thermal sources against Planck's law and
// the Stefan-Boltzmann law, fluorescence sources against their defining sum,
// the byte model and the limits of the octree plan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/turbid/domain_build.h"
#include "core/turbid/field_build.h"
#include "core/turbid/field_lookup.h"
#include "core/turbid/field_source.h"
#include "core/turbid/relation_coverage.h"
#include "core/turbid/state_build.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_domain_fixtures.h"

namespace {

using namespace vorn;
using vorn::test::message_of;

// Builds small cube domains, fills their samples with chosen state values, turns those into octree
// fields and compares the result with numbers worked out independently. A Canopy holds the domain
// and state registries. A test asks it for values, registers them as a state, builds a field from
// the returned token, and may then attach a thermal or fluorescence source to the field id. That
// order matters, because each step looks up what the step before registered. The remaining tests
// cover the size limits, fields whose values or topology are left to a device, and the ancestor
// walk of the lookup.
constexpr std::uint64_t kBig = std::uint64_t{1} << 40;
constexpr std::uint8_t kTemperature = static_cast<std::uint8_t>(TurbidStateField::temperature);
constexpr std::uint8_t kPhiF = static_cast<std::uint8_t>(TurbidStateField::phi_f);
constexpr TurbidFieldChannels kThermalChannels{kTemperature, kTemperature, kTemperature};

// Planck's law from its constants: W m^-2 sr^-1 nm^-1.
double planck(double wavelength_nm, double kelvin) {
    const double h = 6.62607015e-34, c = 299792458.0, k = 1.380649e-23;
    const double lambda = wavelength_nm * 1e-9;
    // expm1 keeps its precision where the exponent is small: at 1 mm and 300 K it is about 0.048,
    // and exp(x) - 1 would lose digits. The closing 1e-9 turns radiance per metre of wavelength
    // into radiance per nanometre.
    return 2.0 * h * c * c / std::pow(lambda, 5) / std::expm1(h * c / (lambda * k * kelvin)) * 1e-9;
}

// One cube domain with its relations, and its states.
struct Canopy {
    test::CubeDomain request;
    TurbidDomainRegistry domains;
    TurbidStateRegistry states;
    std::uint64_t domain_id = 0;

    explicit Canopy(std::uint32_t budget, std::uint32_t cap = 64) : request(budget, 3) {
        // The cap has to be in the request before the domain is built from it; it decides how far
        // a field's octree splits.
        request.view.sampling.max_samples_per_leaf_cell = cap;
        domain_id = build_turbid_domain(domains, request.view, &test::sample_with_candidate_arithmetic).domain_id;
        // Relations are made from the domains already in the registry, so this follows the build.
        synthesize_turbid_relations(domains);
    }
    const TurbidDomain& domain() const { return find_turbid_domain(domains, domain_id); }
    std::size_t n() const { return domain().sample_pool.samples.size(); }

    // Every field of both sides set to `value`, p_sun varying over [0, 1].
    TurbidStateValues values(float value, std::uint8_t stage) const {
        // With one value on both sides, any mix of sunlit and shaded leaves gives that value back,
        // whatever p_sun is. The p_sun pattern repeats every five samples: 0, 0.25, 0.5, 0.75, 1,
        // so sample 7 gets 0.5.
        TurbidStateValues v;
        v.stage = stage;
        for (std::size_t i = 0; i < n(); ++i) v.p_sun.push_back(static_cast<float>(i % 5) / 4.0f);
        // The loop goes over pointers so that it fills the two sides of v itself and not copies of
        // them.
        for (auto* side : {&v.sunlit, &v.shaded}) {
            for (auto& field : side->fields) field.assign(n(), value);
            side->converged.assign(n(), 1);
        }
        // This stage alone is given a formulation entry and a nonzero fingerprint; for other
        // stages both keep their defaults.
        if (stage == static_cast<std::uint8_t>(TurbidStage::static_physiology)) {
            v.owner_formulations.assign(1, 1);
            v.scientific_fingerprint = 77;
        }
        return v;
    }
    TurbidStateToken state(TurbidStateValues v) { return build_turbid_state(states, domain(), std::move(v)); }
};

TEST(TurbidFieldSources, ThermalSourceIsEmissivityTimesPlanckInEveryPopulatedBin) {
    Canopy c(512, 16);
    // 296.5 is exact in float32, so the state and the double reference use the same temperature.
    const double kelvin = 296.5;
    const TurbidStateToken token = c.state(c.values(static_cast<float>(kelvin), 3));
    TurbidFieldRegistry fields;
    const TurbidFieldToken built = build_turbid_field(fields, c.domains, c.states, token, kThermalChannels, kBig);
    const std::vector<float> wavelengths = {3500, 8000, 10500, 14000};
    const std::vector<float> emissivity = {0.5f, 0.93f, 0.97f, 1.0f};
    attach_turbid_thermal_source(fields, built.field_id, c.domains, c.states, wavelengths, emissivity);
    const TurbidField& f = fields.fields.at(built.field_id);
    // The token returned by the build is a copy from before the source was attached, and attaching
    // raises the stored revision by one.
    EXPECT_EQ(f.token.field_revision, built.field_revision + 1);
    // The octree must really have split, otherwise the loops below would check a single cell.
    ASSERT_GT(f.cells.size(), 1u);
    ASSERT_EQ(f.spectral_source_front.size(), f.cells.size() * 32 * wavelengths.size());
    std::size_t populated = 0;
    for (std::size_t cell = 0; cell < f.cells.size(); ++cell) {
        for (int bin = 0; bin < 32; ++bin) {
            const bool has_leaves = f.cells[cell].bins[bin].weight > 0;
            populated += has_leaves ? 1 : 0;
            for (std::size_t l = 0; l < wavelengths.size(); ++l) {
                // Bands vary fastest, then the 32 bins, then cells. With four bands, cell 1, bin
                // 2, band 3 lies at (32 + 2) * 4 + 3 = 139.
                const std::size_t j = (cell * 32 + static_cast<std::size_t>(bin)) * wavelengths.size() + l;
                const double expected = has_leaves ? emissivity[l] * planck(wavelengths[l], kelvin) : 0.0;
                // The tolerance is relative, so for an empty bin it is 0 and the stored value must
                // be exactly zero.
                EXPECT_NEAR(f.spectral_source_front[j], expected, 2e-7 * expected) << cell << " " << bin << " " << l;
                EXPECT_EQ(f.spectral_source_back[j], f.spectral_source_front[j]);
            }
        }
    }
    // One cell has 32 bins, so a count above 32 proves that leaves were found in more than one
    // cell.
    EXPECT_GT(populated, 32u);
}

TEST(TurbidFieldSources, ABlackCanopyEmitsSigmaTToTheFourth) {
    // Eight samples stay under the default cap of 64, so the field is a single root cell.
    Canopy c(8);
    const double kelvin = 300.0;
    const TurbidStateToken token = c.state(c.values(static_cast<float>(kelvin), 3));
    TurbidFieldRegistry fields;
    const TurbidFieldToken built = build_turbid_field(fields, c.domains, c.states, token, kThermalChannels, kBig);
    const int bands = 4000;
    std::vector<float> wavelengths(bands);
    // Log spacing from 1000 nm to 1e6 nm, neighbours about 0.17 % apart, which puts fine steps at
    // the short wavelengths where the spectrum changes fast.
    for (int l = 0; l < bands; ++l) wavelengths[l] = static_cast<float>(1e3 * std::pow(1e3, l / (bands - 1.0)));
    // A single emissivity applies to all 4000 bands.
    attach_turbid_thermal_source(fields, built.field_id, c.domains, c.states, wavelengths, {1.0f});
    const TurbidField& f = fields.fields.at(built.field_id);
    ASSERT_EQ(f.cells.size(), 1u);
    // Leaves of one cell may fill several bins. With a uniform temperature they hold the same
    // spectrum, so the first populated bin will do.
    int bin = 0;
    while (!(f.cells[0].bins[bin].weight > 0)) ++bin;
    // pi times the radiance integrated over wavelength (trapezoids) is the exitance.
    double integral = 0;
    for (int l = 1; l < bands; ++l) {
        const float a = f.spectral_source_front[static_cast<std::size_t>(bin) * bands + l - 1];
        const float b = f.spectral_source_front[static_cast<std::size_t>(bin) * bands + l];
        // The wavelengths are widened before subtracting, so the step is not rounded to float32
        // again.
        integral += 0.5 * (static_cast<double>(a) + b) * (static_cast<double>(wavelengths[l]) - wavelengths[l - 1]);
    }
    const double sigma = 5.670374419e-8;
    // At 300 K the part of the spectrum beyond 1 mm is about 6e-6 of the total, well inside the
    // tolerance of 1e-4, so the cut-off range needs no correction.
    EXPECT_NEAR(M_PI * integral / (sigma * std::pow(kelvin, 4)), 1.0, 1e-4);
}

TEST(TurbidFieldSources, FluorescenceFollowsItsExcitationFluxesAndYield) {
    Canopy c(256, 32);
    const std::size_t n = c.n(), excitation = 2, emission = 3;
    TurbidStateValues v = c.values(0.0f, 2);
    const float p = 0.4f, phi_sunlit = 0.02f, phi_shaded = 0.05f;
    // A constant p_sun replaces the varying one. With all samples alike, the average in any bin
    // equals the value of one sample, whatever the weights.
    v.p_sun.assign(n, p);
    v.sunlit.fields[kPhiF].assign(n, phi_sunlit);
    v.shaded.fields[kPhiF].assign(n, phi_shaded);
    v.spectrum.wavelengths = {450, 650};
    v.spectrum.band_widths = {100, 100};
    // Rows are the six branch fluxes, columns the two excitation bands. The expected sum reads
    // rows 2 and 3 with the sunlit yield and rows 4 and 5 with the shaded one; it does not use
    // rows 0 and 1.
    const float flux[6][2] = {{0, 0}, {0, 0}, {10, 20}, {3, 4}, {5, 6}, {1, 2}};
    for (int k = 0; k < 6; ++k) {
        // Appending one pair per sample gives sample-major order: band j of sample i is at 2 * i +
        // j.
        for (std::size_t i = 0; i < n; ++i) v.spectrum.branch_fluxes[k].insert(v.spectrum.branch_fluxes[k].end(), flux[k], flux[k] + 2);
    }
    const TurbidStateToken token = c.state(std::move(v));
    // Both matrices are stored emission by excitation, so m1[2] = 0.3 couples emission band 1 to
    // excitation band 0. They differ, which makes swapped faces show up.
    const std::vector<float> m1 = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, m2 = {0.05f, 0.0f, 0.0f, 0.7f, 0.2f, 0.2f};

    // Each face's spectrum, from its definition with every sample alike.
    std::vector<double> front(emission), back(emission);
    for (std::size_t l = 0; l < emission; ++l) {
        for (std::size_t j = 0; j < excitation; ++j) {
            // Here g = 0.4 * 0.02 = 0.008 and h = 0.6 * 0.05 = 0.03. For excitation band 0, u = 10
            // * 0.008 + 5 * 0.03 = 0.23 and w = 3 * 0.008 + 1 * 0.03 = 0.054. Over both bands
            // front[0] comes to 0.0353 and back[0] to 0.0937.
            const double g = p * phi_sunlit, h = (1 - p) * phi_shaded;
            const double u = flux[2][j] * g + flux[4][j] * h, w = flux[3][j] * g + flux[5][j] * h;
            front[l] += m2[l * excitation + j] * u + m1[l * excitation + j] * w;
            // The back face is the front with m1 and m2 exchanged.
            back[l] += m1[l * excitation + j] * u + m2[l * excitation + j] * w;
        }
    }
    const TurbidFieldChannels sif{kPhiF, 3, 3};
    // A negative yield lets the state's own phi_f values count, while a yield of 0 overrides them
    // and must leave an all-zero source.
    for (const float yield : {-1.0f, 0.0f}) {
        TurbidFieldRegistry fields;
        const TurbidFieldToken built = build_turbid_field(fields, c.domains, c.states, token, sif, kBig);
        attach_turbid_sif_source(fields, built.field_id, c.domains, c.states,
                                 {{740, 760, 780}, {450, 650}, m1, m2, yield});
        const TurbidField& f = fields.fields.at(built.field_id);
        for (std::size_t cell = 0; cell < f.cells.size(); ++cell) {
            for (int bin = 0; bin < 32; ++bin) {
                const bool has_leaves = f.cells[cell].bins[bin].weight > 0;
                for (std::size_t l = 0; l < emission; ++l) {
                    const std::size_t j = (cell * 32 + static_cast<std::size_t>(bin)) * emission + l;
                    const double a = has_leaves && yield < 0 ? front[l] : 0.0, b = has_leaves && yield < 0 ? back[l] : 0.0;
                    EXPECT_NEAR(f.spectral_source_front[j], a, 1e-6 * a);
                    EXPECT_NEAR(f.spectral_source_back[j], b, 1e-6 * b);
                }
            }
        }
    }
    TurbidFieldRegistry fields;
    const TurbidFieldToken built = build_turbid_field(fields, c.domains, c.states, token, sif, kBig);
    // The matrices fit one emission and three excitation bands, so the request agrees with itself;
    // what fails is its third band, which the state's two-band spectrum lacks.
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  attach_turbid_sif_source(fields, built.field_id, c.domains, c.states,
                                           {{740}, {450, 650, 700}, {1, 1, 1}, {1, 1, 1}, -1});
              }),
              "Turbid SIF source requires matching resident radiation bands");
}

TEST(TurbidFieldSources, ASourceOfAnotherBandCountLeavesNoOldValuesInEmptyBins) {
    Canopy c(512, 16);
    const TurbidStateToken token = c.state(c.values(300.0f, 3));
    TurbidFieldRegistry fields;
    const TurbidFieldToken built = build_turbid_field(fields, c.domains, c.states, token, kThermalChannels, kBig);
    attach_turbid_thermal_source(fields, built.field_id, c.domains, c.states, {8000, 9000, 10000}, {1.0f});
    // The same state, channels and budget: the field is kept and only its
    // source replaced.
    EXPECT_EQ(build_turbid_field(fields, c.domains, c.states, token, kThermalChannels, kBig).field_id, built.field_id);
    // Going from three bands to two shifts each slot: index 3 was slot 1, band 0 and is now slot
    // 1, band 1. Arrays resized without clearing would therefore show old radiances in empty bins.
    attach_turbid_thermal_source(fields, built.field_id, c.domains, c.states, {8000, 9000}, {1.0f});
    const TurbidField& f = fields.fields.at(built.field_id);
    ASSERT_EQ(f.spectral_source_front.size(), f.cells.size() * 32 * 2);
    std::size_t empty = 0;
    // A slot numbers bins across cells, so slot 37 is bin 5 of cell 1.
    for (std::size_t slot = 0; slot < f.cells.size() * 32; ++slot) {
        if (f.cells[slot / 32].bins[slot % 32].weight > 0) continue;
        ++empty;
        for (std::size_t l = 0; l < 2; ++l) {
            EXPECT_EQ(f.spectral_source_front[2 * slot + l], 0.0f);
            EXPECT_EQ(f.spectral_source_back[2 * slot + l], 0.0f);
        }
    }
    // Without an empty bin the loop would have checked nothing.
    EXPECT_GT(empty, 0u);
}

TEST(TurbidFieldPlan, ByteModelCellIndexAndDepthLimits) {
    // The model is 1576 bytes per cell, 56 per owner and 8 more: 1576 + 56 + 8 = 1640.
    EXPECT_EQ(turbid_field_resident_bytes(1, 1), 1640u);
    EXPECT_EQ(turbid_field_resident_bytes(7, 3), 7u * 1576 + 3 * 56 + 8);
    EXPECT_EQ(message_of<std::overflow_error>([] { turbid_field_resident_bytes(std::uint64_t{1} << 60, 1); }),
              "Turbid field cell byte overflow");
    EXPECT_EQ(message_of<std::overflow_error>([] { turbid_field_resident_bytes(0, std::uint64_t{1} << 60); }),
              "Turbid field owner byte overflow");
    // Each product fits in 64 bits here; the cell bytes end less than 1576 below the maximum, and
    // adding 56000 for the owners overflows the sum.
    EXPECT_EQ(message_of<std::overflow_error>([] {
                  turbid_field_resident_bytes(std::numeric_limits<std::uint64_t>::max() / 1576, 1000);
              }),
              "Turbid field resident byte overflow");

    // Device records hold cell offsets as float32: 2^24 cells at most.
    EXPECT_EQ(message_of([] { check_turbid_field_cell_index(kTurbidFieldMaxCells - 1); }), "");
    // (the next offset would read back as its predecessor)
    EXPECT_EQ(static_cast<std::uint64_t>(static_cast<float>(kTurbidFieldMaxCells)), kTurbidFieldMaxCells);
    EXPECT_EQ(static_cast<std::uint64_t>(static_cast<float>(kTurbidFieldMaxCells + 1)), kTurbidFieldMaxCells);
    // The refused value is an index, not a count. The last allowed index is 2^24 - 1, so the end
    // offset after it, 2^24, is still exact in float32.
    EXPECT_EQ(message_of<std::invalid_argument>([] { check_turbid_field_cell_index(kTurbidFieldMaxCells); }),
              "Turbid field cell index exceeds the 16777216 cells that device offsets address");

    // 65 samples at one point cannot be split below a cap of 64.
    Canopy c(65);
    const TurbidStateToken token = c.state(c.values(1.0f, 0));
    TurbidDomain& d = find_turbid_domain(c.domains, c.domain_id);
    // The positions are changed in the registered domain after the state exists and before the
    // field is built. Coincident samples land in the same octant at each split, so a cell keeps
    // all 65.
    for (TurbidLeafAreaSample& s : d.sample_pool.samples) s.position[0] = s.position[1] = s.position[2] = 0.3f;
    TurbidFieldRegistry fields;
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  build_turbid_field(fields, c.domains, c.states, token, {}, kBig);
              }),
              "Turbid field depth cannot satisfy its leaf sample cap");
    // A refused build must leave no half-made field or index entry behind.
    EXPECT_TRUE(fields.fields.empty() && fields.domain_index.empty());
}

TEST(TurbidFieldPlan, StatesOnADeviceGiveATopologyWithoutValues) {
    Canopy c(256, 16);
    const TurbidStateToken token = c.state(c.values(300.0f, 3));
    // The flag is set by hand on a state that does have host values, so the zero weights below
    // show that the build ignored them.
    c.states.states.at(token.state_id).device_authoritative = 1;
    TurbidFieldRegistry fields;
    const TurbidFieldToken built = build_turbid_field(fields, c.domains, c.states, token, kThermalChannels, kBig);
    attach_turbid_thermal_source(fields, built.field_id, c.domains, c.states, {10000}, {1.0f});
    const TurbidField& f = fields.fields.at(built.field_id);
    EXPECT_EQ(f.topology_source, "native.host-topology.device-values");
    // The cell structure comes from the samples of the domain, so it is split even though no
    // values are read.
    EXPECT_GT(f.cells.size(), 1u);
    EXPECT_GT(f.resident_bytes, 0u);
    EXPECT_EQ(f.integrated_source, 0.0);
    EXPECT_EQ(f.ancestor_fallback_count, 0u);
    for (const TurbidFieldCell& cell : f.cells) {
        for (const TurbidFieldBin& bin : cell.bins) EXPECT_EQ(bin.weight, 0.0);
    }
    EXPECT_TRUE(f.device_spectral_source_required);
    EXPECT_TRUE(f.spectral_source_front.empty() && f.spectral_source_back.empty());
}

TEST(TurbidFieldPlan, ABuildLeftToTheDeviceMakesNoHostPlan) {
    Canopy c(256, 16);
    const TurbidStateToken token = c.state(c.values(300.0f, 3));
    TurbidFieldRegistry fields;
    // One byte holds no host cell: the device's commit applies the budget.
    const TurbidFieldToken built =
        build_turbid_field(fields, c.domains, c.states, token, kThermalChannels, 1, "vulkan.slang.pending");
    // This reference stays bound to the stored field, so the checks after attaching see its
    // effect.
    const TurbidField& f = fields.fields.at(built.field_id);
    EXPECT_EQ(f.device_topology_pending, 1u);
    EXPECT_EQ(f.topology_source, "vulkan.slang.pending");
    EXPECT_TRUE(f.cells.empty() && f.owner_cell_offsets.empty());
    EXPECT_EQ(f.device_counts.host_plan_cell_count, 0u);
    EXPECT_EQ(f.resident_bytes, 0u);
    // A source attached to it finds no host cells to fill.
    attach_turbid_thermal_source(fields, built.field_id, c.domains, c.states, {10000}, {1.0f});
    EXPECT_TRUE(f.spectral_source_front.empty());
    // Leaving the plan to the device lifts the host's size check, but a budget of zero is still
    // refused.
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  build_turbid_field(fields, c.domains, c.states, token, kThermalChannels, 0, "vulkan.slang.pending");
              }),
              "Turbid field memory budget must be positive");
}

// A broken parent chain (here a root that names itself, or two cells naming
// each other) must end the ancestor walk after the octree's ten levels with
// no answer, not loop.
TEST(TurbidFieldLookup, TheAncestorWalkEndsAtTheOctreeDepth) {
    Canopy c(256, 16);
    const TurbidStateToken token = c.state(c.values(300.0f, 3));
    TurbidFieldRegistry fields;
    const TurbidFieldToken built = build_turbid_field(fields, c.domains, c.states, token, kThermalChannels, kBig);
    const TurbidField& good = fields.fields.at(built.field_id);
    const float centre[3] = {0.5f, 0.5f, 0.5f}, up[3] = {0, 0, 1};
    const TurbidFieldCellMatch m = match_turbid_field_cell(good, 0, centre, up);
    // The intact field must answer at this point, so that each -1 below is due to the changes made
    // to the copy.
    ASSERT_GE(m.answering, 0);

    TurbidField broken = good;
    for (TurbidFieldCell& cell : broken.cells) cell.bins = {};  // nothing answers
    broken.cells[0].parent_index = 0;
    EXPECT_EQ(match_turbid_field_cell(broken, 0, centre, up).answering, -1);
    ASSERT_GT(broken.cells.size(), 1u);
    // The partner in the two-cell loop must not be the root itself, so cell 1 stands in when the
    // match was the root.
    const std::int32_t child = static_cast<std::int32_t>(m.matched == 0 ? 1 : m.matched);
    broken.cells[0].parent_index = child;
    broken.cells[static_cast<std::size_t>(child)].parent_index = 0;
    EXPECT_EQ(match_turbid_field_cell(broken, 0, centre, up).answering, -1);
    // A parent index past the cells ends it too.
    broken.cells[0].parent_index = static_cast<std::int32_t>(broken.cells.size());
    EXPECT_EQ(match_turbid_field_cell(broken, 0, centre, up).answering, -1);
}

}  // namespace
