// The backward (camera) optical run of the CPU module: Field-program gate,
// maximum-depth override, the per-run view of the scene and the mesh kernel
// on the worker pool of the backward frame.
#pragma once

#include <string>

#include "backends/cpu/backward_frame.h"
#include "backends/cpu/backward_media_kernel.h"
#include "backends/cpu/backward_mesh_kernel.h"
#include "core/capabilities/optical_result.h"
#include "core/processes/field_program.h"

namespace vorn::embree {

class EmbreeSceneManager;

// Source identity of the CPU transport's native Field programs: a SHA-256
// digest (64 lowercase hex characters), computed once.
const std::string& cpu_transport_source_identity();

// The backward run's Field-program gate: the scene must carry the compiler's
// requirements and they must match what the scene itself needs; the CPU
// artifact must cover them. Raises the Field-program mismatch otherwise.
FieldProgramSelection backward_field_program(const EmbreeSceneManager& scene);

// How the transport sees the surfaces of `scene`: its material tables,
// Property fields, process StateFields and fluorescence spectra.
transport::ShadingView make_scene_shading_view(const EmbreeSceneManager& scene);

// What the mesh kernel reads of `scene` for one run.
MeshKernelScene make_mesh_kernel_scene(const EmbreeSceneManager& scene, int max_depth, int rr_depth,
                                       const OpticalOutputSelection& outputs);

// Whether scenes without optical media are traced as a wavefront (a row of
// pixels at once, its rays in Embree packets) or one pixel at a time with
// single rays; both give the same images bit for bit. The environment
// variable VORN_CPU_WAVEFRONT, read at each run, chooses: "0" single rays,
// any other value the wavefront; unset, the default below: the wavefront,
// which gains about 1.08 to 1.10 per CPU second (bench/README.md,
// peer_canopy.py).
inline constexpr bool kMeshWavefrontDefault = true;
bool mesh_wavefront_chosen();

// One image of `passes` samples per pixel, through optical media when the
// scene holds any (`collision_counter`, when given, counts their collisions). The scene is read, never changed;
// it must be built. Gate failures and argument errors are raised before any
// thread starts; transport aborts come back as the result's error flags.
OpticalBackwardResult run_optical_backward_cpu(const EmbreeSceneManager& scene, int passes, int max_depth,
                                               int rr_depth, int num_threads, const runtime::ProgressCallback& progress,
                                               const OpticalOutputSelection& outputs,
                                               std::atomic<std::uint64_t>* segment_counter = nullptr,
                                               std::atomic<std::uint64_t>* collision_counter = nullptr);

}  // namespace vorn::embree
