// The shared Python face of the photon runs: malformed arguments are refused
// with their messages before any run starts, and results become dicts whose
// keys and shapes follow the request, through the embedded interpreter.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/cpu/backend_record.h"
#include "core/binding/photon_run_shells.h"
#include "core/capabilities/scene/scene_content.h"
#include "tests/native/test_support.h"

namespace py = pybind11;
using namespace vorn;
using binding::CArray;

namespace {

// Python dicts iterate in insertion order, so comparing this vector with a literal list pins the
// order in which the keys were added as well as their names.
std::vector<std::string> keys_of(const py::dict& d) {
    std::vector<std::string> keys;
    for (auto item : d) keys.push_back(py::cast<std::string>(item.first));
    return keys;
}

// The borrow neither converts nor checks, so the handle must already be a numpy array. The
// dimensions are copied out, and the result outlives the array.
std::vector<py::ssize_t> shape_of(const py::handle& a) {
    const py::array array = py::reinterpret_borrow<py::array>(a);
    return std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim());
}

// An empty shape means one dimension of v.size() entries, so floats({}) is a zero-length 1-D
// array. With an explicit shape the product of its dimensions must be at least v.size(), because
// the copy writes every value without a bounds check; a larger product leaves the tail unset.
CArray<float> floats(std::vector<float> v, std::vector<py::ssize_t> shape = {}) {
    if (shape.empty()) shape = {static_cast<py::ssize_t>(v.size())};
    CArray<float> a(shape);
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// A run that fills every output the request asks for, with the right sizes.
struct FakeForward {
    // Counts every call on this object, so a test can show that a refusal came before the run. It
    // is never reset; tests that need zero start with a new fake.
    int calls = 0;
    // A copy of the latest request, overwritten by each call, so check it before the next run.
    OpticalForwardRequest seen;
    // Switches on the four outputs that no field of the request asks for here: escaped, incident
    // and the direct and diffuse grids.
    bool media = false;
    OpticalForwardResult operator()(const OpticalForwardRequest& q) {
        ++calls;
        seen = q;
        OpticalForwardResult r;
        // The first factor is widened before the multiplication, so the whole product is computed
        // in std::size_t. For nx 4, ny 3, three boundaries and one band this is 2 * 3 * 4 * 1 = 24
        // values.
        const std::size_t grid = static_cast<std::size_t>(q.layers()) * q.ny * q.nx * q.num_bands;
        const std::size_t b = static_cast<std::size_t>(q.num_bands);
        r.grid.assign(grid, 1.0f);
        // Three rows of one value per band, which is what makes the dict entry (3, bands).
        if (q.per_leaf) r.leaf.assign(3 * b, 2.0f);
        // One request, the direction count, brings two outputs: brf has a row per direction, while
        // albedo has a single value per band.
        if (q.num_brf_dirs > 0) {
            r.brf.assign(static_cast<std::size_t>(q.num_brf_dirs) * b, 3.0f);
            r.albedo.assign(b, 4.0f);
        }
        // Instance 0 is a real terrain; only negative ids mean that none was named.
        if (q.terrain_instance_id >= 0) r.terrain.assign(b, 5.0f);
        if (media) {
            r.escaped.assign(b, 6.0f);
            r.incident.assign(b, 7.0f);
            // The two halves add up to the 1.0 in each cell of the full grid.
            r.grid_direct.assign(grid, 0.5f);
            r.grid_diffuse.assign(grid, 0.5f);
        }
        r.execution = ExecutionRecord(BackendIdentity::embree, WorkflowIdentity::optical_forward,
                                      "embree.cpu.optical_forward", true);
        return r;
    }
};

py::dict forward(FakeForward& run, std::int32_t nx, std::int32_t ny, const CArray<float>& layers,
                 std::int32_t bands = 1, bool per_leaf = false, const CArray<float>& dirs = CArray<float>(0),
                 std::int32_t num_dirs = 0, std::int32_t terrain = -1) {
    // The lambda captures the fake by reference, so calls and seen are updated in the caller's
    // object even if the shell copies the callable it is given.
    return binding::run_simulate_forward([&](const OpticalForwardRequest& q) { return run(q); }, nx, ny, layers, 1000,
                                         bands, per_leaf, dirs, num_dirs, 1.0f, 16, terrain, py::none(), {});
}

struct FakeFlux {
    int calls = 0;
    OpticalFluxRequest seen;
    OpticalFluxResult operator()(const OpticalFluxRequest& q) {
        ++calls;
        seen = q;
        OpticalFluxResult r;
        // Cells times bands, widened first as in the forward fake: a 3 x 2 map with two bands
        // holds 12 values.
        const std::size_t map = static_cast<std::size_t>(q.nx) * q.ny * q.num_bands;
        r.downwelling.assign(map, 1.0f);
        r.upwelling.assign(map, 0.5f);
        // The direct and diffuse parts are filled only on request and sum to the downwelling
        // value, 0.75 + 0.25 = 1.
        if (q.decompose) {
            r.downwelling_direct.assign(map, 0.75f);
            r.downwelling_diffuse.assign(map, 0.25f);
        }
        if (q.terrain_instance_id >= 0) r.terrain.assign(static_cast<std::size_t>(q.num_bands), 0.1f);
        r.execution = ExecutionRecord(BackendIdentity::embree, WorkflowIdentity::optical_flux, "embree.cpu.optical_flux",
                                      true);
        return r;
    }
};

py::dict flux(FakeFlux& run, std::int32_t nx, std::int32_t ny, std::int64_t photons, std::int32_t bands,
              bool decompose = false, std::int32_t terrain = -1) {
    // The 5 passed just before decompose is what the tests later find in rr_depth. As in the
    // forward helper, the reference capture keeps the counts in the caller's fake.
    return binding::run_simulate_flux(kEmbreeBackend, [&](const OpticalFluxRequest& q) { return run(q); }, nx, ny,
                                      photons, bands, 1.0f, 0, 16, 5, decompose, terrain, py::none(), {});
}

}  // namespace

