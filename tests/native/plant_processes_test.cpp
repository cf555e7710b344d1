// The request checks of the element-level plant processes and the CPU
// executors' independence of the thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <limits>
#include <vector>

#include "backends/cpu/processes/plant_processes.h"
#include "core/capabilities/scene/scene_content.h"
#include "tests/native/test_support.h"

namespace {

using namespace vorn;
using vorn::test::message_of;

// Builds complete plant process requests over plain vectors, then uses them in two ways. The CPU
// solvers run the same request with one and with four threads and must return identical bits. The
// request checks get a valid request with one thing broken, and the exact message shows which
// check fired first. Requests only borrow their arrays, so the fixtures own the vectors and must
// outlive each call. The last test recomputes the environment fingerprint byte by byte.
template <class T>
RequestArray<T> view(const std::vector<T>& v) {
    // Borrows the vector's storage. Later writes to elements show through the view, but anything
    // that reallocates the vector leaves it dangling.
    return {v.data(), v.size()};
}

// Owns the arrays of a physiology request over n elements and b bands.
struct PhysiologyFixture {
    std::vector<float> apar, temperature, co2, rh, vpd, pressure, wind, vcmax, jmax, rd, slope, intercept, qy;
    std::vector<float> sw, lw, air, vp, emissivity, sidedness, width, sides;
    PhysiologyRequest r;

    PhysiologyFixture(const PhysiologyFixture&) = delete;  // the request points into this object
    // Fills every array first and takes the views afterwards, because push_back may move the
    // storage. The result passes validation as it stands, so a test needs to change only the thing
    // it is about.
    PhysiologyFixture(int n, int b) {
        // 37 shares no factor with 500, so the values pass through all of 0 to 499 before they
        // repeat.
        for (int i = 0; i < n * b; ++i) apar.push_back(static_cast<float>((i * 37) % 500));
        for (int i = 0; i < n; ++i) {
            // The cycles of 25, 7 and 10 give a combination that repeats only after 350 elements,
            // so a result written to the wrong element is likely to show.
            temperature.push_back(285.0f + static_cast<float>(i % 25));
            co2.push_back(350.0f + static_cast<float>(i % 7) * 20.0f);
            rh.push_back(0.3f + 0.05f * static_cast<float>(i % 10));
        }
        vpd.assign(n, 1000.0f);
        pressure.assign(n, 101325.0f);
        wind.assign(n, 1.5f);
        vcmax.assign(n, 55.0f);
        jmax.assign(n, 100.0f);
        rd.assign(n, 1.0f);
        slope.assign(n, 9.0f);
        intercept.assign(n, 0.02f);
        qy.assign(n, 0.01f);
        // The arrays from here on are filled but not attached; the request sees them only after
        // energy_balance().
        sw.assign(n, 350.0f);
        lw.assign(n, 600.0f);
        air.assign(n, 296.0f);
        vp.assign(n, 1400.0f);
        emissivity.assign(n, 0.97f);
        sidedness.assign(n, 2.0f);
        width.assign(n, 0.04f);
        sides.assign(n, 1.0f);
        r.n_elements = n;
        r.n_bands = b;
        r.apar = view(apar);
        r.temperature = view(temperature);
        r.co2 = view(co2);
        r.relative_humidity = view(rh);
        r.vpd = view(vpd);
        r.pressure = view(pressure);
        r.wind = view(wind);
        r.vcmax25 = view(vcmax);
        r.jmax25 = view(jmax);
        r.rd25 = view(rd);
        r.ball_berry_slope = view(slope);
        r.ball_berry_intercept = view(intercept);
        r.quantum_yield = view(qy);
        r.max_iterations = 100;
        r.tolerance = 1e-4f;
    }

