/*
 * Checks that the field requirements stored by the compiler fit a scene and that a native program
 * covers them, and builds the key that names this program. Facts are first gathered from the
 * scene, and from them a second set of requirements is derived and compared for equality with the
 * compiler's. Only then is the coverage of the program built and tested, where the request may be
 * a subset of what is served. A disagreement leaves through raise_field_program_mismatch. The
 * requirements must be set on the scene before selection; without them, the selecting functions
 * return an empty selection or raise, depending on the entry point.
 */
#include "core/processes/field_program.h"

#include <cstdio>
#include <string>
#include <utility>

#include "core/capabilities/scene/scene_content.h"
#include "core/capabilities/field_program_mismatch.h"

namespace vorn {

namespace {

// Turns a code into a one-bit mask, so that sets of codes combine with OR: code 2 gives 4, and
// codes 0 and 2 together give 5. The mask with 63 keeps the shift below the width of the type,
// since a larger shift is undefined.
constexpr std::uint64_t code_bit(std::int32_t code) {
    return std::uint64_t{1} << (static_cast<std::uint32_t>(code) & 63u);
}

// A 64-bit value has at most 16 hex digits, so 17 characters hold each value with its terminator.
// There is no zero padding: 14 gives "e".
std::string hex_without_prefix(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string hex(std::uint64_t value) { return "0x" + hex_without_prefix(value); }
// The capitalised words match the "True" and "False" literals of the footprint message in
// check_selected_artifact_coverage.
std::string yes_no(bool value) { return value ? "True" : "False"; }

// A compiler requirement the scene does not meet: names the field (as
// set_field_program_requirements calls it), the compiler's value and the
// value the scene needs.
[[noreturn]] void scene_mismatch(const char* detail, const char* field, const std::string& compiler,
                                 const std::string& scene) {
    raise_field_program_mismatch(detail, std::string(field) + ": the compiler gave " + compiler +
                                             ", the scene needs " + scene);
}

// A request the selected artifact does not cover.
[[noreturn]] void coverage_mismatch(const char* detail, const char* field, const std::string& requested,
                                    const FieldProgramCoverage& coverage, const std::string& covered) {
    raise_field_program_mismatch(detail, std::string(field) + ": the request needs " + requested +
                                             ", the selected artifact '" + coverage.program_key + "' serves " +
                                             covered);
}

// The models of a mask in the words of the guide's table, so that a models
// mismatch says which model one side lacks: "diffuse, water".
std::string model_words(std::uint64_t mask) {
    static constexpr struct {
        std::uint64_t bit;
        const char* words;
    } kModels[] = {{kFieldModelDiffuse, "diffuse"},
                   {kFieldModelRpv, "RPV"},
                   {kFieldModelThermal, "thermal"},
                   {kFieldModelNone, "none: no material of the scene shades a surface"},
                   {kFieldModelWater, "water"}};
    // Known bits are written in table order and collected in `named`; what is left of the mask is
    // then printed as one hex number. A bit without a table entry therefore still shows up in the
    // message instead of vanishing from it.
    std::string words;
    std::uint64_t named = 0;
    for (const auto& model : kModels) {
        if ((mask & model.bit) == 0) continue;
        named |= model.bit;
        words += (words.empty() ? "" : ", ") + std::string(model.words);
    }
    if ((mask & ~named) != 0) words += (words.empty() ? "unknown " : ", unknown ") + hex(mask & ~named);
    // A zero mask differs from kFieldModelNone: the latter is a bit of its own with its own words,
    // which derive_native_field_models sets when nothing else applies.
    return words.empty() ? "no model" : words;
}

// Bit 0 is clear, so a request that holds quantity code 0 is not covered by any profile.
constexpr std::uint64_t kAllQuantities = 0x3FFE;  // codes 1 to 13

// The part of a program's coverage that depends on its profile. Each mask has one bit per served
// code, as code_bit sets them, so 3 serves codes 0 and 1, and 7 serves codes 0 to 2.
struct ProfileColumn {
    std::uint64_t representations, mappings, filters, wraps, quantities;
    bool footprint;
};

// Reconstructed differs from sampled only in representations, 3 against 1: it also serves code 1,
// the one that makes derive_native_field_requirement ask for this profile. Constant serves no
// texture property at all, and state serves quantities alone.
ProfileColumn coverage_column(std::uint8_t profile) {
    switch (profile) {
        case 0: return {0, 0, 0, 0, 0, false};
        case 2: return {3, 3, 7, 3, kAllQuantities, true};
        case 3: return {0, 0, 0, 0, kAllQuantities, false};
        default: return {1, 3, 7, 3, kAllQuantities, true};  // sampled, and any profile above state
    }
}

// A material with no entry in the list, a negative medium or a medium index past the end counts as
// not bound, so callers may pass any material index. Kind 1 is kMediumHomogeneous.
bool bound_to_homogeneous_medium(const FieldProgramSceneFacts& scene, std::size_t material) {
    if (material >= scene.material_medium.size()) return false;
    const std::int32_t medium = scene.material_medium[material];
    if (medium < 0 || static_cast<std::size_t>(medium) >= scene.medium_kinds.size()) return false;
    return scene.medium_kinds[static_cast<std::size_t>(medium)] == 1;
}

// Kind 0 is kMediumVegetation; homogeneous media do not count, and a scene without media gives
// false.
bool has_optical_turbid_medium(const FieldProgramSceneFacts& scene) {
    for (std::uint32_t kind : scene.medium_kinds) {
        if (kind == 0) return true;
    }
    return false;
}

}  // namespace

// These words become part of the program key and of the mismatch messages, so changing one changes
// the keys. Code 0 has no word, and the checks below refuse it as an unknown workflow.
const char* field_program_workflow_name(std::uint8_t workflow) {
    switch (workflow) {
        case 1: return "optical_surface";
        case 2: return "optical_flux";
        case 3: return "lidar";
        case 4: return "thermal_surface";
        case 5: return "energy_balance";
        case 6: return "sif";
        default: return "unknown";
    }
}

// The code order carries meaning beyond the names: check_selected_artifact_coverage compares
// profiles by number, and parse_field_program_profile finds a code by trying 0 to 3 against these
// words.
const char* field_kind_name(std::uint8_t profile) {
    switch (profile) {
        case 0: return "constant";
        case 1: return "sampled";
        case 2: return "reconstructed";
        case 3: return "state";
        default: return "unknown";
    }
}

// The inverse of field_kind_name over codes 0 to 3. The match is exact, including case, and the
// text "unknown" is refused because none of the four codes has that name.
std::uint8_t parse_field_program_profile(std::string_view text) {
    for (std::uint8_t code = 0; code <= 3; ++code) {
        if (text == field_kind_name(code)) return code;
    }
    const char* const accepted[] = {field_kind_name(0), field_kind_name(1), field_kind_name(2), field_kind_name(3)};
    raise_field_program_mismatch("compiler supplied an unknown profile '" + std::string(text) + "'",
                                 "profile: accepted are " + quoted_names(accepted));
}

// Only the two words and the digest are checked here. The masks, the footprint flag and the
// semantic version are stored as given and first tested when compare_field_requirements sets them
// against the scene.
FieldProgramRequirements parse_field_program_requirements(
    std::string_view workflow, std::string_view profile, std::uint64_t value_types, std::uint64_t representations,
    std::uint64_t mappings, std::uint64_t filters, std::uint64_t wraps, std::uint64_t quantities,
    std::uint64_t models, std::uint64_t domains, bool requires_footprint, std::uint32_t semantic_version,
    std::string_view identity_sha256) {
    FieldProgramRequirements record;
    record.workflow = parse_workflow_name(workflow);
    record.profile = parse_field_program_profile(profile);
    record.value_types = value_types;
    record.representations = representations;
    record.mappings = mappings;
    record.filters = filters;
    record.wraps = wraps;
    record.quantities = quantities;
    record.models = models;
    record.domains = domains;
    record.requires_footprint = requires_footprint;
    record.semantic_version = semantic_version;
    if (!check_sha256_hex(identity_sha256)) raise_field_program_mismatch("compiler requirement identity is not SHA-256");
    record.identity_sha256 = std::string(identity_sha256);
    return record;
}

void set_field_program_requirements(
    scene::SceneContent& scene, std::string_view workflow, std::string_view profile, std::uint64_t value_types,
    std::uint64_t representations, std::uint64_t mappings, std::uint64_t filters, std::uint64_t wraps,
    std::uint64_t quantities, std::uint64_t models, std::uint64_t domains, bool requires_footprint,
    std::uint32_t semantic_version, std::string_view identity_sha256) {
    // Parsing goes into a local record, so a refused word or digest leaves the scene with the
    // requirements and the flag it had before.
    FieldProgramRequirements parsed =
        parse_field_program_requirements(workflow, profile, value_types, representations, mappings, filters, wraps,
                                         quantities, models, domains, requires_footprint, semantic_version,
                                         identity_sha256);
    scene.field_requirements = std::move(parsed);  // cannot throw
    scene.field_requirements_present = true;
}

// Returns a reference into the scene, not a copy: it is valid only as long as the scene lives, and
// a later set_field_program_requirements changes what it refers to.
const FieldProgramRequirements& require_compiler_field_requirements(const scene::SceneContent& scene) {
    if (!scene.field_requirements_present) {
        raise_field_program_mismatch("native scene has no compiler Field requirements",
                                     "set_field_program_requirements: not called on this scene; call it with the "
                                     "host compiler's requirements before the run (the guide's section 5 shows them "
                                     "for materials with constant properties)");
    }
    return scene.field_requirements;
}

// Copies what the checks need into plain lists, so that the derivation works without the scene.
// Positions are kept because they serve as indices: closure_models and material_medium by
// material, medium_kinds by medium, and textures by the resource number of a binding.
FieldProgramSceneFacts field_program_scene_facts(const scene::SceneContent& scene) {
    FieldProgramSceneFacts facts;
    facts.material_count = scene.materials.materials.size();
    // One closure per material, as the build compiles it: from the materials
    // themselves, so that a scene derives the same models built or not.
    facts.closure_models.reserve(facts.material_count);
    for (const scene::SceneMaterial& material : scene.materials.materials) {
        facts.closure_models.push_back(scene::material_closure_model(material, scene.thermal_mode));
    }
    facts.material_medium = scene.media.material_medium_ids;
    facts.medium_kinds.reserve(scene.media.media.size());
    for (const scene::OpticalTurbidMedium& medium : scene.media.media) {
        facts.medium_kinds.push_back(static_cast<std::uint32_t>(medium.medium_kind));
    }
    facts.texture_bindings.reserve(scene.textures.bindings.size());
    for (const scene::TextureBinding& binding : scene.textures.bindings) {
        facts.texture_bindings.push_back({binding.quantity, binding.resource});
    }
    facts.textures.reserve(scene.textures.records.size());
    for (const scene::TextureRecord& record : scene.textures.records) {
        facts.textures.push_back({record.mapping, record.filter, record.wrap, record.representation});
    }
    return facts;
}

// Collects the models that the scene's materials need, leaving out those bound to a homogeneous
// medium. For example, with closure models {0, 2}, material media {-1, 0} and medium kinds {1},
// material 0 adds diffuse and material 1 is skipped, so water is not asked for.
std::uint64_t derive_native_field_models(const FieldProgramSceneFacts& scene, std::uint8_t workflow) {
    std::uint64_t models = 0;
    // The thermal surface workflow asks for one model whatever the closure is, so it counts
    // materials and reads neither the closure models nor the turbid media.
    if (workflow == static_cast<std::uint8_t>(FieldProgramWorkflow::thermal_surface)) {
        for (std::size_t m = 0; m < scene.material_count; ++m) {
            if (!bound_to_homogeneous_medium(scene, m)) models |= kFieldModelThermal;
        }
    } else {
        for (std::size_t c = 0; c < scene.closure_models.size(); ++c) {
            if (bound_to_homogeneous_medium(scene, c)) continue;
            switch (scene.closure_models[c]) {
                case 1: models |= kFieldModelRpv; break;
                case 2: models |= kFieldModelWater; break;
                // Each closure code other than 1 and 2 falls to diffuse, so a new closure model
                // needs its own case here, or the scene will ask for the wrong model.
                default: models |= kFieldModelDiffuse; break;
            }
        }
        // A turbid medium needs the diffuse model even when no material outside a homogeneous
        // medium does.
        for (std::uint32_t kind : scene.medium_kinds) {
            if (kind == 0) models |= kFieldModelDiffuse;
        }
    }
    // The result is never zero: a scene that needs no model says so with a bit, which the program
    // must then cover like the others.
    return models == 0 ? kFieldModelNone : models;
}

// A scene without media gives 1; one medium of either kind is enough for 3.
std::uint64_t derive_native_field_domains(const FieldProgramSceneFacts& scene) {
    return scene.medium_kinds.empty() ? 1u : 3u;
}

// Builds the requirements by joining the codes of the bound textures; a texture that no binding
// refers to adds nothing. One binding of quantity 5 to a texture with mapping 1, filter 2, wrap 0
// and representation 0 gives value types 1, mappings 2, filters 4, wraps 1, representations 1,
// quantities 32, a footprint and the sampled profile. The identity is left unset, as only the
// compiler's record carries one.
FieldProgramRequirements derive_native_field_requirement(
    const std::vector<FieldProgramTextureBindingFacts>& bindings, const std::vector<FieldProgramTextureFacts>& textures,
    std::uint8_t workflow, std::uint64_t models, std::uint64_t domains) {
    FieldProgramRequirements record;
    record.workflow = workflow;
    record.models = models;
    record.domains = domains;
    for (const FieldProgramTextureBindingFacts& binding : bindings) {
        // The sign is tested before the cast, since a negative number turned into std::size_t
        // would become a huge index.
        if (binding.texture_resource < 0 || static_cast<std::size_t>(binding.texture_resource) >= textures.size()) {
            raise_field_program_mismatch("native texture binding references no resource");
        }
        const FieldProgramTextureFacts& texture = textures[static_cast<std::size_t>(binding.texture_resource)];
        // Quantity 5 sets the first value type bit and the other quantities set the second, so a
        // scene that binds both kinds gives 3.
        record.value_types |= binding.quantity == 5 ? 1u : 2u;
        record.representations |= code_bit(texture.representation);
        record.mappings |= code_bit(texture.mapping);
        record.filters |= code_bit(texture.filter);
        record.wraps |= code_bit(texture.wrap);
        record.quantities |= code_bit(binding.quantity);
        if (texture.filter == 2) record.requires_footprint = true;
    }
    // The profile is the smallest that serves the representations: code 1 sets bit value 2 and
    // decides for reconstructed even when code 0 is present too (mask 3). With no bindings the
    // mask is 0 and the profile is constant. State is never derived.
    if (record.representations & 2u) {
        record.profile = static_cast<std::uint8_t>(FieldProgramProfile::reconstructed);
    } else if (record.representations != 0) {
        record.profile = static_cast<std::uint8_t>(FieldProgramProfile::sampled);
    } else {
        record.profile = static_cast<std::uint8_t>(FieldProgramProfile::constant);
    }
    record.semantic_version = 1;
    return record;
}

// Requires equality, not coverage: a compiler that asks for more than the scene needs is refused
// just like one that asks for less. The first difference ends the comparison, so the order of the
// tests decides which field the message names. Only the compiler's identity is checked, because a
// derived record has none.
void compare_field_requirements(const FieldProgramRequirements& compiler, const FieldProgramRequirements& native) {
    if (!check_sha256_hex(compiler.identity_sha256)) {
        raise_field_program_mismatch("compiler requirement identity is not SHA-256");
    }
    if (compiler.workflow == 0) raise_field_program_mismatch("compiler workflow is unknown");
    const FieldProgramRequirements& c = compiler;
    const FieldProgramRequirements& n = native;
    if (c.workflow != n.workflow) {
        scene_mismatch("compiler and native workflows differ", "workflow", field_program_workflow_name(c.workflow),
                       field_program_workflow_name(n.workflow));
    }
    if (c.profile != n.profile) {
        scene_mismatch("compiler and native minimum profiles differ", "profile", field_kind_name(c.profile),
                       field_kind_name(n.profile));
    }
    // Pointers to members let one loop compare the six masks, each with its own message. A new
    // mask in the record needs a row here, or a difference in it passes unnoticed.
    const struct {
        std::uint64_t FieldProgramRequirements::*mask;
        const char* detail;
        const char* field;
    } masks[] = {
        {&FieldProgramRequirements::value_types, "compiler and native Field value types differ", "value_types"},
        {&FieldProgramRequirements::representations, "compiler and native representations differ", "representations"},
        {&FieldProgramRequirements::mappings, "compiler and native mappings differ", "mappings"},
        {&FieldProgramRequirements::filters, "compiler and native filters differ", "filters"},
        {&FieldProgramRequirements::wraps, "compiler and native wraps differ", "wraps"},
        {&FieldProgramRequirements::quantities, "compiler and native quantities differ", "quantities"},
    };
    for (const auto& m : masks) {
        if (c.*m.mask != n.*m.mask) scene_mismatch(m.detail, m.field, hex(c.*m.mask), hex(n.*m.mask));
    }
    if (c.models != n.models) {
        // The text is built at run time, unlike the other details, so it is held in a local string
        // that keeps the pointer from c_str() valid during the call.
        const std::string detail = "compiler and native Property models differ (expected=" + hex(c.models) +
                                   ", observed=" + hex(n.models) + ")";
        scene_mismatch(detail.c_str(), "models", hex(c.models) + " (" + model_words(c.models) + ")",
                       hex(n.models) + " (" + model_words(n.models) + ")");
    }
    if (c.domains != n.domains) {
        scene_mismatch("compiler and native event domains differ", "domains", hex(c.domains), hex(n.domains));
    }
    if (c.requires_footprint != n.requires_footprint) {
        scene_mismatch("compiler and native footprint requirements differ", "requires_footprint",
                       yes_no(c.requires_footprint), yes_no(n.requires_footprint));
    }
    if (c.semantic_version != n.semantic_version) {
        scene_mismatch("compiler and native semantic versions differ", "semantic_version",
                       std::to_string(c.semantic_version), std::to_string(n.semantic_version));
    }
}

// The workflow is taken from the compiler's record, because the scene facts do not hold one; it
// therefore always agrees in the comparison, and the other fields are what is really tested. The
// derived record is returned only if all of them match.
FieldProgramRequirements native_field_requirement(const FieldProgramRequirements& compiler,
                                                  const FieldProgramSceneFacts& scene) {
    const std::uint64_t models = derive_native_field_models(scene, compiler.workflow);
    const std::uint64_t domains = derive_native_field_domains(scene);
    FieldProgramRequirements native =
        derive_native_field_requirement(scene.texture_bindings, scene.textures, compiler.workflow, models, domains);
    compare_field_requirements(compiler, native);
    return native;
}

// Raises when the scene has no compiler requirements, unlike select_field_program, which then
// returns an empty selection.
FieldProgramRequirements native_field_requirement(const scene::SceneContent& scene) {
    const FieldProgramRequirements& compiler = require_compiler_field_requirements(scene);
    return native_field_requirement(compiler, field_program_scene_facts(scene));
}

// Joins the parts with colons and a "v" before the version: "cpu", workflow 2, "mesh", profile 1,
// count 4 and version 1 give "cpu:optical_flux:mesh:sampled:4:v1". The words are not escaped, so a
// colon inside one would blur the parts.
std::string field_program_key(std::string_view backend_word, std::uint8_t workflow, std::string_view entry_word,
                              std::uint8_t profile, std::int32_t count, std::uint32_t semantic_version) {
    std::string key(backend_word);
    key += ':';
    key += field_program_workflow_name(workflow);
    key += ':';
    key += entry_word;
    key += ':';
    key += field_kind_name(profile);
    key += ':';
    key += std::to_string(count);
    key += ":v";
    key += std::to_string(semantic_version);
    return key;
}

// States what a native program serves. The coverage reuses the requirements record, with masks
// read as "served" instead of "needed" and with the identity of the program's source in place of
// the compiler's.
FieldProgramCoverage make_native_program_coverage(std::string_view backend_word, std::string_view entry_word,
                                                  std::uint8_t workflow, std::uint8_t profile, std::int32_t count,
                                                  std::string_view source_identity) {
    if (backend_word.empty() || entry_word.empty() || count <= 0) {
        raise_field_program_mismatch("native program key is incomplete");
    }
    if (workflow == 0) raise_field_program_mismatch("native program coverage workflow is unknown");
    if (!check_sha256_hex(source_identity)) raise_field_program_mismatch("native artifact source identity is not SHA-256");
    const ProfileColumn column = coverage_column(profile);
    FieldProgramCoverage coverage;
    FieldProgramRequirements& r = coverage.requirements;
    r.workflow = workflow;
    r.profile = profile;
    // Value types 3 and domains 3 hold each bit that the derivation above can set, so these two
    // masks do not limit a derived request. A new bit in the derivation must be added here as
    // well.
    r.value_types = 3;
    r.representations = column.representations;
    r.mappings = column.mappings;
    r.filters = column.filters;
    r.wraps = column.wraps;
    r.quantities = column.quantities;
    r.models = 0x1F;
    r.domains = 3;
    r.requires_footprint = column.footprint;
    // Must stay equal to the version set in derive_native_field_requirement: both the comparison
    // and the coverage check ask for equal versions, so raising only one of them refuses every
    // selection.
    r.semantic_version = 1;
    r.identity_sha256 = std::string(source_identity);
    coverage.program_key = field_program_key(backend_word, workflow, entry_word, profile, count, r.semantic_version);
    return coverage;
}

// Workflow and semantic version must be equal, the profile may be larger than requested, and each
// requested mask must lie within the served one. The first failure raises, and returning means
// that the request is covered.
void check_selected_artifact_coverage(const FieldProgramRequirements& request, const FieldProgramCoverage& coverage) {
    const FieldProgramRequirements& c = coverage.requirements;
    if (c.workflow != request.workflow) {
        coverage_mismatch("selected artifact workflow does not cover request", "workflow",
                          field_program_workflow_name(request.workflow), coverage,
                          field_program_workflow_name(c.workflow));
    }
    // A larger profile number is necessary but not sufficient: state (3) passes this test for a
    // reconstructed request (2), yet it serves no representations, so the mask test below still
    // refuses it.
    if (c.profile < request.profile) {
        coverage_mismatch("selected artifact profile is too small", "profile", field_kind_name(request.profile),
                          coverage, field_kind_name(c.profile));
    }
    if (c.semantic_version != request.semantic_version) {
        coverage_mismatch("selected artifact semantic version differs", "semantic_version",
                          std::to_string(request.semantic_version), coverage, std::to_string(c.semantic_version));
    }
    if (!check_sha256_hex(c.identity_sha256) || coverage.program_key.empty()) {
        raise_field_program_mismatch("selected artifact identity is incomplete");
    }
    constexpr const char* kMissing = "selected artifact coverage is missing an exact requirement";
    if (request.requires_footprint && !c.requires_footprint) {
        coverage_mismatch(kMissing, "requires_footprint", "True", coverage, "False");
    }
    const struct {
        const char* field;
        std::uint64_t requested, covered;
    } masks[] = {
        {"value_types", request.value_types, c.value_types},
        {"representations", request.representations, c.representations},
        {"mappings", request.mappings, c.mappings},
        {"filters", request.filters, c.filters},
        {"wraps", request.wraps, c.wraps},
        {"quantities", request.quantities, c.quantities},
        {"models", request.models, c.models},
        {"domains", request.domains, c.domains},
    };
    for (const auto& m : masks) {
        // Keeps the requested bits that are not served. Filters 4 against 7 leave 0 and pass;
        // representations 2 against 1 leave 2 and raise.
        if ((m.requested & ~m.covered) != 0) {
            coverage_mismatch(kMissing, m.field, hex(m.requested), coverage, hex(m.covered));
        }
    }
}

// Runs the whole chain: scene comparison, coverage, then the coverage check. A null compiler
// record means that there is nothing to select and is not an error.
FieldProgramSelection select_field_program(const FieldProgramRequirements* compiler, const FieldProgramSceneFacts& scene,
                                           std::string_view backend_word, std::string_view entry_word,
                                           std::int32_t count, std::string_view source_identity) {
    FieldProgramSelection selection;
    if (compiler == nullptr) return selection;
    // Called for its checks alone; the derived record is dropped, since after the comparison it
    // agrees with the compiler's, which also carries the identity.
    native_field_requirement(*compiler, scene);
    selection.requirements = *compiler;
    selection.coverage = make_native_program_coverage(backend_word, entry_word, selection.requirements.workflow,
                                                      selection.requirements.profile, count, source_identity);
    check_selected_artifact_coverage(selection.requirements, selection.coverage);
    // Set last, once every check has passed, because apply_field_program_selection relies on this
    // flag to tell a real selection from an empty one.
    selection.present = true;
    return selection;
}

// One medium of kind 0 is enough for "turbid"; a scene with only homogeneous media keeps "mesh".
const char* mesh_entry_word(const FieldProgramSceneFacts& scene) {
    return has_optical_turbid_medium(scene) ? "turbid" : "mesh";
}

FieldProgramSelection select_field_program(const scene::SceneContent& scene, std::string_view backend_word,
                                           std::string_view entry_word, std::int32_t count,
                                           std::string_view source_identity) {
    // Tested first, so that a scene without requirements does not pay for gathering the facts.
    if (!scene.field_requirements_present) return FieldProgramSelection{};
    return select_field_program(&scene.field_requirements, field_program_scene_facts(scene), backend_word, entry_word,
                                count, source_identity);
}

// Fixes the entry word to "turbid" whatever media the scene has, whereas mesh_field_program picks
// the word from them.
FieldProgramSelection turbid_field_program(const scene::SceneContent& scene, std::string_view backend_word,
                                           std::int32_t count, std::string_view source_identity) {
    return select_field_program(scene, backend_word, "turbid", count, source_identity);
}

FieldProgramSelection mesh_field_program(const scene::SceneContent& scene, std::string_view backend_word,
                                         std::int32_t count, std::string_view source_identity) {
    if (!scene.field_requirements_present) return FieldProgramSelection{};
    // Gathered once and used twice, for the entry word and for the selection, so both see the same
    // scene.
    const FieldProgramSceneFacts facts = field_program_scene_facts(scene);
    return select_field_program(&scene.field_requirements, facts, backend_word, mesh_entry_word(facts), count,
                                source_identity);
}

FieldProgramSelection required_mesh_field_program(const scene::SceneContent& scene, std::string_view backend_word,
                                                  std::int32_t count, std::string_view source_identity) {
    // Called only to raise when the requirements are absent; without it, mesh_field_program would
    // quietly return an empty selection.
    require_compiler_field_requirements(scene);
    return mesh_field_program(scene, backend_word, count, source_identity);
}

// Writes the selection into the execution record, or leaves the record untouched when nothing was
// selected. The two digests have different origins: the requirements digest comes from the
// compiler's record, and the source digest is the artifact identity kept in the coverage.
void apply_field_program_selection(ExecutionRecord& record, const FieldProgramSelection& selection) {
    if (!selection.present) return;
    record.field_program_profile = field_kind_name(selection.coverage.requirements.profile);
    record.field_program_key = selection.coverage.program_key;
    record.field_program_requirements = selection.requirements.identity_sha256;
    record.field_program_source_sha256 = selection.coverage.requirements.identity_sha256;
}

}  // namespace vorn