TEST(PhotonRunShells, MalformedForwardArgumentsAreRefusedBeforeTheRun) {
    const std::string kDims = "absorption grid dimensions and band count must be positive";
    // The limit is 2^31 - 1 = 2147483647 elements. 46341 is the smallest square side that passes
    // it: 46341 * 46341 = 2147488281, while 46340 * 46340 = 2147395600 still fits.
    const std::string kOverflow = "absorption grid element count exceeds signed device index range";
    const std::string kDirs = "brf_directions must hold 3 x num_brf_dirs values";
    struct Case {
        const char* name;
        // Takes the fake as an argument instead of capturing one, so the loop can give every case
        // its own call counter.
        std::function<py::dict(FakeForward&)> call;
        std::string message;
    };
    const CArray<float> two = floats({0.0f, 1.0f});
    // The overflow cases reach the limit at different factors. 2049 boundaries are 2048 layers,
    // and 2048 * 1024 * 1024 is 2^31, one too many; 65536 * 1024 * 32 gives the same 2^31 although
    // cells and layers alone fit. For directions, a count of 2 needs 6 values and gets 5, and a
    // count of 1 needs 3 and gets none.
    const std::vector<Case> cases = {
        {"one layer boundary", [&](FakeForward& r) { return forward(r, 1, 1, floats({0.0f})); },
         "layer_heights must have at least 2 entries"},
        {"no layer boundary", [&](FakeForward& r) { return forward(r, 1, 1, floats({})); },
         "layer_heights must have at least 2 entries"},
        {"two-dimensional layers", [&](FakeForward& r) { return forward(r, 1, 1, floats({0, 1, 2, 3}, {2, 2})); },
         "array has incorrect number of dimensions: 2; expected 1"},
        {"nx 0", [&](FakeForward& r) { return forward(r, 0, 4, two); }, kDims},
        {"ny negative", [&](FakeForward& r) { return forward(r, 4, -1, two); }, kDims},
        {"no bands", [&](FakeForward& r) { return forward(r, 4, 4, two, 0); }, kDims},
        {"cells beyond 32 bits", [&](FakeForward& r) { return forward(r, 46341, 46341, two); }, kOverflow},
        {"layers times cells beyond 32 bits",
         [&](FakeForward& r) { return forward(r, 1024, 1024, floats(std::vector<float>(2049, 0.0f))); }, kOverflow},
        {"bands times grid beyond 32 bits", [&](FakeForward& r) { return forward(r, 65536, 1024, two, 32); },
         kOverflow},
        {"too few direction values",
         [&](FakeForward& r) { return forward(r, 1, 1, two, 1, false, floats({0, 0, 1, 0, 0}), 2); }, kDirs},
        {"default directions with a count", [&](FakeForward& r) { return forward(r, 1, 1, two, 1, false, floats({}), 1); },
         kDirs},
    };
    for (const Case& c : cases) {
        FakeForward run;
        // message_of gives an empty string when nothing is thrown, so a case that was wrongly
        // accepted fails on the message as well as on the call count.
        const std::string message = test::message_of([&] { c.call(run); });
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(run.calls, 0) << c.name;
    }
    // Kinds: too few boundaries is a runtime error, sizes are invalid arguments, overflow its own.
    FakeForward run;
    // The C++ type matters to Python callers, since pybind11 turns runtime_error into
    // RuntimeError, invalid_argument into ValueError and overflow_error into OverflowError.
    // Changing a type here changes what scripts have to catch.
    EXPECT_EQ(test::message_of<std::runtime_error>([&] { forward(run, 1, 1, floats({0.0f})); }),
              "layer_heights must have at least 2 entries");
    EXPECT_EQ(test::message_of<std::invalid_argument>([&] { forward(run, 0, 1, two); }), kDims);
    EXPECT_EQ(test::message_of<std::overflow_error>([&] { forward(run, 46341, 46341, two); }), kOverflow);
}