    // Switches the request to the dynamic mode and attaches the eight arrays that mode needs. A
    // test that wants one of them missing must call this first and then clear the view, or the
    // call would put it back.
    void energy_balance() {
        r.dynamic_energy_balance = 1;
        r.absorbed_shortwave = view(sw);
        r.absorbed_longwave = view(lw);
        r.air_temperature = view(air);
        r.vapor_pressure = view(vp);
        r.emissivity = view(emissivity);
        r.sidedness = view(sidedness);
        r.leaf_width = view(width);
        r.stomata_sides = view(sides);
    }
};

// Two materials (capacity and Scope) over n elements of three bands.
struct PhotosynthesisFixture {
    std::vector<float> top, bottom, direct, wavelengths{450.0f, 550.0f, 650.0f}, sunlit, t_sun, t_shade;
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> active{1, 1}, fluorescent{1, 0}, formulation{1, 0};
    // Three bands for each of the two materials, so the length must be n_materials times n_bands.
    std::vector<float> driver{0.9f, 0.85f, 0.8f, 1.0f, 1.0f, 1.0f};
    // The second material has a jmax of 0, which the request check accepts here along with its
    // formulation 0.
    std::vector<float> vcmax{60.0f, 50.0f}, jmax{110.0f, 0.0f}, rd{1.2f, 1.0f}, slope{9.0f, 8.0f},
        intercept{0.02f, 0.01f}, qy{0.01f, 0.01f};
    PhotosynthesisProcessRequest r;

