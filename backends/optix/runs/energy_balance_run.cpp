/*
 * Traces radiation backwards from the primitives to find what their faces absorb, either for one
 * band with results left on the device or for many bands with results downloaded. Both paths check
 * the request, make the pipeline and then its shader binding table, fill buffers kept in the
 * Simulator, write one parameter block and launch over triangle, instance and sample. The
 * multiband path cuts long requests into chunks of bands and joins the parts in host vectors.
 * Successive runs share the buffers, so an optional input gets a nonzero address in the record
 * only when the current request brings it.
 */
#include "backends/optix/runs/energy_balance_run.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/optix_api.h"
#include "backends/optix/programs/energy_balance_params.h"
#include "backends/optix/runs/device_reads.h"
#include "backends/optix/runs/element_run_support.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/scene_band_count.h"
#include "core/capabilities/sha256.h"
#include "core/physics/sky.h"
#include "core/processes/field_program.h"

namespace vorn {

namespace platform = optix::platform;
using optix::DeviceBuffer;

namespace optix {

namespace {

// Read from the steady clock, so a change of the system time during a launch cannot distort the
// figure.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The multiband variants: through media, or mesh only with materials
// resolved through their Property fields or (constant) straight from the
// spectral table.
enum class MultibandVariant { turbid, mesh, mesh_constant };

const char* variant_module(MultibandVariant v) {
    switch (v) {
        case MultibandVariant::turbid: return "energy_balance_radiation";
        case MultibandVariant::mesh: return "energy_balance_radiation_mesh";
        case MultibandVariant::mesh_constant: return "energy_balance_radiation_mesh_constant";
    }
    // Reached only for a value outside the enumerators; it gives the turbid name, so each path
    // returns a string.
    return "energy_balance_radiation";
}

// The argument refusals of the multiband run, in their order.
void check_multiband_request(const EnergyBalanceMultibandRequest& r, std::int64_t primitives,
                             std::int64_t scene_bands) {
    // The first failing test decides the message. Products are formed in 64 bits, so large band
    // and primitive counts cannot wrap before they are compared with the request's 32-bit counts.
    // For 3 bands and 100 primitives, sw_albedos must hold 300 values.
    const char* prefix = "run_energy_balance_multiband: ";
    if (primitives < 1) throw std::runtime_error(std::string(prefix) + "scene has 0 primitives");
    if (r.n_bands < 1) throw std::runtime_error(std::string(prefix) + "n_bands must be > 0");
    check_scene_band_count("run_energy_balance_multiband: n_bands", r.n_bands, scene_bands, r.band_offset);
    if (r.n_samples < 1) throw std::runtime_error(std::string(prefix) + "n_samples must be > 0");
    if (r.max_depth < 1) throw std::runtime_error(std::string(prefix) + "max_depth must be > 0");
    const std::int64_t bands = r.n_bands;
    // The count is looked at only when the pointer is set, so an absent table passes whatever its
    // count says.
    if (r.sky_directional_table != nullptr &&
        r.sky_directional_table_count != bands * physics::kSkyTableValuesPerBand) {
        throw std::runtime_error(std::string(prefix) + "directional sky must have n_bands * 16 * 32 values");
    }
    if (r.sw_albedos != nullptr && r.sw_albedos_count != bands * primitives) {
        throw std::runtime_error(std::string(prefix) + "sw_albedos must have n_bands * n_primitives values");
    }
    // The split arrays come as a set of three sharing one count. Once this test has passed,
    // sw_reflectance alone tells whether the set is present, and the upload and record steps below
    // rely on that.
    const bool any_split = r.sw_reflectance != nullptr || r.sw_back_reflectance != nullptr ||
                           r.sw_transmittance != nullptr;
    const bool all_split = r.sw_reflectance != nullptr && r.sw_back_reflectance != nullptr &&
                           r.sw_transmittance != nullptr;
    if (any_split && (!all_split || r.split_optics_count != bands * primitives)) {
        throw std::runtime_error(std::string(prefix) +
                                 "split optics require front reflectance, back reflectance, and transmittance arrays "
                                 "with n_bands * n_primitives values");
    }
}

// Primitive p's mask: 1 when its material binds a texture to the absorption
// partition.
std::vector<std::uint8_t> partition_mask(const SceneManager& scene, std::int64_t primitives) {
    // Sets a flag per material first, then does one lookup per primitive, instead of searching the
    // bindings for each primitive. With material ids {2, -1, 0} and a partition binding on
    // material 2 of three, the mask is {1, 0, 0}.
    const std::vector<std::int32_t> materials = scene.primitive_material_ids();
    // The last loop runs over primitives, so a shorter map would be read past its end.
    if (static_cast<std::int64_t>(materials.size()) != primitives) {
        throw std::runtime_error("absorption partition primitive material map is malformed");
    }
    std::vector<std::uint8_t> bound(scene.content().materials.materials.size(), 0);
    for (const scene::TextureBinding& b : scene.content().textures.bindings) {
        // Bindings with a negative or too large material index are passed over, as they have no
        // slot in bound.
        if (b.quantity == kQuantityAbsorptionPartition && b.material >= 0 &&
            static_cast<std::size_t>(b.material) < bound.size()) {
            bound[static_cast<std::size_t>(b.material)] = 1;
        }
    }
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(primitives), 0);
    for (std::size_t p = 0; p < mask.size(); ++p) {
        const std::int32_t m = materials[p];
        // A primitive without a valid material id gets 0 rather than an error.
        mask[p] = m >= 0 && static_cast<std::size_t>(m) < bound.size() ? bound[static_cast<std::size_t>(m)] : 0;
    }
    return mask;
}

// Launch width and height of an element launch: the largest triangle count
// of a mesh and the instance count of the block's instance tables.
void element_launch_shape(const scene::SceneLaunchBlock& block, const char* no_geometry, unsigned& width,
                          unsigned& height) {
    // Both must be positive before the casts, since a negative count would turn into a huge
    // unsigned launch size. Meshes of 12 and 2 triangles placed as 5 instances give a launch of 12
    // by 5.
    if (block.max_triangles_per_mesh <= 0 || block.instance_count <= 0) throw std::runtime_error(no_geometry);
    width = static_cast<unsigned>(block.max_triangles_per_mesh);
    height = static_cast<unsigned>(block.instance_count);
}

// The four outputs (and, when partitioning, the four partitioned ones) of
// `values` floats each, cleared; grown aside and replaced together.
void prepare_multiband_outputs(Simulator::EnergyBalanceBuffers& k, std::int64_t values, bool partitioning) {
    // Index j means the same in the label tables, in outputs and in partitioned: 0 top, 1 bottom,
    // 2 direct top, 3 direct bottom. The record and download steps use this order too, so it can
    // only be changed in all of them at once.
    static const char* const kOutputAlloc[4] = {"eb_mb top alloc", "eb_mb bot alloc", "eb_mb direct top alloc",
                                               "eb_mb direct bot alloc"};
    static const char* const kOutputZero[4] = {"eb_mb top zero", "eb_mb bot zero", "eb_mb direct top zero",
                                              "eb_mb direct bot zero"};
    static const char* const kPartAlloc[4] = {"eb_mb partitioned top alloc", "eb_mb partitioned bot alloc",
                                             "eb_mb partitioned direct top alloc",
                                             "eb_mb partitioned direct bot alloc"};
    static const char* const kPartZero[4] = {"eb_mb partitioned top zero", "eb_mb partitioned bot zero",
                                            "eb_mb partitioned direct top zero", "eb_mb partitioned direct bot zero"};
    const std::size_t bytes = static_cast<std::size_t>(values) * sizeof(float);
    // The first buffer answers for all four, as they are replaced as a set. The test wants an
    // exact match, so a smaller chunk allocates too: 150 bands run as 64, 64 and 22, and the third
    // chunk makes new buffers.
    if (k.output_values != values || !k.outputs[0]) {
        // The four (and the partitioned ones) are made aside and replaced together.
        std::array<DeviceBuffer, 4> fresh;
        for (int j = 0; j < 4; ++j) fresh[static_cast<std::size_t>(j)] = DeviceBuffer::allocate(bytes, kOutputAlloc[j]);
        // The count is cleared before the buffers change hands and set again last, so it does not
        // vouch for buffers of another size. The partitioned set has no count of its own;
        // releasing it here makes the test below allocate it at the new size.
        k.output_values = 0;
        for (DeviceBuffer& b : k.partitioned) b.release();
        k.outputs = std::move(fresh);
        k.output_values = values;
    }
    // Made only when first needed, so runs without partitioning do not pay for four more buffers.
    // A set that is already there has the current size, since a size change releases it above.
    if (partitioning && !k.partitioned[0]) {
        std::array<DeviceBuffer, 4> fresh;
        for (int j = 0; j < 4; ++j) fresh[static_cast<std::size_t>(j)] = DeviceBuffer::allocate(bytes, kPartAlloc[j]);
        k.partitioned = std::move(fresh);
    }
    // Buffers kept from an earlier run or chunk still hold its values, so they are cleared even
    // when nothing was allocated.
    for (int j = 0; j < 4; ++j) zero_buffer(k.outputs[static_cast<std::size_t>(j)], kOutputZero[j]);
    if (partitioning) {
        for (int j = 0; j < 4; ++j) zero_buffer(k.partitioned[static_cast<std::size_t>(j)], kPartZero[j]);
    }
}

// The chunk's sunlit fractions, spectra, directional sky, albedos and split
// optics on the device.
void upload_multiband_inputs(Simulator::EnergyBalanceBuffers& k, const EnergyBalanceMultibandRequest& r,
                             std::int64_t n) {
    // One value per primitive and none per band, so the size stays the same from chunk to chunk.
    sized_buffer(k.sunlit, k.sunlit_count, n * static_cast<std::int64_t>(sizeof(float)), n,
                 "eb_mb sunlit fraction alloc");
    zero_buffer(k.sunlit, "eb_mb sunlit fraction zero");
    sized_buffer(k.sun, k.sun_count, r.n_bands * static_cast<std::int64_t>(sizeof(float)), r.n_bands,
                 "eb_mb sun_irr alloc");
    sized_buffer(k.sky, k.sky_count, r.n_bands * static_cast<std::int64_t>(sizeof(float)), r.n_bands,
                 "eb_mb sky_diff alloc");
    // The addresses of these two go into the record on every run, unlike those of the optional
    // inputs below, so both buffers need defined contents even when the request brings no
    // spectrum.
    upload_or_zero(k.sun, r.sun_irradiance, r.n_bands, "eb_mb sun_irr upload", "eb_mb sun_irr zero");
    upload_or_zero(k.sky, r.sky_diffuse_radiance, r.n_bands, "eb_mb sky_diff upload", "eb_mb sky_diff zero");
    // When the table is absent its buffer is left alone, perhaps with an earlier run's values;
    // multiband_fields then passes address 0 in its place. Albedos and split optics are handled
    // the same way.
    if (r.sky_directional_table != nullptr) {
        upload_values(k.sky_table, k.sky_table_count, r.sky_directional_table, r.sky_directional_table_count,
                      "eb_mb directional sky alloc", "eb_mb directional sky upload");
    }
    if (r.sw_albedos != nullptr && r.sw_albedos_count > 0) {
        upload_values(k.mb_albedos, k.mb_albedo_count, r.sw_albedos, r.sw_albedos_count, "eb_mb sw_albedos alloc",
                      "eb_mb sw_albedos upload");
    }
    const bool split = r.sw_reflectance != nullptr;
    if (split) {
        // The three are made aside and replaced together.
        if (k.split_count != r.split_optics_count || !k.split[0]) {
            const std::size_t split_bytes = static_cast<std::size_t>(r.split_optics_count) * sizeof(float);
            // A failed allocation throws while only the local array is touched, so the set in use
            // and split_count still agree with each other.
            std::array<DeviceBuffer, 3> fresh;
            fresh[0] = DeviceBuffer::allocate(split_bytes, "eb_mb sw_reflectance alloc");
            fresh[1] = DeviceBuffer::allocate(split_bytes, "eb_mb sw_back_reflectance alloc");
            fresh[2] = DeviceBuffer::allocate(split_bytes, "eb_mb sw_transmittance alloc");
            k.split = std::move(fresh);
            k.split_count = r.split_optics_count;
        }
        const std::size_t split_bytes = static_cast<std::size_t>(r.split_optics_count) * sizeof(float);
        // Copied on every call, because a matching count says nothing about the values: two full
        // chunks have equal counts but hold different bands.
        platform::copy_host_to_device(k.split[0].get(), r.sw_reflectance, split_bytes, "eb_mb sw_reflectance upload");
        platform::copy_host_to_device(k.split[1].get(), r.sw_back_reflectance, split_bytes,
                                      "eb_mb sw_back_reflectance upload");
        platform::copy_host_to_device(k.split[2].get(), r.sw_transmittance, split_bytes,
                                      "eb_mb sw_transmittance upload");
    }
}

// The element run's record of device addresses and counts.
ElementRunFields multiband_fields(const Simulator::EnergyBalanceBuffers& k, const EnergyBalanceMultibandRequest& r,
                                  bool partitioning) {
    const bool split = r.sw_reflectance != nullptr;
    ElementRunFields f;
    // Fields not set below stay zero, which for an address means absent. Clearing the bytes also
    // gives any padding a defined value before the record is copied into the launch parameters.
    std::memset(&f, 0, sizeof f);
    f.n_samples = r.n_samples;
    f.sun_dir[0] = r.sun_dir_x;
    f.sun_dir[1] = r.sun_dir_y;
    f.sun_dir[2] = r.sun_dir_z;
    f.n_bands = r.n_bands;
    f.sun = k.sun.address();
    f.sky = k.sky.address();
    f.sky_table = r.sky_directional_table != nullptr ? k.sky_table.address() : 0;
    f.mb_top = k.outputs[0].address();
    // The bottom buffers exist and are cleared for one-sided runs too, but their addresses are
    // withheld here and for the other bottom outputs below.
    f.mb_bottom = r.two_sided ? k.outputs[1].address() : 0;
    f.direct_top = k.outputs[2].address();
    f.direct_bottom = r.two_sided ? k.outputs[3].address() : 0;
    f.sunlit = k.sunlit.address();
    if (partitioning) {
        f.partitioned_top = k.partitioned[0].address();
        f.partitioned_bottom = r.two_sided ? k.partitioned[1].address() : 0;
        f.partitioned_direct_top = k.partitioned[2].address();
        f.partitioned_direct_bottom = r.two_sided ? k.partitioned[3].address() : 0;
    }
    // Same condition as in the upload step, so an address is handed out only for albedos uploaded
    // for this request.
    f.mb_sw_albedos = r.sw_albedos != nullptr && r.sw_albedos_count > 0 ? k.mb_albedos.address() : 0;
    if (split) {
        f.sw_reflectance = k.split[0].address();
        f.sw_back_reflectance = k.split[1].address();
        f.sw_transmittance = k.split[2].address();
    }
    f.max_depth = r.max_depth;
    f.band_offset = r.band_offset;
    return f;
}

// The element launch of the variant's pipeline; its dispatch time goes to the record.
void launch_multiband(Simulator& simulator, SceneManager& scene, const scene::LaunchParams& params,
                      const EnergyBalanceMultibandRequest& r, MultibandVariant variant, EnergyBalanceResult& out) {
    // The shape is read from the block that was also copied to the device, so launch size and
    // instance tables belong together.
    unsigned width = 0, height = 0;
    element_launch_shape(params.scene, "EB multiband RRT: scene has no geometry. Call scene.build() first.", width,
                         height);
    const bool turbid = variant == MultibandVariant::turbid;
    const bool constant = variant == MultibandVariant::mesh_constant;
    // Pipeline and binding table are picked by the same two flags and must stay paired, as the
    // table's record headers are packed from that pipeline's program groups.
    const platform::OptixPipeline pipeline = turbid ? simulator.energy_balance_multiband_pipeline()
                                                    : simulator.energy_balance_multiband_mesh_pipeline(constant);
    const platform::OptixShaderBindingTable& sbt =
        turbid ? simulator.energy_balance_multiband_sbt() : simulator.energy_balance_multiband_mesh_sbt(constant);
    const auto dispatch_start = std::chrono::steady_clock::now();
    // Samples are the third launch dimension: 12 triangles, 5 instances and 100 samples give 6000
    // ray generation calls.
    platform::check_optix(platform::optix_api().launch(pipeline, scene.context().stream(),
                                                       simulator.params().address(), sizeof params, &sbt, width,
                                                       height, static_cast<unsigned>(r.n_samples)),
                          "launch eb_mb");
    // An OptiX launch is only queued on the stream. Waiting here makes dispatch_seconds cover the
    // work on the device and has the outputs complete before they are downloaded.
    platform::check_cuda(platform::cuda_device_synchronize(), "sync eb_mb");
    out.execution.dispatch_seconds = seconds_since(dispatch_start);

}

// The chunk's outputs back on the host, with the partition mask when partitioning.
void download_multiband_outputs(Simulator::EnergyBalanceBuffers& k, SceneManager& scene,
                                const EnergyBalanceMultibandRequest& r, std::int64_t n, std::int64_t values,
                                bool partitioning, EnergyBalanceResult& out) {
    // Outputs this run does not make are emptied rather than left with old contents, and
    // place_chunk skips a vector that is empty.
    download(out.top, k.outputs[0], values, "download eb_mb top");
    if (r.two_sided) {
        download(out.bottom, k.outputs[1], values, "download eb_mb bot");
    } else {
        out.bottom.clear();
    }
    download(out.direct_top, k.outputs[2], values, "download eb_mb direct top");
    if (r.two_sided) {
        download(out.direct_bottom, k.outputs[3], values, "download eb_mb direct bot");
    } else {
        out.direct_bottom.clear();
    }
    download(out.sunlit_fraction, k.sunlit, n, "download eb_mb sunlit fraction");
    // The mask has one entry per primitive in either case: all zero without partitioning, replaced
    // at the end with it.
    out.partition_mask.assign(static_cast<std::size_t>(n), 0);
    if (!partitioning) {
        out.partitioned_top.clear();
        out.partitioned_bottom.clear();
        out.partitioned_direct_top.clear();
        out.partitioned_direct_bottom.clear();
        return;
    }
    download(out.partitioned_top, k.partitioned[0], values, "download eb_mb partitioned top");
    download(out.partitioned_direct_top, k.partitioned[2], values, "download eb_mb partitioned direct top");
    if (r.two_sided) {
        download(out.partitioned_bottom, k.partitioned[1], values, "download eb_mb partitioned bot");
        download(out.partitioned_direct_bottom, k.partitioned[3], values, "download eb_mb partitioned direct bot");
    } else {
        out.partitioned_bottom.clear();
        out.partitioned_direct_bottom.clear();
    }
    out.partition_mask = partition_mask(scene, n);
}

// One chunk of at most 64 bands, with the record's Field-program strings and
// pipeline time already set.
void run_multiband_chunk(Simulator& simulator, SceneManager& scene, const EnergyBalanceMultibandRequest& r,
                         MultibandVariant variant, bool partitioning, EnergyBalanceResult& out) {
    // The order of steps matters: the buffers must be allocated before multiband_fields takes
    // their addresses, and the parameters must be on the device before the launch reads them.
    const std::int64_t n = scene.n_primitives();
    // Counts the chunk's bands, not the whole request's: 22 bands of 1000 primitives make 22000
    // values per output.
    const std::int64_t values = static_cast<std::int64_t>(r.n_bands) * n;
    Simulator::EnergyBalanceBuffers& k = simulator.energy_balance_buffers();
    prepare_multiband_outputs(k, values, partitioning);
    upload_multiband_inputs(k, r, n);
    // Needed when no parameter buffer exists yet, since the copy below writes into it. At least
    // one band is asked for even if the scene reports 0.
    if (!simulator.params()) simulator.ensure_path_buffers(1, std::max(1, scene.num_bands()));

    scene::LaunchParams params;
    std::memset(&params, 0, sizeof params);
    params.scene = scene.build_scene_launch_block();
    store_param(params, kElementFieldsOffset, multiband_fields(k, r, partitioning));
    platform::copy_host_to_device(simulator.params().get(), &params, sizeof params, "params eb_mb");
    launch_multiband(simulator, scene, params, r, variant, out);
    download_multiband_outputs(k, scene, r, n, values, partitioning, out);
}

// Copies the band-major chunk vector `part` (bands x n) into `full` at band c.
void place_chunk(std::vector<float>& full, const std::vector<float>& part, std::int64_t c, std::int64_t n) {
    // An empty part is an output this run does not make. Otherwise full must already span all
    // bands, since std::copy does not grow it. With n = 1000 and c = 64 the part goes in from
    // index 64000.
    if (part.empty()) return;
    std::copy(part.begin(), part.end(), full.begin() + c * n);
}

}  // namespace

// A caller's block takes the place of the one built from the scene, but the primitive count still
// comes from the scene. The output buffers are sized by that count, so the block must fit it.
EnergyBalanceDeviceOutputs run_energy_balance_single(Simulator& simulator, SceneManager& scene,
                                                     const EnergyBalanceRequest& request,
                                                     const std::optional<scene::SceneLaunchBlock>& block) {
    scene.require_runnable();
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    const std::int64_t n = scene.n_primitives();
    if (n <= 0) throw std::runtime_error("run_energy_balance: scene has 0 primitives");
    // The launch walks the instance tables of a per-primitive build.
    if (!block) scene.require_primitive_tables("run_energy_balance", false);
    if (request.n_samples <= 0) throw std::runtime_error("run_energy_balance: n_samples must be > 0");
    // A null pointer and a count of 0 both mean no albedos, and the record then gets address 0.
    const bool albedos = request.sw_albedos != nullptr && request.sw_albedos_count > 0;
    // The programs read one albedo per primitive.
    if (albedos && static_cast<std::int64_t>(request.sw_albedos_count) != n) {
        // Thrown as invalid_argument, unlike the runtime_error of the checks above, so callers can
        // tell the two apart.
        throw std::invalid_argument("sw_albedos must hold one value per primitive (" + std::to_string(n) +
                                    " values), got " + std::to_string(request.sw_albedos_count));
    }

    simulator.init();
    // The pipeline comes before the binding table, whose record headers are packed from its
    // program groups.
    simulator.ensure_energy_balance_pipeline();
    simulator.build_energy_balance_sbt(scene);

    Simulator::EnergyBalanceBuffers& k = simulator.energy_balance_buffers();
    Simulator::ElementOutputs& work = k.spare;
    // The two pairs trade places after each completed run, so after a change of primitive count
    // each is resized on its own turn as the spare. The bottom buffer is made for one-sided runs
    // too, so a later two-sided run of the same size needs no allocation.
    if (work.primitives != n || !work.top || !work.bottom) {
        const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
        // Both are allocated under local names first: if the second allocation fails, the spare
        // pair and its count are unchanged.
        DeviceBuffer top = DeviceBuffer::allocate(bytes, "eb top alloc");
        DeviceBuffer bottom = DeviceBuffer::allocate(bytes, "eb bot alloc");
        work.top = std::move(top);
        work.bottom = std::move(bottom);
        work.primitives = n;
    }
    zero_buffer(work.top, "eb top zero");
    zero_buffer(work.bottom, "eb bot zero");
    if (!simulator.params()) simulator.ensure_path_buffers(1, std::max(1, scene.num_bands()));
    if (albedos) {
        upload_values(k.albedos, k.albedo_count, request.sw_albedos, request.sw_albedos_count, "eb sw_albedos alloc",
                      "eb sw_albedos upload");
    }

    scene::LaunchParams params;
    std::memset(&params, 0, sizeof params);
    params.scene = block ? *block : scene.build_scene_launch_block();
    ElementRunFields f;
    // The band count and the multiband addresses are not set in this run and stay 0.
    std::memset(&f, 0, sizeof f);
    f.band_type = request.band_type;
    f.n_samples = request.n_samples;
    f.sun_irradiance = request.sun_irradiance;
    f.sky_diffuse_radiance = request.sky_diffuse_radiance;
    f.sky_lw_radiance = request.sky_lw_radiance;
    f.sun_dir[0] = request.sun_dir_x;
    f.sun_dir[1] = request.sun_dir_y;
    f.sun_dir[2] = request.sun_dir_z;
    f.top = work.top.address();
    f.bottom = request.two_sided ? work.bottom.address() : 0;
    f.sw_albedos = albedos ? k.albedos.address() : 0;
    store_param(params, kElementFieldsOffset, f);
    platform::copy_host_to_device(simulator.params().get(), &params, sizeof params, "params eb");

    unsigned width = 0, height = 0;
    element_launch_shape(params.scene, "EB RRT: scene has no geometry. Call scene.build() first.", width, height);
    platform::check_optix(platform::optix_api().launch(simulator.energy_balance_pipeline(), scene.context().stream(),
                                                       simulator.params().address(), sizeof params,
                                                       &simulator.energy_balance_sbt(), width, height,
                                                       static_cast<unsigned>(request.n_samples)),
                          "launch eb");
    // The swap depends on this wait: the launch is asynchronous, and an error during it must
    // surface before the pair is published.
    platform::check_cuda(platform::cuda_device_synchronize(), "sync eb");
    // The run completed: its pair becomes the one callers read.
    std::swap(k.published, k.spare);
    // Read after the swap, so these addresses name the pair just written. The former pair is now
    // the spare, which the next run clears or replaces.
    EnergyBalanceDeviceOutputs out;
    out.top = k.published.top.address();
    out.bottom = request.two_sided ? k.published.bottom.address() : 0;
    out.primitives = static_cast<std::int32_t>(n);
    return out;
}

// Derives one variant and one partitioning flag from the scene's content and uses them for all
// chunks, so the parts come from the same programs and can be joined.
EnergyBalanceResult run_energy_balance_multiband(Simulator& simulator, SceneManager& scene,
                                                 const EnergyBalanceMultibandRequest& request,
                                                 const BetweenLaunches& between) {
    scene.require_runnable();
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    scene.require_primitive_tables("run_energy_balance_multiband", false);
    const scene::SceneContent& content = scene.content();
    const FieldProgramRequirements compiler = require_compiler_field_requirements(content);
    native_field_requirement(compiler, field_program_scene_facts(content));
    // quantities is a set of bits indexed by quantity number. If the index were 3, a value of 8
    // would give (8 >> 3) & 1 = 1 and turn partitioning on.
    const bool partitioning = ((compiler.quantities >> kQuantityAbsorptionPartition) & 1u) != 0;

    // Media are tested first, so a scene with both media and a nonzero profile runs as turbid.
    const MultibandVariant variant = !content.media.media.empty() ? MultibandVariant::turbid
                                     : compiler.profile != 0     ? MultibandVariant::mesh
                                                                 : MultibandVariant::mesh_constant;
    EnergyBalanceResult result;
    result.execution = ExecutionRecord(BackendIdentity::optix, WorkflowIdentity::radiation_field_process,
                                       "optix.cuda.radiation_field_process", true);
    element_program_gate(simulator, compiler, variant_module(variant),
                         variant == MultibandVariant::turbid ? "turbid" : "mesh",
                         variant == MultibandVariant::mesh_constant ? 0 : 2, result.execution);
    const std::int64_t n = scene.n_primitives();
    check_multiband_request(request, n, scene_band_limit(content));
    check_spectral_reads(content);

    // The time taken covers init and the pipeline, and stops before the binding table is built.
    const auto pipeline_start = std::chrono::steady_clock::now();
    simulator.init();
    if (variant == MultibandVariant::turbid) {
        simulator.ensure_energy_balance_multiband_pipeline();
        result.execution.pipeline_create_jit_seconds = seconds_since(pipeline_start);
        simulator.build_energy_balance_multiband_sbt(scene);
    } else {
        const bool constant = variant == MultibandVariant::mesh_constant;
        simulator.ensure_energy_balance_multiband_mesh_pipeline(constant);
        result.execution.pipeline_create_jit_seconds = seconds_since(pipeline_start);
        simulator.build_energy_balance_multiband_mesh_sbt(scene, constant);
    }

    // A request that fits one launch runs as it stands and straight into result, so its dispatch
    // time is kept.
    if (request.n_bands <= kElementLaunchBands) {
        run_multiband_chunk(simulator, scene, request, variant, partitioning, result);
        return result;
    }
    // Launches of at most 64 bands; each chunk's arrays start at its band.
    const std::int64_t bands = request.n_bands;
    // Gives the joined vectors their full length, which place_chunk relies on.
    result.assign_zeros(bands, n, request.two_sided, partitioning);
    // 150 bands give c = 0, 64 and 128 with counts 64, 64 and 22.
    for (std::int64_t c = 0; c < bands; c += kElementLaunchBands) {
        // Not called before the first launch. If it throws, the run ends here and the parts joined
        // so far are dropped.
        if (c > 0 && between) between();
        // The copy carries over what does not depend on the band: samples, depth, sun direction
        // and sidedness.
        EnergyBalanceMultibandRequest chunk = request;
        const std::int64_t count = std::min<std::int64_t>(kElementLaunchBands, bands - c);
        chunk.n_bands = static_cast<std::int32_t>(count);
        // With a request offset of 10, the chunk at c = 64 starts at band 74 of the scene.
        chunk.band_offset = static_cast<std::int32_t>(c) + request.band_offset;
        // An absent array must stay null, because null is how the later steps know that it is
        // missing.
        const auto advance = [](const float* p, std::int64_t by) { return p != nullptr ? p + by : nullptr; };
        chunk.sun_irradiance = advance(request.sun_irradiance, c);
        chunk.sky_diffuse_radiance = advance(request.sky_diffuse_radiance, c);
        // The stride differs by array: one value per band for spectra, 512 for this table and n
        // for the per-primitive arrays. At c = 64 the table moves on by 32768 values.
        chunk.sky_directional_table = advance(request.sky_directional_table, c * physics::kSkyTableValuesPerBand);
        chunk.sky_directional_table_count =
            request.sky_directional_table != nullptr ? static_cast<std::int32_t>(count * physics::kSkyTableValuesPerBand)
                                                     : 0;
        chunk.sw_albedos = advance(request.sw_albedos, c * n);
        // Fits 32 bits, since the request's own 32-bit count was checked to equal bands * n and a
        // chunk's share is no larger.
        chunk.sw_albedos_count = request.sw_albedos != nullptr ? static_cast<std::int32_t>(count * n) : 0;
        chunk.sw_reflectance = advance(request.sw_reflectance, c * n);
        chunk.sw_back_reflectance = advance(request.sw_back_reflectance, c * n);
        chunk.sw_transmittance = advance(request.sw_transmittance, c * n);
        chunk.split_optics_count = request.sw_reflectance != nullptr ? static_cast<std::int32_t>(count * n) : 0;
        EnergyBalanceResult part;
        run_multiband_chunk(simulator, scene, chunk, variant, partitioning, part);
        place_chunk(result.top, part.top, c, n);
        place_chunk(result.bottom, part.bottom, c, n);
        place_chunk(result.direct_top, part.direct_top, c, n);
        place_chunk(result.direct_bottom, part.direct_bottom, c, n);
        place_chunk(result.partitioned_top, part.partitioned_top, c, n);
        place_chunk(result.partitioned_bottom, part.partitioned_bottom, c, n);
        place_chunk(result.partitioned_direct_top, part.partitioned_direct_top, c, n);
        place_chunk(result.partitioned_direct_bottom, part.partitioned_direct_bottom, c, n);
        // Both hold one value per primitive and have no band axis, so one chunk's copy is enough.
        if (c == 0) {
            result.sunlit_fraction = std::move(part.sunlit_fraction);
            result.partition_mask = std::move(part.partition_mask);
        }
    }
    // Each chunk's dispatch time went into its own part's record, which is dropped, so a joined
    // result reports 0. The program strings and pipeline time set before the loop remain.
    result.execution.dispatch_seconds = 0.0;
    return result;
}

}  // namespace optix

void run_energy_balance_to_host(Simulator& simulator, SceneManager& scene, const optix::EnergyBalanceRequest& request,
                                std::vector<float>& top, std::vector<float>& bottom) {
    const optix::EnergyBalanceDeviceOutputs out = optix::run_energy_balance_single(simulator, scene, request);
    const std::size_t n = static_cast<std::size_t>(out.primitives);
    top.resize(n);
    // Device addresses are kept as 64-bit integers and become pointers only for the copy call; the
    // host must not dereference them.
    platform::copy_device_to_host(top.data(), reinterpret_cast<const void*>(static_cast<std::uintptr_t>(out.top)),
                                  n * sizeof(float), "download eb top");
    // For a one-sided run the bottom address is 0, so there is nothing to copy from and the
    // caller's vector is emptied instead.
    if (request.two_sided) {
        bottom.resize(n);
        platform::copy_device_to_host(bottom.data(),
                                      reinterpret_cast<const void*>(static_cast<std::uintptr_t>(out.bottom)),
                                      n * sizeof(float), "download eb bot");
    } else {
        bottom.clear();
    }
}

}  // namespace vorn