TEST(PhotonRunShells, ForwardDictFollowsTheRequest) {
    FakeForward run;
    // Directions as a (2, 3) array are read flat; a longer array is accepted.
    py::dict plain = forward(run, 4, 3, floats({0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(keys_of(plain), (std::vector<std::string>{"grid", "_execution"}));
    // The axes are layer, y, x, band, so nx comes after ny: three boundaries give 2 layers, then
    // ny 3, nx 4 and one band.
    EXPECT_EQ(shape_of(plain["grid"]), (std::vector<py::ssize_t>{2, 3, 4, 1}));
    // The helper passes no such depth, so this 3 is set on the way to the run; flux runs get 5
    // from their own helper.
    EXPECT_EQ(run.seen.rr_depth, 3);
    EXPECT_EQ(run.seen.num_threads, 0);

    run.media = true;
    // Two directions need 6 values, and the seventh is surplus. Terrain instance 0 checks that
    // zero counts as named.
    py::dict full = forward(run, 2, 1, floats({0.0f, 1.0f}), 3, true, floats({0, 0, 1, 0.5f, 0, 0.8f, 9}, {7}), 2, 0);
    EXPECT_EQ(keys_of(full), (std::vector<std::string>{"grid", "leaf", "brf", "albedo", "terrain", "escaped", "incident",
                                                      "grid_direct", "grid_diffuse", "_execution"}));
    EXPECT_EQ(shape_of(full["leaf"]), (std::vector<py::ssize_t>{3, 3}));
    // The row count comes from num_brf_dirs and not from the array, so 7 values still give two
    // rows.
    EXPECT_EQ(shape_of(full["brf"]), (std::vector<py::ssize_t>{2, 3}));
    EXPECT_EQ(shape_of(full["terrain"]), (std::vector<py::ssize_t>{3}));
    EXPECT_EQ(shape_of(full["grid_direct"]), (std::vector<py::ssize_t>{1, 1, 2, 3}));
    // The surplus value is handed on rather than cut off, so a run must go by num_brf_dirs and not
    // by the size of this vector.
    EXPECT_EQ(run.seen.brf_directions.size(), 7u);
    EXPECT_EQ(py::cast<std::string>(full["_execution"]["workflow"]), "optical_forward");

    py::dict matrix = forward(run, 1, 1, floats({0.0f, 1.0f}), 1, false, floats({0, 0, 1, 1, 0, 1}, {2, 3}), 2);
    EXPECT_EQ(shape_of(matrix["brf"]), (std::vector<py::ssize_t>{2, 1}));
    // A (2, 3) array is flattened row by row, which keeps the three components of each direction
    // together.
    EXPECT_EQ(run.seen.brf_directions, (std::vector<float>{0, 0, 1, 1, 0, 1}));

    // Directions are ignored, whatever their shape, without a count.
    py::dict ignored = forward(run, 1, 1, floats({0.0f, 1.0f}), 1, false, floats({1, 2, 3, 4}, {2, 2}), 0);
    // The (2, 2) array has neither one dimension nor a multiple of three values, yet nothing is
    // refused when the count is 0, and the run receives no directions at all.
    EXPECT_FALSE(ignored.contains("brf"));
    EXPECT_TRUE(run.seen.brf_directions.empty());
}

TEST(PhotonRunShells, MalformedFluxAndFourComponentArgumentsAreRefused) {
    const std::string kDims = "irradiance-map grid dimensions and band count must be positive";
    const std::string kOverflow = "irradiance-map grid element count exceeds signed device index range";
    struct Case {
        const char* name;
        std::int32_t nx, ny;
        std::int64_t photons;
        std::int32_t bands;
        std::string message;
    };
    // 32768 * 32768 = 2^30 cells fit the index range, but two bands make 2^31 elements, so the
    // band count has to be part of the check.
    const std::vector<Case> cases = {
        {"nx 0", 0, 1, 10, 1, kDims},
        {"ny 0", 1, 0, 10, 1, kDims},
        {"no bands", 2, 2, 10, 0, kDims},
        {"cells beyond 32 bits", 46341, 46341, 10, 1, kOverflow},
        {"elements beyond 32 bits", 32768, 32768, 10, 2, kOverflow},
        {"no photons", 2, 2, 0, 1, "Embree flux photon count must be positive"},
        {"negative photons", 2, 2, -5, 1, "Embree flux photon count must be positive"},
    };
    for (const Case& c : cases) {
        FakeFlux run;
        EXPECT_EQ(test::message_of([&] { flux(run, c.nx, c.ny, c.photons, c.bands); }), c.message) << c.name;
        EXPECT_EQ(run.calls, 0) << c.name;
    }

    // Counts outside the lambda because the std::function holds its own copy of it; the reference
    // capture makes every copy share this counter.
    int four_calls = 0;
    const binding::FourComponentRun four = [&](const FourComponentRequest&) {
        ++four_calls;
        return FourComponentResult{};
    };
    // The limit depends on the machine the test runs on, so the expected message and the first
    // refused value, limit + 1, are built from it at run time.
    const std::int32_t limit = max_run_threads();
    const std::string kThreads = "num_threads must be at most " + std::to_string(limit) +
                                 " (four per hardware thread); 0 uses every hardware thread";
    struct FourCase {
        std::int32_t samples, threads;
        std::string message;
    };
    for (const FourCase& c : {FourCase{0, 0, "num_samples must be at least 1"},
                              FourCase{-3, 1, "num_samples must be at least 1"}, FourCase{8, limit + 1, kThreads},
                              FourCase{8, 1 << 30, kThreads}}) {
        EXPECT_EQ(test::message_of<std::invalid_argument>(
                      [&] { binding::run_simulate_four_component(four, c.samples, -1, c.threads); }),
                  c.message);
    }
    EXPECT_EQ(four_calls, 0);
}

TEST(PhotonRunShells, FluxDictAndTerrainInstance) {
    FakeFlux run;
    py::dict plain = flux(run, 3, 2, 100, 2);
    EXPECT_EQ(keys_of(plain), (std::vector<std::string>{"downwelling", "upwelling", "_execution"}));
    // Maps are indexed y, x, band: nx 3 and ny 2 come out as (2, 3, 2).
    EXPECT_EQ(shape_of(plain["downwelling"]), (std::vector<py::ssize_t>{2, 3, 2}));
    EXPECT_EQ(run.seen.terrain_instance_id, -1);  // no terrain unless named

    py::dict parts = flux(run, 3, 2, 100, 2, true, 4);
    EXPECT_EQ(keys_of(parts), (std::vector<std::string>{"downwelling", "upwelling", "downwelling_direct",
                                                       "downwelling_diffuse", "terrain", "_execution"}));
    EXPECT_EQ(run.seen.terrain_instance_id, 4);
    EXPECT_EQ(run.seen.rr_depth, 5);
    EXPECT_EQ(run.seen.num_threads, 0);
}

TEST(PhotonRunShells, FourComponentDictAndNegativeThreadsMeanEveryThread) {
    FourComponentRequest seen;
    const binding::FourComponentRun four = [&](const FourComponentRequest& q) {
        seen = q;
        FourComponentResult r;
        r.width = 3;
        r.height = 2;
        // Width 3 and height 2 make 6 pixels, with one label and four fractions each, hence 6 and
        // 24 values. The unequal sides would reveal swapped axes in the dict.
        r.labels.assign(6, kLabelShadedTerrain);
        r.fractions.assign(24, 0.25f);
        r.execution = ExecutionRecord(BackendIdentity::embree, WorkflowIdentity::four_component_classification,
                                      "embree.cpu.four_component", true);
        return r;
    };
    py::dict d = binding::run_simulate_four_component(four, 16, 2, -4);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"labels", "fractions", "_execution"}));
    EXPECT_EQ(shape_of(d["labels"]), (std::vector<py::ssize_t>{2, 3}));
    EXPECT_EQ(shape_of(d["fractions"]), (std::vector<py::ssize_t>{2, 3, 4}));
    // Kind 'u' is numpy's code for unsigned integers; the labels must not arrive as signed or
    // floating values.
    EXPECT_EQ(py::cast<py::array>(d["labels"]).dtype().kind(), 'u');
    EXPECT_EQ(seen.num_samples, 16);
    EXPECT_EQ(seen.terrain_instance_id, 2);
    // The shell passes the negative count through unchanged, so whatever runs the request has to
    // interpret it.
    EXPECT_EQ(seen.num_threads, -4);
}