    PhotosynthesisFixture(const PhotosynthesisFixture&) = delete;
    explicit PhotosynthesisFixture(int n) {
        for (int i = 0; i < n * 3; ++i) {
            top.push_back(static_cast<float>(5 + (i * 13) % 90));
            bottom.push_back(static_cast<float>((i * 7) % 11));
            direct.push_back(static_cast<float>((i * 5) % 40));
        }
        for (int i = 0; i < n; ++i) {
            // Runs from 0 to 1 in tenths, so fully shaded and fully sunlit elements both occur.
            sunlit.push_back(static_cast<float>(i % 11) / 10.0f);
            // Every fifth element has no material; the others alternate by index. The first six
            // ids are 0, 1, 0, 1, -1, 1.
            ids.push_back(i % 5 == 4 ? -1 : i % 2);
            t_sun.push_back(290.0f + static_cast<float>(i % 15));
            t_shade.push_back(288.0f + static_cast<float>(i % 9));
        }
        r.n_elements = n;
        r.n_bands = 3;
        r.n_materials = 2;
        r.spectra.absorbed_top = view(top);
        r.spectra.absorbed_bottom = view(bottom);
        r.spectra.absorbed_direct = view(direct);
        r.spectra.wavelengths = view(wavelengths);
        r.spectra.sunlit_fraction = view(sunlit);
        r.spectra.material_ids = view(ids);
        r.spectra.material_active = view(active);
        r.material_fluorescent = view(fluorescent);
        r.formulation = view(formulation);
        r.spectra.absorption_driver_fraction = view(driver);
        // The view named element_temperature carries the sunlit temperatures; the shaded ones have
        // their own field.
        r.element_temperature = view(t_sun);
        r.element_temperature_shaded = view(t_shade);
        r.vcmax25 = view(vcmax);
        r.jmax25 = view(jmax);
        r.rd25 = view(rd);
        r.ball_berry_slope = view(slope);
        r.ball_berry_intercept = view(intercept);
        r.quantum_yield = view(qy);
        r.co2 = 400.0f;
        r.relative_humidity = 0.6f;
        r.pressure = 101325.0f;
        r.oxygen = 209.0f;
        r.vapor_pressure = 1500.0f;
        r.max_iterations = 100;
        r.tolerance = 1e-4f;
    }
};

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    // Compares bytes, not values: equal NaNs match, while 0 and -0 differ. The size test comes
    // first so that memcmp stays within both arrays.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Runs f with 1 and with 4 OpenMP threads.
template <class F>
auto with_threads(int n, F f) {
    // The thread limit outlives the call, so the old one is put back for the tests that run later
    // in the same process.
    const int before = omp_get_max_threads();
    omp_set_num_threads(n);
    auto result = f();
    omp_set_num_threads(before);
    return result;
}

TEST(PlantProcessesCpu, ResultsDoNotDependOnTheThreadCount) {
    // 997 and 1013 both leave a remainder of 1 when divided by 4, so four threads cannot get equal
    // shares.
    PhysiologyFixture phys(997, 3);
    phys.energy_balance();
    PhotosynthesisFixture ps(1013);
    const scene::SceneContent content;
    // Both lambdas capture by reference, so the runs with one and four threads read the very same
    // request.
    auto physiology = [&] { return embree::solve_physiology_elements_cpu(phys.r); };
    auto photosynthesis = [&] { return embree::run_photosynthesis_process_static_cpu(content, ps.r); };
    const PhysiologyResult p1 = with_threads(1, physiology), p4 = with_threads(4, physiology);
    EXPECT_TRUE(same_bits(p1.an, p4.an) && same_bits(p1.gs, p4.gs) && same_bits(p1.ci, p4.ci) &&
                same_bits(p1.temperature, p4.temperature) && same_bits(p1.latent_heat, p4.latent_heat) &&
                same_bits(p1.converged, p4.converged));
    const PhotosynthesisProcessResult s1 = with_threads(1, photosynthesis), s4 = with_threads(4, photosynthesis);
    EXPECT_TRUE(same_bits(s1.an, s4.an) && same_bits(s1.gs, s4.gs) && same_bits(s1.phi_f, s4.phi_f) &&
                same_bits(s1.apar_sunlit, s4.apar_sunlit) && same_bits(s1.converged, s4.converged) &&
                same_bits(s1.environment_fingerprint, s4.environment_fingerprint));
    // Both formulations and the unsolved elements took part.
    EXPECT_EQ(s1.formulation[0], 1);
    // Elements 0, 1 and 4 have ids 0, 1 and -1. The first two take their material's formulation, 1
    // and 0, and the element without a material is marked 255.
    EXPECT_EQ(s1.formulation[1], 0);
    EXPECT_EQ(s1.formulation[4], 255);
    EXPECT_EQ(p1.execution.executor, "embree.cpu.physiology_solver");
}

TEST(PlantRequests, PhysiologyCheckOrder) {
    PhysiologyFixture f(4, 2);
    struct Case {
        // A plain function pointer is enough because the edits capture nothing; each works on the
        // fixture it is handed.
        void (*edit)(PhysiologyFixture&);
        const char* message;
    };
    const Case cases[] = {
        {[](PhysiologyFixture& x) { x.r.n_elements = 0; }, "n_elements must be positive"},
        {[](PhysiologyFixture& x) { x.r.n_bands = -1; }, "n_bands must be positive"},
        {[](PhysiologyFixture& x) {
             // The buffers still hold 4 elements, so getting the max_iterations message proves
             // that this check runs before the lengths are compared.
             x.r.n_elements = std::numeric_limits<std::int32_t>::max();
             x.r.max_iterations = 0;
         },
         "max_iterations must be positive"},
        {[](PhysiologyFixture& x) { x.r.apar.data = nullptr; }, "apar buffer length mismatch"},
        {[](PhysiologyFixture& x) { x.r.quantum_yield.size = 3; }, "quantum_yield buffer length mismatch"},
        {[](PhysiologyFixture& x) { x.vpd[2] = NAN; }, "vpd contains a non-finite value"},
        {[](PhysiologyFixture& x) { x.vpd[2] = -1.0f; }, "physiology input is outside its physical domain"},
        {[](PhysiologyFixture& x) {
             x.energy_balance();
             x.r.stomata_sides.data = nullptr;
         },
         "stomata_sides buffer length mismatch"},
        {[](PhysiologyFixture& x) {
             x.energy_balance();
             // Written after the view was taken, but in place, so the request sees 0.5.
             x.sidedness[1] = 0.5f;
         },
         "dynamic physiology input is outside its physical domain"},
    };
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_physiology_request(f.r); }), "");
    for (const Case& c : cases) {
        // A fresh fixture for each row keeps one edit from hiding the next.
        PhysiologyFixture x(4, 2);
        c.edit(x);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_physiology_request(x.r); }), c.message);
    }
    // The size function tests the bands first.
    PhysiologyFixture x(4, 2);
    // Both counts are wrong at once, so the message reveals the order of the tests.
    x.r.n_elements = 0;
    x.r.n_bands = 0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { physiology_apar_size(x.r); }), "n_bands must be positive");
    EXPECT_EQ(physiology_apar_size(f.r), 8u);
    // jmax25 0 is a valid physiology input, but not for the capacity-only solver.
    f.jmax[3] = 0.0f;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_physiology_request(f.r); }), "");
    // Requires only that some message comes back, without fixing its wording.
    EXPECT_NE(message_of<std::invalid_argument>([&] { require_physiology_capacity(f.r); }), "");
}

