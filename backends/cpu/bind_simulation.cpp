// The CPU module's simulation functions: Python arguments in, the transport
// drivers on the calling thread, result dicts with "_execution" out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "backends/cpu/backward_run.h"
#include "backends/cpu/brf_frame.h"
#include "backends/cpu/lidar_run.h"
#include "backends/cpu/module_body.h"
#include "backends/cpu/photon_runs.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/cpu/turbid_sampling.h"
#include "core/binding/array_readers.h"
#include "core/binding/brf_footprint.h"
#include "core/binding/int_arguments.h"
#include "core/binding/lidar_run_shell.h"
#include "core/binding/photon_run_shells.h"
#include "core/binding/progress.h"
#include "core/binding/results.h"
#include "core/binding/run_docs.h"
#include "core/binding/scene_change.h"
#include "core/binding/sun_warning.h"
#include "core/binding/surface_parameter_warning.h"
#include "core/binding/turbid_emitter_warning.h"
#include "core/binding/turbid_sampling_payload.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

using binding::CArray;
using Scene = EmbreeSceneManager;

// Installs the BRF call's sensors, and puts the scene's own back when the
// call leaves, however it leaves.
class SensorRestore {
public:
    // Takes copies of the sensor block, tail and terrain flag, so later installs cannot alter what
    // will be put back. No guard is taken here, since the scene is only read.
    explicit SensorRestore(Scene& scene)
        : scene_(scene),
          block_(scene.content().sensor),
          tail_(scene.content().sensor_tail),
          terrain_(scene.content().terrain_following) {}
    ~SensorRestore() {
        // A first install that was refused leaves the flag false, so nothing is locked and nothing
        // is written back.
        if (!installed_) return;
        // The guard that let the install in lets this in: nothing of the
        // call holds the scene between its directions.
        auto guard = binding::relock_scene_for_change(scene_);
        // All three saved parts go back together, since set_sensor takes them as one.
        scene_.content().set_sensor(block_, tail_, terrain_);
    }
    // Copying is ruled out because two objects would each write the saved sensor back, the second
    // one possibly over a later change.
    SensorRestore(const SensorRestore&) = delete;
    SensorRestore& operator=(const SensorRestore&) = delete;

    // Refused, as any change, while a progress callback of a run on the
    // scene runs (a BRF call started from it).
    void install(const scene::SensorBlock& block) {
        auto guard = binding::lock_scene_for_change(scene_);
        // Only the block is new; the saved tail and terrain flag are passed on unchanged.
        scene_.content().set_sensor(block, tail_, terrain_);
        // Set after the change has gone through, so a throw from the lock leaves the destructor
        // with nothing to undo.
        installed_ = true;
    }

    // The scene's own block as saved, not the one installed last. The views are built from it.
    const scene::SensorBlock& block() const { return block_; }

private:
    Scene& scene_;
    scene::SensorBlock block_;
    scene::SensorTail tail_;
    bool terrain_;
    // Becomes true at the first successful install and stays true, so many installs still lead to
    // one restore.
    bool installed_ = false;
};

py::dict simulate(Scene& scene, const binding::Int32Argument& spp, const binding::Int32Argument& max_depth,
                  const py::object& progress, const py::object& outputs,
                  const binding::Int32Argument& max_output_order) {
    // The integer arguments are converted before the warnings and the run, each under the Python
    // name it was passed by.
    const std::int32_t samples = spp.get("spp");
    const std::int32_t depth = max_depth.get("max_depth");
    const std::int32_t order = max_output_order.get("max_output_order");
    binding::warn_turbid_media_without_thermal_source(scene, "_embree");
    binding::warn_sun_below_horizon(scene.content(), "simulate_cpu");
    binding::warn_surface_parameters(scene.content(), "simulate_cpu");
    // The callback is made with the scene and the entry's name, which ties it to this run.
    const runtime::ProgressCallback callback = binding::make_progress_callback(progress, {&scene, "simulate_cpu"});
    const OpticalOutputSelection selection = binding::parse_optical_outputs(outputs, order);
    const OpticalBackwardResult result =
        run_optical_backward_cpu(scene, samples, depth, backend::kCameraRouletteDepth, 0, callback, selection);
    return binding::assemble_optical_result(result);
}