// These checks call the dict builders directly with hand-made results. A vector shaped with the
// wrong size would let Python read beyond its data, so a mismatch has to throw; logic_error marks
// it as a fault of the run and not of the caller's arguments.
TEST(PhotonRunShells, ResultsThatDoNotMatchTheRequestAreNeverShaped) {
    OpticalForwardRequest q;
    q.nx = 2;
    q.ny = 2;
    q.layer_heights = {0.0f, 1.0f};
    q.num_bands = 2;
    q.per_leaf = true;
    OpticalForwardResult r;
    r.grid.assign(7, 0.0f);  // one short of 8
    EXPECT_EQ(test::message_of<std::logic_error>([&] { binding::forward_result_dict(q, r); }),
              "forward result sizes are inconsistent");
    // The grid now has its full 1 * 2 * 2 * 2 = 8 values, so the leaf size is what triggers the
    // second error.
    r.grid.assign(8, 0.0f);
    r.leaf.assign(5, 0.0f);  // not whole rows of 2 bands
    EXPECT_EQ(test::message_of<std::logic_error>([&] { binding::forward_result_dict(q, r); }),
              "forward result sizes are inconsistent");

    OpticalFluxRequest f;
    f.nx = f.ny = 1;
    f.num_bands = 1;
    f.decompose = true;
    OpticalFluxResult fr;
    // One value is right for a 1 x 1 map with one band, which leaves the absent direct and diffuse
    // parts as the mismatch.
    fr.downwelling = fr.upwelling = {1.0f};  // the decomposed parts are missing
    EXPECT_EQ(test::message_of<std::logic_error>([&] { binding::flux_result_dict(f, fr); }),
              "flux result sizes are inconsistent");

    FourComponentResult four;
    four.width = 2;
    // Such an image needs 4 labels and 16 fractions.
    four.height = 2;  // empty vectors for a 2 x 2 image
    EXPECT_EQ(test::message_of<std::logic_error>([&] { binding::four_component_result_dict(four); }),
              "four-component result sizes are inconsistent");
}

