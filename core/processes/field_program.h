// The contract between the host compiler's Field program and the native side:
// the compiler states what its program needs, the native side derives the same
// record from the scene's own tables and demands exact agreement, then checks
// that the artifact selected for a run covers the request. Every refusal is a
// Field-program mismatch (field_program_mismatch.h); nothing falls back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend_traits.h"
#include "core/capabilities/execution_record.h"
#include "core/capabilities/identities.h"
#include "core/capabilities/scene/field_program_types.h"

namespace vorn::scene {
struct SceneContent;
}

namespace vorn {

// What one artifact covers; requirements.identity_sha256 is its source identity.
struct FieldProgramCoverage {
    FieldProgramRequirements requirements;
    std::string program_key;
};

// What a run carries: absent means no Field program takes part.
struct FieldProgramSelection {
    bool present = false;
    FieldProgramRequirements requirements;  // the scene's compiler record
    FieldProgramCoverage coverage;
};

// Bits of the models mask.
inline constexpr std::uint64_t kFieldModelDiffuse = 1u << 0;   // closure kind 0 or an optical turbid medium
inline constexpr std::uint64_t kFieldModelRpv = 1u << 1;
inline constexpr std::uint64_t kFieldModelThermal = 1u << 2;
inline constexpr std::uint64_t kFieldModelNone = 1u << 3;
inline constexpr std::uint64_t kFieldModelWater = 1u << 4;

// The scene facts the native derivation reads, copied out of the scene's
// material, closure, medium and texture tables by each scene manager.
struct FieldProgramTextureBindingFacts {
    std::int32_t quantity = 0;          // Property quantity code; 5 is temperature
    std::int32_t texture_resource = -1;
};
struct FieldProgramTextureFacts {
    std::int32_t mapping = 0;
    std::int32_t filter = 0;
    std::int32_t wrap = 0;
    std::int32_t representation = 0;   // 0 tabulated values, 1 RGB2Spec coefficients
};
struct FieldProgramSceneFacts {
    std::size_t material_count = 0;
    std::vector<std::int32_t> closure_models;   // surface model of each material's closure (material order)
    std::vector<std::int32_t> material_medium;  // medium index per material, negative for none
    std::vector<std::uint32_t> medium_kinds;    // 0 optical turbid medium, 1 homogeneous medium
    std::vector<FieldProgramTextureBindingFacts> texture_bindings;  // in recorded order
    std::vector<FieldProgramTextureFacts> textures;                 // one per texture resource
};

// Names; codes without a name give "unknown".
const char* field_program_workflow_name(std::uint8_t workflow);
const char* field_kind_name(std::uint8_t profile);

// Exact match of "constant", "sampled", "reconstructed", "state".
std::uint8_t parse_field_program_profile(std::string_view text);

FieldProgramRequirements parse_field_program_requirements(
    std::string_view workflow, std::string_view profile, std::uint64_t value_types, std::uint64_t representations,
    std::uint64_t mappings, std::uint64_t filters, std::uint64_t wraps, std::uint64_t quantities,
    std::uint64_t models, std::uint64_t domains, bool requires_footprint, std::uint32_t semantic_version,
    std::string_view identity_sha256);

// Parses, then replaces the scene's compiler record and marks it present; a
// failed parse leaves the scene as it was. The scene's reuse reset
// (SceneContent::clear_for_reuse) restores the default record.
void set_field_program_requirements(
    scene::SceneContent& scene, std::string_view workflow, std::string_view profile, std::uint64_t value_types,
    std::uint64_t representations, std::uint64_t mappings, std::uint64_t filters, std::uint64_t wraps,
    std::uint64_t quantities, std::uint64_t models, std::uint64_t domains, bool requires_footprint,
    std::uint32_t semantic_version, std::string_view identity_sha256);

// The compiler record; a mismatch when none was given.
const FieldProgramRequirements& require_compiler_field_requirements(const scene::SceneContent& scene);

// The facts of the derivation, read from the scene's current tables.
FieldProgramSceneFacts field_program_scene_facts(const scene::SceneContent& scene);

// Models and domains masks of the scene for the compiler's workflow.
std::uint64_t derive_native_field_models(const FieldProgramSceneFacts& scene, std::uint8_t workflow);
std::uint64_t derive_native_field_domains(const FieldProgramSceneFacts& scene);

// The texture-binding part of the derivation.
FieldProgramRequirements derive_native_field_requirement(
    const std::vector<FieldProgramTextureBindingFacts>& bindings, const std::vector<FieldProgramTextureFacts>& textures,
    std::uint8_t workflow, std::uint64_t models, std::uint64_t domains);

// Field by field, first difference wins.
void compare_field_requirements(const FieldProgramRequirements& compiler, const FieldProgramRequirements& native);

// Derives the scene's record for the compiler's workflow, compares it with
// the compiler's and returns it.
FieldProgramRequirements native_field_requirement(const FieldProgramRequirements& compiler,
                                                  const FieldProgramSceneFacts& scene);
FieldProgramRequirements native_field_requirement(const scene::SceneContent& scene);

// backend:workflow:entry:profile:count:vN
std::string field_program_key(std::string_view backend_word, std::uint8_t workflow, std::string_view entry_word,
                              std::uint8_t profile, std::int32_t count, std::uint32_t semantic_version);

FieldProgramCoverage make_native_program_coverage(std::string_view backend_word, std::string_view entry_word,
                                                  std::uint8_t workflow, std::uint8_t profile, std::int32_t count,
                                                  std::string_view source_identity);

void check_selected_artifact_coverage(const FieldProgramRequirements& request, const FieldProgramCoverage& coverage);


// A gate: absent when `compiler` is null (the scene has no compiler record);
// otherwise derivation and comparison, the coverage of the artifact under
// `entry_word`, and the artifact check.
FieldProgramSelection select_field_program(const FieldProgramRequirements* compiler, const FieldProgramSceneFacts& scene,
                                           std::string_view backend_word, std::string_view entry_word,
                                           std::int32_t count, std::string_view source_identity);

// Entry word of the mesh gates: "turbid" when the scene holds an optical
// turbid (vegetation) medium, else "mesh".
const char* mesh_entry_word(const FieldProgramSceneFacts& scene);

// The scene gates: Turbid stages use entry "turbid"; the mesh executors
// mesh_entry_word(); a few executors name their entry themselves.
FieldProgramSelection turbid_field_program(const scene::SceneContent& scene, std::string_view backend_word,
                                           std::int32_t count, std::string_view source_identity);
FieldProgramSelection mesh_field_program(const scene::SceneContent& scene, std::string_view backend_word,
                                         std::int32_t count, std::string_view source_identity);
FieldProgramSelection select_field_program(const scene::SceneContent& scene, std::string_view backend_word,
                                           std::string_view entry_word, std::int32_t count,
                                           std::string_view source_identity);

// The mesh gate of a workflow that cannot run without the compiler's record
// (fluorescence finalisation): a scene without one is a mismatch.
FieldProgramSelection required_mesh_field_program(const scene::SceneContent& scene, std::string_view backend_word,
                                                  std::int32_t count, std::string_view source_identity);

// Copies the four published texts of a present selection into the record.
void apply_field_program_selection(ExecutionRecord& record, const FieldProgramSelection& selection);

}  // namespace vorn