TEST(PlantRequests, SpectrumSizesAndSelection) {
    PhotosynthesisFixture f(5);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_photosynthesis_request(f.r); }), "");
    f.r.n_materials = 0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_photosynthesis_request(f.r); }),
              "photosynthesis n_materials must be positive");
    f.r.n_materials = 2;
    // The arrays still have their old lengths, so this also shows that the indexing limit is
    // tested before any buffer.
    f.r.n_bands = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_photosynthesis_request(f.r); }),
              "photosynthesis spectrum exceeds native device indexing");
    // The product 10737418235 does not fit in 32 bits; the size function returns it in full and
    // leaves refusing it to the validator.
    EXPECT_EQ(photosynthesis_spectrum_size(f.r), 5ull * 2147483647ull);
    // Put back so that the next check gets past the size limit and reaches the selection arrays.
    f.r.n_bands = 3;

    // Only the partition flags given: the selection is on and its first array is missing.
    const std::vector<std::uint8_t> valid(5, 1);
    f.r.spectra.absorption_partition_valid = view(valid);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_photosynthesis_request(f.r); }),
              "selected_absorbed_top buffer length mismatch");

    AbsorbedParRequest par;
    par.n_elements = 3;
    par.n_bands = 0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_absorbed_par_request(par); }),
              "absorbed PAR n_bands must be positive");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { absorbed_par_spectrum_size(par); }),
              "absorbed PAR n_bands must be positive");
    // With positive counts the check moves on to the buffers, and absorbed_top is the first one
    // found missing.
    par.n_bands = 2;
    par.n_materials = 1;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_absorbed_par_request(par); }),
              "absorbed_top buffer length mismatch");
}

TEST(PlantRequests, EnvironmentFingerprintIsFnv1a) {
    // FNV-1a of the bytes by hand: version 2, five floats, formulation, active.
    std::vector<std::uint8_t> bytes = {2, 0, 0, 0};
    // The order is part of the hash: relative humidity goes last, after the vapour pressure of
    // 1500.
    for (float v : {400.0f, 101325.0f, 209.0f, 1500.0f, 0.6f}) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        // Low byte first by shifting, whatever the host's byte order: 400.0f has the bits
        // 0x43C80000 and adds 00, 00, C8, 43.
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
    // Formulation and active flag take one byte each, which makes 4 + 20 + 2 = 26 bytes in all.
    bytes.push_back(0);
    bytes.push_back(1);
    std::uint64_t h = 14695981039346656037ull;
    // The xor comes before the multiplication; the other order would be plain FNV-1. The unsigned
    // product wraps modulo 2^64, as the hash requires.
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    EXPECT_EQ(photosynthesis_environment_fingerprint(2, 400.0f, 101325.0f, 209.0f, 1500.0f, 0.6f, 0, 1), h);
}

}  // namespace