namespace {

struct FakeScene {
    int runs = 0;
    scene::SceneContent scene_content;  // what the shells read before a run (the sun; no surfaces, so the range warning stays silent)
    const scene::SceneContent& content() const { return scene_content; }
};

OpticalFluxResult fake_flux(FakeScene& scene, const OpticalFluxRequest& q) {
    // The count lives in the scene because the FakeFlux below is new on every call and its own
    // counter is lost.
    ++scene.runs;
    FakeFlux run;
    return run(q);
}

FourComponentResult fake_four(FakeScene& scene, const FourComponentRequest&) {
    ++scene.runs;
    // Width, height and vectors keep their defaults, which the module test sees as a consistent 0
    // x 0 image.
    FourComponentResult r;
    r.execution = ExecutionRecord(BackendIdentity::embree, WorkflowIdentity::four_component_classification,
                                  "embree.cpu.four_component", true);
    return r;
}

// A fresh module holding the scene class (registered once per process).
py::module_ fake_module(const char* name) {
    // Calling ModuleType makes a module that is not entered in sys.modules, so each test gets an
    // empty namespace and functions bound by one test don't show up in another.
    py::module_ m = py::module_::import("types").attr("ModuleType")(name);
    // pybind11 throws when a C++ type is registered a second time. Looking it up first lets the
    // tests run in any order or alone: the first to arrive registers the class and later ones
    // reuse the Python type.
    if (py::detail::get_type_info(typeid(FakeScene)) == nullptr) {
        py::class_<FakeScene>(m, "FakeScene").def(py::init<>());
    } else {
        m.attr("FakeScene") = py::type::of<FakeScene>();
    }
    return m;
}

}  // namespace