// Runs one orthographic backward run per direction through run_brf_directions, swapping the
// scene's sensor for each. The result has one row per direction and one column per band.
py::dict simulate_brf(Scene& scene, const CArray<float>& directions, std::int64_t num_photons, std::int64_t max_depth,
                      const py::object& progress) {
    // Must come before the division by three below: it leaves only flat arrays of a positive
    // multiple of three floats. Six floats, for example, give two directions.
    backend::check_brf_arguments(directions.ndim(), directions.size(), num_photons, max_depth);
    binding::warn_brf_sensor_centre(scene.content(), "simulate_brf_cpu");
    binding::warn_sun_below_horizon(scene.content(), "simulate_brf_cpu");
    binding::warn_surface_parameters(scene.content(), "simulate_brf_cpu");
    const runtime::ProgressCallback callback = binding::make_progress_callback(progress, {&scene, "simulate_brf_cpu"});
    const std::size_t count = static_cast<std::size_t>(directions.size() / 3);
    const std::int32_t bands = scene.content().num_bands;
    backend::BrfResult result;
    // These three carry an aborted run out of the block below, so the error is raised after the
    // saved sensor's destructor has run.
    bool aborted = false;
    std::uint32_t aborted_flags = 0;
    ExecutionRecord aborted_record;
    {
        SensorRestore saved(scene);
        const scene::SceneContent& c = scene.content();
        // Worked out before the first install, while the scene still has its own sensor. Element
        // 11 of the row-major matrix is the camera's z position.
        const backend::BrfFootprint footprint = backend::brf_footprint(
            c.repetition.scene_x_size, c.repetition.scene_y_size, saved.block().ortho_width,
            saved.block().ortho_height, c.measurement_plane_height, scene.max_height(), scene.min_height(),
            saved.block().camera_to_world[11]);
        auto run_direction = [&](const backend::BrfView& view, int passes) {
            // Each direction starts from the saved block, so fields not set below keep the scene's
            // values and nothing carries over from the direction before.
            scene::SensorBlock block = saved.block();
            block.type = scene::kSensorOrthographic;
            block.width = view.width;
            block.height = view.height;
            block.ortho_width = view.ortho_w;
            block.ortho_height = view.ortho_h;
            // The length is that of the block's matrix, so view.xform must be at least as long;
            // brf_view fills 16 floats of it.
            std::memcpy(block.camera_to_world, view.xform, sizeof(block.camera_to_world));
            saved.install(block);
            // The callback is left empty because progress is reported once per direction by
            // run_brf_directions, not from inside a run.
            return run_optical_backward_cpu(scene, passes, static_cast<int>(max_depth), backend::kBrfRouletteDepth, 0,
                                            {}, OpticalOutputSelection{});
        };
        // Only an aborted run is caught here. Other exceptions pass straight through, and the
        // sensor is still restored as the block unwinds.
        try {
            result = backend::run_brf_directions(directions.data(), count, num_photons, bands, footprint,
                                                 run_direction, callback);
        } catch (const backend::BrfRunAborted& failure) {
            aborted = true;
            aborted_flags = failure.native_error_flags;
            aborted_record = failure.execution;
        }
    }
    // Raised once the sensor is back.
    if (aborted) {
        binding::raise_feature_unavailable(aborted_record, transport_abort_message(aborted_flags), aborted_flags);
    }
    py::array_t<float> brf({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(bands)});
    // The vector is laid out direction by direction with the bands side by side, which matches the
    // array's rows, so one copy is enough. With zero bands it is empty and the copy is skipped.
    if (!result.brf.empty()) std::memcpy(brf.mutable_data(), result.brf.data(), sizeof(float) * result.brf.size());
    py::dict out;
    out["brf"] = brf;
    out["_execution"] = binding::make_execution_metadata(result.execution);
    return out;
}

// Gives run_lidar_cpu the three-argument form that def_simulate_lidar is handed, with the last two
// arguments fixed and the callback among them empty.
LidarResult run_lidar(const Scene& scene, const LidarPulses& pulses, const LidarSettings& settings) {
    return run_lidar_cpu(scene, pulses, settings, 0, {});
}

}  // namespace

void bind_simulation_functions(py::module_& m) {
    // The c_str() pointer has to last only for this call, since pybind11 copies the docstring. The
    // py::arg entries must stay in the order of the function's parameters.
    m.def("simulate_cpu", &simulate,
          binding::run_doc("backward", {"scene", "spp", "max_depth", "progress", "outputs", "max_output_order"})
              .c_str(),
          py::arg("scene"), py::arg("spp") = 16, py::arg("max_depth") = 16,
          py::arg("progress") = py::none(), py::arg("outputs") = py::make_tuple("radiance"),
          py::arg("max_output_order") = 0);
    m.def("simulate_brf_cpu", &simulate_brf,
          binding::run_doc("brf", {"scene", "directions", "num_photons", "max_depth", "progress"}).c_str(),
          py::arg("scene"), py::arg("directions"), py::arg("num_photons"),
          py::arg("max_depth") = 16, py::arg("progress") = py::none());
    binding::def_photon_run_shells<Scene>(m, {&run_optical_forward_cpu, &run_optical_flux_cpu, &run_four_component_cpu});
    binding::def_simulate_lidar<Scene>(m, &run_lidar);
    binding::def_turbid_sampling_debug<EmbreeSceneManager>(m, "_embree", &sample_turbid_domain_cpu);
}

}  // namespace vorn::embree