TEST(PhotonRunShells, ModulesAddTheFunctionsTheyHaveRunsFor) {
    py::module_ m = fake_module("photon_shell_test");
    binding::PhotonRuns<FakeScene> runs;
    // Only two of the three runs are set; the forward one stays empty, and that decides which
    // functions the module gets.
    runs.flux = &fake_flux;
    runs.four_component = &fake_four;
    binding::def_photon_run_shells(m, runs, kEmbreeBackend);
    EXPECT_FALSE(py::hasattr(m, "simulate_forward_cpu"));  // no forward run: no function

    py::object scene = m.attr("FakeScene")();
    using namespace py::literals;
    // The positional arguments after the scene are nx 2, ny 3, 100 photons and one band, which
    // gives the (3, 2, 1) shape below.
    py::dict d = m.attr("simulate_flux_cpu")(scene, 2, 3, 100, 1, "decompose"_a = true, "terrain_instance_id"_a = 1);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"downwelling", "upwelling", "downwelling_direct",
                                                   "downwelling_diffuse", "terrain", "_execution"}));
    EXPECT_EQ(shape_of(d["downwelling"]), (std::vector<py::ssize_t>{3, 2, 1}));
    // A 0 x 0 image for the default 64 samples.
    py::dict f = m.attr("simulate_four_component_cpu")(scene);
    EXPECT_EQ(shape_of(f["fractions"]), (std::vector<py::ssize_t>{0, 0, 4}));
    // The cast refers to the object Python holds, so a count of 2, one flux and one four-component
    // run, also shows that the shells passed on the scene itself and not a copy.
    EXPECT_EQ(py::cast<FakeScene&>(scene).runs, 2);
    const std::string doc = py::cast<std::string>(m.attr("simulate_four_component_cpu").attr("__doc__"));
    // Searches for a fragment because pybind11 puts the generated signature in front of the
    // docstring.
    EXPECT_NE(doc.find("on the Embree CPU backend (Orthographic sensor only)"), std::string::npos);

    // Refusals reach Python as ValueError before the run.
    try {
        m.attr("simulate_flux_cpu")(scene, 0, 3, 100, 1);
        // Without this line a call that failed to throw would skip the catch block and pass
        // unnoticed.
        ADD_FAILURE() << "no error";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_ValueError));
        EXPECT_NE(std::string(e.what()).find("irradiance-map grid dimensions and band count must be positive"),
                  std::string::npos);
    }
    // Still the two earlier runs: the refused call never reached the fake.
    EXPECT_EQ(py::cast<FakeScene&>(scene).runs, 2);
}

TEST(PhotonRunShells, ForwardKeywordsAndDefaults) {
    py::module_ m = fake_module("photon_forward_test");
    binding::PhotonRuns<FakeScene> runs;
    // The defaults are checked inside the run, where the request is at hand. These expectations
    // would be skipped silently if the run were never called, so the count at the end of the test
    // matters.
    runs.forward = [](FakeScene& scene, const OpticalForwardRequest& q) {
        ++scene.runs;
        FakeForward run;
        OpticalForwardResult r = run(q);
        // The defaults the Python caller did not give.
        EXPECT_EQ(q.num_photons, 10000000);
        EXPECT_EQ(q.max_depth, 16);
        EXPECT_EQ(q.terrain_instance_id, -1);
        EXPECT_FLOAT_EQ(q.prob_sun, 1.0f);
        return r;
    };
    binding::def_photon_run_shells(m, runs, kEmbreeBackend);
    py::object scene = m.attr("FakeScene")();
    using namespace py::literals;
    // A plain Python list of floats, not a numpy array, shows that the binding converts sequences
    // to the float array it needs.
    py::list heights;
    heights.append(0.0);
    heights.append(1.0);
    heights.append(2.0);
    py::dict d = m.attr("simulate_forward_cpu")(scene, "layer_heights"_a = heights);
    // Three boundaries give two layers; ny, nx and the band count were not given and default to 1.
    EXPECT_EQ(shape_of(d["grid"]), (std::vector<py::ssize_t>{2, 1, 1, 1}));
    EXPECT_FALSE(d.contains("brf"));
    // layer_heights has no default.
    try {
        // The two numbers fill nx and ny, so layer_heights is missing. pybind11 rejects the call
        // while matching arguments, which is why this is a TypeError and not one of the shell's
        // own messages.
        m.attr("simulate_forward_cpu")(scene, 4, 4);
        ADD_FAILURE() << "no error";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_TypeError));
    }
    // Only the first call ran, which also proves that the expectations inside the lambda were
    // evaluated.
    EXPECT_EQ(py::cast<FakeScene&>(scene).runs, 1);
}
