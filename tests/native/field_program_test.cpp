// The Field-program contract: parsing the compiler record, deriving the
// native record from scene facts, the ordered comparison and its messages,
// artifact coverage per profile, program keys, the gates and publication.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/cpu/backend_record.h"
#include "core/binding/field_program_binding.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/processes/field_program.h"
#include "tests/native/test_support.h"

namespace py = pybind11;
using namespace vorn;

namespace {

// The fixed text of a refusal: what follows "No fallback was performed." (the
// field and its two values) is checked on its own below.
template <class E, class F>
std::string message_of(F&& f) {
    // The shared helper gives an empty string when nothing is thrown, so "" passes through here
    // unchanged and the tests use it to mean "accepted".
    const std::string full = vorn::test::message_of<E>(std::forward<F>(f));
    const std::string end = "No fallback was performed.";
    const std::size_t at = full.find(end);
    // The cut keeps the closing sentence itself, so the result can be compared with mismatch() for
    // equality. A message without that sentence comes back whole, which makes an unexpected
    // exception visible in the failure text.
    return at == std::string::npos ? full : full.substr(0, at + end.size());
}

// The values a refusal adds after its fixed text.
template <class F>
std::string values_of(F&& f) {
    const std::string full = vorn::test::message_of<std::runtime_error>(std::forward<F>(f));
    // The trailing space is part of the search text: a refusal that ends right after the fixed
    // sentence has no values, is not matched and gives "".
    const std::string end = "No fallback was performed. ";
    const std::size_t at = full.find(end);
    return at == std::string::npos ? "" : full.substr(at + end.size());
}

// Both strings are valid 64-digit hexadecimal identities, but they differ, so a test can tell
// whether a field received the identity of the request or that of the artifact source.
const std::string kIdentity(64, 'a');
const std::string kSource = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds the text that message_of() leaves after its cut; the two have to change together.
std::string mismatch(const std::string& detail) {
    return "Field program requirement mismatch: " + detail + ". No fallback was performed.";
}

// Two Lambertian materials and one sampled texture bound to reflectance.
FieldProgramSceneFacts sampled_scene() {
    // The closure and medium lists run parallel to the materials: closure 0 is Lambertian, and
    // medium -1 means that the material is bound to no medium. The binding refers to the texture
    // by its index in the list above it.
    FieldProgramSceneFacts s;
    s.material_count = 2;
    s.closure_models = {0, 0};
    s.material_medium = {-1, -1};
    s.textures = {{/*mapping*/ 0, /*filter*/ 1, /*wrap*/ 0, /*representation*/ 0}};
    s.texture_bindings = {{/*quantity*/ 1, /*resource*/ 0}};
    return s;
}

// The compiler record that agrees with sampled_scene().
FieldProgramRequirements sampled_request() {
    // Each mask holds 1 << code for the codes the scene uses. Filter 1 gives filters = 2 and
    // quantity 1 gives quantities = 2, while mapping, wrap and representation 0 each give 1. With
    // no medium, domains stays 1. A change to sampled_scene() needs the matching change here,
    // since many tests start from this pair agreeing.
    FieldProgramRequirements r;
    r.workflow = 1;
    r.profile = 1;
    r.value_types = 2;
    r.representations = 1;
    r.mappings = 1;
    r.filters = 2;
    r.wraps = 1;
    r.quantities = 2;
    r.models = 1;
    r.domains = 1;
    r.identity_sha256 = kIdentity;
    return r;
}


}  // namespace

TEST(FieldProgramParse, AcceptsTheNamedCodesAndRefusesAnythingElse) {
    // The eight masks are the distinct numbers 1 to 8 in parameter order, so an exchange of the
    // first or last mask with another shows up in the value_types and domains checks below.
    auto parse = [](std::string workflow, std::string profile, std::string identity, std::uint32_t version = 1) {
        return parse_field_program_requirements(workflow, profile, 1, 2, 3, 4, 5, 6, 7, 8, true, version, identity);
    };
    // Upper-case hexadecimal digits are accepted in the identity.
    FieldProgramRequirements r = parse("thermal_surface", "reconstructed", std::string(64, 'F'), 7);
    EXPECT_EQ(r.workflow, 4);
    EXPECT_EQ(r.profile, 2);
    EXPECT_EQ(r.value_types, 1u);
    EXPECT_EQ(r.domains, 8u);
    EXPECT_TRUE(r.requires_footprint);
    EXPECT_EQ(r.semantic_version, 7u);  // stored unchanged; the comparison refuses it later
    EXPECT_EQ(parse("sif", "state", kIdentity).profile, 3);

    struct Case {
        std::string workflow, profile, identity, detail;
    };
    // Names match exactly: a capital letter, a trailing space or an empty text is refused. The
    // checks run in the order workflow, profile, identity. The last three rows test the identity
    // on both sides of the required length, 63 and 65, and then at 64 characters with "g", which
    // is not a hexadecimal digit.
    const Case cases[] = {
        {"Optical_surface", "sampled", kIdentity, "compiler supplied an unknown workflow 'Optical_surface'"},
        {"", "sampled", kIdentity, "compiler supplied an unknown workflow ''"},
        {"lidar", "sampled ", kIdentity, "compiler supplied an unknown profile 'sampled '"},
        {"lidar", "bogus", "not hex", "compiler supplied an unknown profile 'bogus'"},  // profile before identity
        {"lidar", "sampled", std::string(63, 'a'), "compiler requirement identity is not SHA-256"},
        {"lidar", "sampled", std::string(65, 'a'), "compiler requirement identity is not SHA-256"},
        {"lidar", "sampled", std::string(63, 'a') + "g", "compiler requirement identity is not SHA-256"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of<std::runtime_error>([&] { parse(c.workflow, c.profile, c.identity); }), mismatch(c.detail))
            << c.detail;
    }
}

// Walks one scene through the life of its record: absent, set, kept after a refused set, then
// cleared. Both readers refuse an absent record with the same text.
TEST(FieldProgramSceneSlot, FailedSetKeepsTheEarlierRecordAndReuseResetClearsIt) {
    scene::SceneContent content;
    EXPECT_EQ(message_of<std::runtime_error>([&] { require_compiler_field_requirements(content); }),
              mismatch("native scene has no compiler Field requirements"));
    EXPECT_EQ(message_of<std::runtime_error>([&] { native_field_requirement(content); }),
              mismatch("native scene has no compiler Field requirements"));
    // The call that gives them is named.
    const std::string call = "set_field_program_requirements: not called on this scene; call it with the host "
                             "compiler's requirements before the run (the guide's section 5 shows them for "
                             "materials with constant properties).";
    EXPECT_EQ(values_of([&] { require_compiler_field_requirements(content); }), call);
    EXPECT_EQ(values_of([&] { native_field_requirement(content); }), call);
    set_field_program_requirements(content, "lidar", "sampled", 1, 0, 0, 0, 0, 0, 0, 1, false, 1, kIdentity);
    EXPECT_TRUE(content.field_requirements_present);
    // "sif" is a known workflow and "exact" is no profile, so the call fails after part of its
    // input has proved valid. The checks below still find workflow 3 and value_types 1 rather than
    // 6 and 9: the record is replaced as a whole or not at all.
    EXPECT_THROW(set_field_program_requirements(content, "sif", "exact", 9, 9, 9, 9, 9, 9, 9, 9, true, 2, kIdentity),
                 std::runtime_error);
    EXPECT_EQ(require_compiler_field_requirements(content).workflow, 3);
    EXPECT_EQ(content.field_requirements.value_types, 1u);
    // Reuse puts the record back to its default state, in which the semantic version is 1 and not
    // 0, and the identity is empty.
    content.clear_for_reuse();
    EXPECT_FALSE(content.field_requirements_present);
    EXPECT_EQ(content.field_requirements.semantic_version, 1u);
    EXPECT_TRUE(content.field_requirements.identity_sha256.empty());
}

// Every binding adds the bits of its texture and its quantity to the masks; the profile and the
// footprint flag follow from the same walk over the bindings.
TEST(FieldProgramDerivation, TextureBindingsSetTheirBitsAndPickTheProfile) {
    // No binding: constant profile with every texture mask 0.
    FieldProgramRequirements none = derive_native_field_requirement({}, {}, 1, 1, 1);
    EXPECT_EQ(none.profile, 0);
    EXPECT_EQ(none.value_types | none.representations | none.mappings | none.filters | none.wraps | none.quantities, 0u);
    EXPECT_FALSE(none.requires_footprint);

    // The columns are mapping, filter, wrap and representation, and each code c becomes bit 1 << c
    // in its mask.
    const std::vector<FieldProgramTextureFacts> textures = {
        {0, 0, 0, 0},  // tabulated, uv, nearest, clamp
        {1, 2, 0, 0},  // world-XY, footprint-filtered
        {0, 1, 2, 1},  // RGB2Spec coefficients
    };
    struct Case {
        std::vector<FieldProgramTextureBindingFacts> bindings;
        std::uint8_t profile;
        std::uint64_t value_types, representations, mappings, filters, wraps, quantities;
        bool footprint;
    };
    // The last row combines all three textures: filters 0, 2 and 1 give 1 | 4 | 2 = 0x7, wraps 0,
    // 0 and 2 give 0x5, and representations 0, 0 and 1 give 0x3. One coefficient texture is enough
    // to raise the profile to 2, and the one footprint-filtered texture is enough to set the
    // footprint flag. Textures that no binding names, as in the first three rows, add nothing.
    const Case cases[] = {
        {{{5, 0}}, 1, 0x1, 0x1, 0x1, 0x1, 0x1, 1u << 5, false},
        {{{1, 1}}, 1, 0x2, 0x1, 0x2, 0x4, 0x1, 1u << 1, true},
        {{{13, 2}}, 2, 0x2, 0x2, 0x1, 0x2, 0x4, 1u << 13, false},
        {{{5, 0}, {3, 1}, {10, 2}}, 2, 0x3, 0x3, 0x3, 0x7, 0x5, (1u << 5) | (1u << 3) | (1u << 10), true},
    };
    for (const Case& c : cases) {
        // Workflow, models and domains are passed in and must come out unchanged; the derivation
        // fills in the texture masks, the profile and the footprint flag.
        FieldProgramRequirements r = derive_native_field_requirement(c.bindings, textures, 6, 0x10, 3);
        EXPECT_EQ(r.workflow, 6);
        EXPECT_EQ(r.models, 0x10u);
        EXPECT_EQ(r.domains, 3u);
        EXPECT_EQ(r.profile, c.profile);
        EXPECT_EQ(r.value_types, c.value_types);
        EXPECT_EQ(r.representations, c.representations);
        EXPECT_EQ(r.mappings, c.mappings);
        EXPECT_EQ(r.filters, c.filters);
        EXPECT_EQ(r.wraps, c.wraps);
        EXPECT_EQ(r.quantities, c.quantities);
        EXPECT_EQ(r.requires_footprint, c.footprint);
        EXPECT_EQ(r.semantic_version, 1u);
        EXPECT_TRUE(r.identity_sha256.empty());
    }
    // The valid indices are 0 to 2, so -1 and 3 lie just outside on either side. The bad binding
    // comes second, which shows that the check does not stop after the first one.
    for (std::int32_t resource : {-1, 3}) {
        EXPECT_EQ(message_of<std::runtime_error>([&] {
                      derive_native_field_requirement({{1, 0}, {1, resource}}, textures, 1, 1, 1);
                  }),
                  mismatch("native texture binding references no resource"));
    }
}

// In the optical workflow the model bits are 0x1 for diffuse, 0x2 for RPV and 0x10 for water;
// thermal uses 0x4, and 0x8 stands for no shading material at all. Domains starts at 1 and gains 2
// as soon as the scene has a medium of either kind.
TEST(FieldProgramDerivation, ModelsAndDomainsFollowClosuresMediaAndWorkflow) {
    const std::uint8_t optical = 1, thermal = 4;
    struct Case {
        const char* what;
        std::size_t materials;
        std::vector<std::int32_t> closures, material_medium;
        std::vector<std::uint32_t> media;
        std::uint8_t workflow;
        std::uint64_t models, domains;
    };
    // Medium kind 0 is turbid and 1 is homogeneous. A material bound to a homogeneous medium is
    // left out, so closures {0, 1} with the second one bound give 0x1 and not 0x3. In the optical
    // workflow a turbid medium itself counts as diffuse, which is why RPV together with a turbid
    // medium gives 0x2 | 0x1 = 0x3. An empty binding list means that no material is bound.
    const Case cases[] = {
        {"empty scene", 0, {}, {}, {}, optical, 0x8, 1},
        {"lambertian, rpv, water", 3, {0, 1, 2}, {}, {}, optical, 0x13, 1},
        {"unknown closure kind counts as diffuse", 1, {7}, {}, {}, optical, 0x1, 1},
        {"turbid medium alone", 0, {}, {}, {0}, optical, 0x1, 3},
        {"rpv bound to homogeneous medium is skipped", 2, {0, 1}, {-1, 0}, {1}, optical, 0x1, 3},
        {"binding to a turbid medium does not skip", 1, {1}, {0}, {0}, optical, 0x3, 3},
        {"out-of-range medium index does not skip", 1, {1}, {5}, {1}, optical, 0x2, 3},
        {"only homogeneous-bound materials", 1, {2}, {0}, {1}, optical, 0x8, 3},
        {"thermal without materials", 0, {}, {}, {0}, thermal, 0x8, 3},
        {"thermal, every material homogeneous-bound", 2, {0, 0}, {0, 0}, {1}, thermal, 0x8, 3},
        {"thermal ignores closures and turbid media", 2, {1, 2}, {-1, 0}, {0}, thermal, 0x4, 3},
    };
    for (const Case& c : cases) {
        FieldProgramSceneFacts s;
        s.material_count = c.materials;
        s.closure_models = c.closures;
        s.material_medium = c.material_medium;
        s.medium_kinds = c.media;
        EXPECT_EQ(derive_native_field_models(s, c.workflow), c.models) << c.what;
        EXPECT_EQ(derive_native_field_domains(s), c.domains) << c.what;
    }
}

// Fixes the order in which the comparison looks at the fields, because that order decides which
// message a user sees when several fields differ. The detail text calls the compiler's value
// "expected" and the scene's value "observed".
TEST(FieldProgramComparison, FirstDifferingFieldInOrderNamesTheMismatch) {
    using Mutation = std::function<void(FieldProgramRequirements&)>;
    // Step k breaks its own field and every later one, so the expected
    // message proves that nothing after it is looked at first.
    const std::vector<std::pair<Mutation, std::string>> steps = {
        {[](auto& r) { r.identity_sha256 = "short"; }, "compiler requirement identity is not SHA-256"},
        {[](auto& r) { r.workflow = 0; }, "compiler workflow is unknown"},
        {[](auto& r) { r.workflow = 2; }, "compiler and native workflows differ"},
        {[](auto& r) { r.profile = 2; }, "compiler and native minimum profiles differ"},
        {[](auto& r) { r.value_types = 3; }, "compiler and native Field value types differ"},
        {[](auto& r) { r.representations = 3; }, "compiler and native representations differ"},
        {[](auto& r) { r.mappings = 0; }, "compiler and native mappings differ"},
        {[](auto& r) { r.filters = 1; }, "compiler and native filters differ"},
        {[](auto& r) { r.wraps = 2; }, "compiler and native wraps differ"},
        {[](auto& r) { r.quantities = 6; }, "compiler and native quantities differ"},
        {[](auto& r) { r.models = 0x11; }, "compiler and native Property models differ (expected=0x11, observed=0x1)"},
        {[](auto& r) { r.domains = 3; }, "compiler and native event domains differ"},
        {[](auto& r) { r.requires_footprint = true; }, "compiler and native footprint requirements differ"},
        {[](auto& r) { r.semantic_version = 2; }, "compiler and native semantic versions differ"},
    };
    FieldProgramRequirements native = sampled_request();
    native.identity_sha256.clear();  // a derived record carries no identity
    // An empty message means that nothing was thrown. The unchanged records have to agree first,
    // otherwise the refusals below would not prove that the changes caused them.
    EXPECT_EQ(message_of<std::runtime_error>([&] { compare_field_requirements(sampled_request(), native); }), "");
    // The same agreement, now with the native side derived from the scene facts; this ties
    // sampled_request() to sampled_scene().
    EXPECT_EQ(message_of<std::runtime_error>([&] { native_field_requirement(sampled_request(), sampled_scene()); }),
              "");
    for (std::size_t k = 0; k < steps.size(); ++k) {
        FieldProgramRequirements compiler = sampled_request();
        // The changes are applied from the last step down to k, so that step k has the final word
        // on its field. This matters where two steps write the same field: for k = 1, step 2 first
        // sets workflow 2 and step 1 then sets 0, giving "unknown" and not "differ". Testing
        // before the decrement lets the unsigned index reach 0 without wrapping round.
        for (std::size_t j = steps.size(); j-- > k;) {
            if (j == 1 && k != 1) continue;  // workflow 0 would hide the later workflow difference
            steps[j].first(compiler);
        }
        EXPECT_EQ(message_of<std::runtime_error>([&] { compare_field_requirements(compiler, native); }),
                  mismatch(steps[k].second))
            << "step " << k + 1;
    }
}

// Checks the second half of a refusal, the part that tells a user which field to correct. Each
// case changes a single field, so the values can come from no other difference.
TEST(FieldProgramComparison, MismatchNamesTheFieldTheCompilerValueAndWhatTheSceneNeeds) {
    FieldProgramRequirements native = sampled_request();
    native.identity_sha256.clear();
    struct Case {
        std::function<void(FieldProgramRequirements&)> change;
        std::string values;
    };
    // Codes are printed by name, masks in hexadecimal and flags in Python's spelling. Models also
    // lists its bits: 0x26 is 0x2 | 0x4 | 0x20, printed as RPV, thermal and the leftover "unknown
    // 0x20", so a bit without a name is still reported.
    const Case cases[] = {
        {[](auto& r) { r.workflow = 2; }, "workflow: the compiler gave optical_flux, the scene needs optical_surface."},
        {[](auto& r) { r.profile = 2; }, "profile: the compiler gave reconstructed, the scene needs sampled."},
        {[](auto& r) { r.quantities = 6; }, "quantities: the compiler gave 0x6, the scene needs 0x2."},
        {[](auto& r) { r.models = 0x11; },
         "models: the compiler gave 0x11 (diffuse, water), the scene needs 0x1 (diffuse)."},
        {[](auto& r) { r.models = 0x8; },
         "models: the compiler gave 0x8 (none: no material of the scene shades a surface), the scene needs 0x1 "
         "(diffuse)."},
        {[](auto& r) { r.models = 0x26; }, "models: the compiler gave 0x26 (RPV, thermal, unknown 0x20), the scene "
                                           "needs 0x1 (diffuse)."},
        {[](auto& r) { r.domains = 3; }, "domains: the compiler gave 0x3, the scene needs 0x1."},
        {[](auto& r) { r.requires_footprint = true; },
         "requires_footprint: the compiler gave True, the scene needs False."},
        {[](auto& r) { r.semantic_version = 2; }, "semantic_version: the compiler gave 2, the scene needs 1."},
    };
    for (const Case& c : cases) {
        FieldProgramRequirements compiler = sampled_request();
        c.change(compiler);
        EXPECT_EQ(values_of([&] { compare_field_requirements(compiler, native); }), c.values);
    }
    // Unknown texts list the accepted ones.
    EXPECT_EQ(values_of([] {
                  parse_field_program_requirements("Lidar", "sampled", 1, 1, 1, 1, 1, 1, 1, 1, false, 1, kIdentity);
              }),
              "workflow: accepted are 'optical_surface', 'optical_flux', 'lidar', 'thermal_surface', "
              "'energy_balance', 'sif'.");
    EXPECT_EQ(values_of([] {
                  parse_field_program_requirements("lidar", "Sampled", 1, 1, 1, 1, 1, 1, 1, 1, false, 1, kIdentity);
              }),
              "profile: accepted are 'constant', 'sampled', 'reconstructed', 'state'.");
    // An artifact that does not cover the request names it and what it serves.
    FieldProgramRequirements reconstructed = sampled_request();
    // Raising the profile is enough for a refusal, since the artifact below is built for profile
    // 0, the smallest one.
    reconstructed.profile = 2;
    const FieldProgramCoverage constant = make_native_program_coverage("vulkan", "mesh", 1, 0, 128, kSource);
    EXPECT_EQ(values_of([&] { check_selected_artifact_coverage(reconstructed, constant); }),
              "profile: the request needs reconstructed, the selected artifact "
              "'vulkan:optical_surface:mesh:constant:128:v1' serves constant.");
}

// Runs the derivation and the comparison together, where a single change in the scene can alter
// several derived fields and the earliest of them in the comparison order is reported.
TEST(FieldProgramComparison, EdgeCasesOfTheWholeDerivation) {
    FieldProgramSceneFacts rgb = sampled_scene();
    // Representation 1 raises the derived profile from 1 to 2. The compiler record below gets the
    // matching mask, 1 << 1 = 2, but keeps profile 1, so the profile is what differs.
    rgb.textures[0].representation = 1;
    FieldProgramRequirements sampled = sampled_request();
    sampled.representations = 2;
    EXPECT_EQ(message_of<std::runtime_error>([&] { native_field_requirement(sampled, rgb); }),
              mismatch("compiler and native minimum profiles differ"));
    FieldProgramRequirements state = sampled_request();
    // The derivation from this scene gives profile 1; a request for the state profile is not taken
    // over from the compiler record but refused.
    state.profile = 3;
    EXPECT_EQ(message_of<std::runtime_error>([&] { native_field_requirement(state, sampled_scene()); }),
              mismatch("compiler and native minimum profiles differ"));
    FieldProgramRequirements diffuse = sampled_request();
    FieldProgramSceneFacts water = sampled_scene();
    // Closures 0 and 2 give 0x1 | 0x10 = 0x11 on the native side, which appears as the observed
    // value.
    water.closure_models = {0, 2};
    EXPECT_EQ(message_of<std::runtime_error>([&] { native_field_requirement(diffuse, water); }),
              mismatch("compiler and native Property models differ (expected=0x1, observed=0x11)"));
    // A broken binding is reported before any comparison.
    FieldProgramSceneFacts broken = sampled_scene();
    broken.texture_bindings[0].texture_resource = -1;
    FieldProgramRequirements wrong = sampled_request();
    wrong.workflow = 5;
    EXPECT_EQ(message_of<std::runtime_error>([&] { native_field_requirement(wrong, broken); }),
              mismatch("native texture binding references no resource"));
}

// Coverage says what an artifact can serve, in the same record type as a request. Value types,
// models and domains are the same for every profile here; the texture masks, the quantities and
// the footprint flag depend on it.
TEST(FieldProgramCoverage, ColumnsAndKeysPerProfile) {
    struct Case {
        std::uint8_t profile;
        std::uint64_t representations, mappings, filters, wraps, quantities;
        bool footprint;
        const char* key;
    };
    // Sampled and reconstructed differ in representations alone, 1 against 3. State covers
    // quantities but no textures and no footprint. The quantities mask 0x3FFE has bits 1 to 13
    // set. An unlisted profile such as 9 is not refused: it gets the columns of sampled and the
    // word "unknown" in its key.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, false, "embree:energy_balance:mesh:constant:2500:v1"},
        {1, 1, 3, 7, 3, 0x3FFE, true, "embree:energy_balance:mesh:sampled:2500:v1"},
        {2, 3, 3, 7, 3, 0x3FFE, true, "embree:energy_balance:mesh:reconstructed:2500:v1"},
        {3, 0, 0, 0, 0, 0x3FFE, false, "embree:energy_balance:mesh:state:2500:v1"},
        {9, 1, 3, 7, 3, 0x3FFE, true, "embree:energy_balance:mesh:unknown:2500:v1"},
    };
    for (const Case& c : cases) {
        FieldProgramCoverage cov = make_native_program_coverage("embree", "mesh", 5, c.profile, 2500, kSource);
        const FieldProgramRequirements& r = cov.requirements;
        EXPECT_EQ(r.workflow, 5);
        EXPECT_EQ(r.profile, c.profile);
        EXPECT_EQ(r.value_types, 3u);
        EXPECT_EQ(r.representations, c.representations);
        EXPECT_EQ(r.mappings, c.mappings);
        EXPECT_EQ(r.filters, c.filters);
        EXPECT_EQ(r.wraps, c.wraps);
        EXPECT_EQ(r.quantities, c.quantities);
        EXPECT_EQ(r.models, 0x1Fu);
        EXPECT_EQ(r.domains, 3u);
        EXPECT_EQ(r.requires_footprint, c.footprint);
        EXPECT_EQ(r.semantic_version, 1u);
        EXPECT_EQ(r.identity_sha256, kSource);
        EXPECT_EQ(cov.program_key, c.key);
    }
    // Another backend, workflow, entry and count show that these key parts come from the
    // arguments.
    EXPECT_EQ(make_native_program_coverage("optix", "turbid", 1, 1, 128, kSource).program_key,
              "optix:optical_surface:turbid:sampled:128:v1");

    struct Refusal {
        std::string backend, entry;
        std::uint8_t workflow;
        std::int32_t count;
        std::string identity, detail;
    };
    // The first row is wrong in count, workflow and identity at once and reports the key; the
    // fifth is wrong in workflow and identity and reports the workflow. So the order is key parts,
    // then workflow, then identity. A count has to be positive, and the shortened source identity
    // has 63 digits.
    const Refusal refusals[] = {
        {"embree", "mesh", 0, 0, "x", "native program key is incomplete"},
        {"", "mesh", 1, 1, kSource, "native program key is incomplete"},
        {"embree", "", 1, 1, kSource, "native program key is incomplete"},
        {"embree", "mesh", 1, -5, kSource, "native program key is incomplete"},
        {"embree", "mesh", 0, 1, "x", "native program coverage workflow is unknown"},
        {"embree", "mesh", 1, 1, kSource.substr(1), "native artifact source identity is not SHA-256"},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(message_of<std::runtime_error>(
                      [&] { make_native_program_coverage(r.backend, r.entry, r.workflow, 1, r.count, r.identity); }),
                  mismatch(r.detail));
    }
}

// A request is covered when the artifact has the same workflow and semantic version, a profile at
// least as large, every requested bit in its masks and the footprint flag if that is asked for.
TEST(FieldProgramCoverage, ArtifactCheckStopsAtTheFirstUncoveredAspect) {
    // Mappings, filters and wraps keep their default values, so a refusal for a missing
    // requirement comes from the arguments or from a change made below.
    auto request = [](std::uint8_t profile, std::uint64_t representations, bool footprint) {
        FieldProgramRequirements r;
        r.workflow = 1;
        r.profile = profile;
        r.value_types = 2;
        r.representations = representations;
        r.quantities = 2;
        r.models = 1;
        r.domains = 1;
        r.requires_footprint = footprint;
        r.identity_sha256 = kIdentity;
        return r;
    };
    auto artifact = [](std::uint8_t profile) { return make_native_program_coverage("vulkan", "turbid", 1, profile, 128, kSource); };
    struct Case {
        const char* what;
        FieldProgramRequirements request;
        FieldProgramCoverage coverage;
        std::string detail;  // empty: covered
    };
    // Profile 3 is as large as the request needs in the workflow row, so the workflow is what
    // stands in the way.
    FieldProgramCoverage other_workflow = make_native_program_coverage("vulkan", "turbid", 2, 3, 128, kSource);
    FieldProgramCoverage no_key = artifact(2);
    no_key.program_key.clear();
    FieldProgramRequirements version2 = request(1, 1, false);
    version2.semantic_version = 2;
    FieldProgramRequirements high_quantity = request(1, 1, false);
    // Bit 14 is the first one above the quantities mask 0x3FFE that a sampled artifact serves.
    high_quantity.quantities = 1u << 14;
    // A larger profile number is not enough by itself. Reconstructed on state passes the profile
    // test, 2 <= 3, but representation bit 2 is not in the state mask 0 and the request is
    // refused. Constant on state passes because it asks for no representation, and its quantity
    // bit 2 lies within 0x3FFE.
    const Case cases[] = {
        {"sampled on constant", request(1, 1, false), artifact(0), "selected artifact profile is too small"},
        {"sampled on reconstructed", request(1, 1, false), artifact(2), ""},
        {"reconstructed on sampled", request(2, 2, false), artifact(1), "selected artifact profile is too small"},
        {"reconstructed on state", request(2, 2, false), artifact(3), "selected artifact coverage is missing an exact requirement"},
        {"footprint on sampled", request(1, 1, true), artifact(1), ""},
        {"footprint on reconstructed", request(1, 1, true), artifact(2), ""},
        {"footprint on state", request(1, 0, true), artifact(3), "selected artifact coverage is missing an exact requirement"},
        {"constant on state", request(0, 0, false), artifact(3), ""},
        {"quantity 14 on sampled", high_quantity, artifact(1), "selected artifact coverage is missing an exact requirement"},
        {"workflow first", request(3, 0, false), other_workflow, "selected artifact workflow does not cover request"},
        {"version", version2, artifact(2), "selected artifact semantic version differs"},
        {"empty key", request(1, 1, false), no_key, "selected artifact identity is incomplete"},
    };
    for (const Case& c : cases) {
        const std::string expected = c.detail.empty() ? "" : mismatch(c.detail);
        EXPECT_EQ(message_of<std::runtime_error>([&] { check_selected_artifact_coverage(c.request, c.coverage); }),
                  expected)
            << c.what;
    }
}

// Selection joins the steps tested above: with a record it derives and compares the native side,
// builds the coverage and returns both; without one it returns an empty selection.
TEST(FieldProgramGates, SelectionIsAbsentWithoutARecordAndNamesItsEntry) {
    FieldProgramSceneFacts facts = sampled_scene();
    // With a null record the function returns before it looks at the source identity, so the
    // malformed text causes no refusal.
    const FieldProgramSelection absent = select_field_program(nullptr, facts, "optix", "turbid", 128, "not even hex");
    EXPECT_FALSE(absent.present);
    EXPECT_TRUE(absent.coverage.program_key.empty());

    const FieldProgramRequirements compiler = sampled_request();
    const FieldProgramSelection turbid = select_field_program(&compiler, facts, "optix", "turbid", 128, kSource);
    EXPECT_TRUE(turbid.present);
    EXPECT_EQ(turbid.coverage.program_key, "optix:optical_surface:turbid:sampled:128:v1");
    // The selection keeps the identity of the request here, while the source identity belongs to
    // the coverage.
    EXPECT_EQ(turbid.requirements.identity_sha256, kIdentity);

    EXPECT_STREQ(mesh_entry_word(facts), "mesh");
    facts.medium_kinds = {1};  // a homogeneous medium is not a turbid one
    EXPECT_STREQ(mesh_entry_word(facts), "mesh");
    // One turbid medium is enough, wherever it stands in the list.
    facts.medium_kinds = {1, 0};
    EXPECT_STREQ(mesh_entry_word(facts), "turbid");

    // The derivation is refused before the artifact is looked at.
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { select_field_program(&compiler, sampled_scene(), "optix", "turbid", 128, "bad"); }),
              mismatch("native artifact source identity is not SHA-256"));
    // The same malformed source identity as in the check above, now with a scene that needs
    // profile 2: the profile difference is reported instead, which proves the order.
    FieldProgramSceneFacts rgb = sampled_scene();
    rgb.textures[0].representation = 1;
    EXPECT_EQ(
        message_of<std::runtime_error>([&] { select_field_program(&compiler, rgb, "optix", "turbid", 128, "bad"); }),
        mismatch("compiler and native minimum profiles differ"));
}

// The gates take the scene content itself and collect the facts from its material, texture and
// medium tables, so this test also covers that collection.
TEST(FieldProgramGates, SceneGatesReadTheSharedSceneTables) {
    scene::SceneContent content;
    content.num_bands = 2;
    content.spectral_params = {0.2f, 0.3f};
    content.materials.add_material(scene::kMaterialDiffuse, 0, 0, kNoBuiltinSurface);
    content.textures.add_texture2d(1, 1, 1, {0.4f}, {}, scene::TextureSampling{}, {});
    content.textures.bind_material_texture(0, 1, 0);
    content.compile_materials();
    // The count comes from the backend's own record, but the keys below spell out 2500; a change
    // of the record has to be carried into those texts.
    const std::int32_t cpu = kEmbreeBackend.field_program_coverage_count;
    // The scene is complete at this point, and both gates still report an absent selection because
    // no compiler record has been set.
    EXPECT_FALSE(mesh_field_program(content, "embree", cpu, kSource).present);
    EXPECT_FALSE(turbid_field_program(content, "embree", cpu, kSource).present);

    // One sampled, nearest, clamped, UV-mapped texture on reflectance of a diffuse material.
    set_field_program_requirements(content, "optical_surface", "sampled", 2, 1, 1, 1, 1, 2, 1, 1, false, 1, kIdentity);
    EXPECT_EQ(mesh_field_program(content, "embree", cpu, kSource).coverage.program_key,
              "embree:optical_surface:mesh:sampled:2500:v1");
    // The turbid gate names its entry "turbid" even though this scene has no medium; the mesh gate
    // takes the word from the scene.
    EXPECT_EQ(turbid_field_program(content, "optix", 128, kSource).coverage.program_key,
              "optix:optical_surface:turbid:sampled:128:v1");

    // A vegetation medium adds the medium event domain and turns the mesh entry into "turbid".
    content.set_optical_turbid_media({1.0f}, {0}, {1}, {0.05f}, {0});
    // Domains is now 1 | 2 = 3 on the native side against 1 in the record. The models still agree,
    // because a turbid medium counts as diffuse, which the material already contributes.
    EXPECT_EQ(message_of<std::runtime_error>([&] { mesh_field_program(content, "embree", cpu, kSource); }),
              mismatch("compiler and native event domains differ"));
    // Setting the record again replaces the earlier one; domains 3 is the single change.
    set_field_program_requirements(content, "optical_surface", "sampled", 2, 1, 1, 1, 1, 2, 1, 3, false, 1, kIdentity);
    EXPECT_EQ(mesh_field_program(content, "embree", cpu, kSource).coverage.program_key,
              "embree:optical_surface:turbid:sampled:2500:v1");

    // Reuse removes the compiler record as well, so the gate goes back to an absent selection
    // instead of refusing the emptied scene.
    content.clear_for_reuse();
    EXPECT_FALSE(mesh_field_program(content, "embree", cpu, kSource).present);
}

// A selection is published in two places, the Python result and the execution record, and both
// have to carry the same four values.
TEST(FieldProgramGates, PublicationAddsFourItemsOnlyForAPresentSelection) {
    const FieldProgramRequirements compiler = sampled_request();
    const FieldProgramSelection selection = select_field_program(&compiler, sampled_scene(), "vulkan", "turbid", 128, kSource);
    py::dict result;
    result["payload"] = 1;
    binding::publish_field_program(result, selection);
    std::vector<std::string> keys;
    for (auto item : result) keys.push_back(py::cast<std::string>(item.first));
    // A Python dict keeps insertion order, so this comparison fixes the order of the items as well
    // as their names, with the existing entry still first.
    EXPECT_EQ(keys, (std::vector<std::string>{"payload", "field_program_profile", "field_program_key",
                                              "field_program_requirements", "field_program_source_sha256"}));
    EXPECT_EQ(py::cast<std::string>(result["field_program_profile"]), "sampled");
    EXPECT_EQ(py::cast<std::string>(result["field_program_key"]), "vulkan:optical_surface:turbid:sampled:128:v1");
    // The requirements item is the identity of the request, not its fields.
    EXPECT_EQ(py::cast<std::string>(result["field_program_requirements"]), kIdentity);
    EXPECT_EQ(py::cast<std::string>(result["field_program_source_sha256"]), kSource);

    py::dict untouched;
    binding::publish_field_program(untouched, FieldProgramSelection{});
    EXPECT_EQ(untouched.size(), 0u);

    ExecutionRecord record(BackendIdentity::vulkan, WorkflowIdentity::physiology_solver, "vulkan.x", true);
    // Applying an absent selection first shows that it leaves the fields empty; after the second
    // call that could no longer be seen.
    apply_field_program_selection(record, FieldProgramSelection{});
    EXPECT_TRUE(record.field_program_profile.empty());
    apply_field_program_selection(record, selection);
    EXPECT_EQ(record.field_program_profile, "sampled");
    EXPECT_EQ(record.field_program_key, selection.coverage.program_key);
    EXPECT_EQ(record.field_program_requirements, kIdentity);
    EXPECT_EQ(record.field_program_source_sha256, kSource);
}

// A scene class bound only for this test, to drive the shared method binding
// from Python.
namespace {
// Holds nothing but the content, since the shared binding reaches it through an accessor and needs
// no particular scene class.
struct BindingTestScene {
    scene::SceneContent content;
};
}  // namespace

// The macro registers the module during static initialisation, which has to happen before the
// interpreter starts. It therefore stands at namespace scope, and the import in the test must use
// the same name.
PYBIND11_EMBEDDED_MODULE(vorn_field_program_binding_test, m) {
    py::class_<BindingTestScene> cls(m, "Scene");
    cls.def(py::init<>());
    // The explicit reference return type is needed: without it the lambda would return a copy, and
    // the record would be stored in that copy instead of in the scene.
    binding::def_set_field_program_requirements(cls, [](BindingTestScene& s) -> scene::SceneContent& { return s.content; });
}

TEST(FieldProgramBinding, PythonCallStoresTheRecordAndRefusalsKeepIt) {
    py::module_ mod = py::module_::import("vorn_field_program_binding_test");
    py::object scene = mod.attr("Scene")();
    // This refers to the object owned by the Python instance, so Python calls are visible through
    // it at once; it stays valid as long as `scene` is held.
    BindingTestScene& native = scene.cast<BindingTestScene&>();
    py::dict scope;
    scope["scene"] = scene;
    scope["ident"] = kIdentity;
    py::exec(R"(
scene.set_field_program_requirements("optical_flux", "reconstructed", 1, 2, 3, 4, 5, 6, 7, 8, True, 1, ident)
)", py::globals(), scope);
    // Fatal on failure, because the checks that follow would otherwise read a record that was
    // never stored.
    ASSERT_TRUE(native.content.field_requirements_present);
    EXPECT_EQ(native.content.field_requirements.workflow, 2);
    EXPECT_EQ(native.content.field_requirements.profile, 2);
    EXPECT_EQ(native.content.field_requirements.domains, 8u);

    // The keyword names are part of the Python interface, so renaming one breaks callers. The
    // values are the largest that fit: 2**64 - 1 for a mask and 2**32 - 1 for the version.
    py::exec(R"(
scene.set_field_program_requirements(workflow="sif", profile="constant", value_types=2**64 - 1,
    representations=0, mappings=0, filters=0, wraps=0, quantities=0, models=0, domains=1,
    requires_footprint=False, semantic_version=2**32 - 1, identity_sha256=ident.upper())
)", py::globals(), scope);
    EXPECT_EQ(native.content.field_requirements.workflow, 6);
    EXPECT_EQ(native.content.field_requirements.value_types, ~std::uint64_t{0});
    EXPECT_EQ(native.content.field_requirements.semantic_version, 0xFFFFFFFFu);

    // NumPy integers are integers; NumPy floats are not.
    py::exec(R"(
import numpy
scene.set_field_program_requirements("lidar", "sampled", numpy.uint64(2**63), 1, 1, 1, 1, 1, 1, numpy.int32(3),
                                     numpy.bool_(True), numpy.uint32(1), ident)
try:
    scene.set_field_program_requirements("lidar", "sampled", numpy.float64(1), 1, 1, 1, 1, 1, 1, 3, True, 1, ident)
    float_refused = False
except TypeError:
    float_refused = True
)", py::globals(), scope);
    // The value 2**63 does not fit a signed 64-bit integer, so this also shows that masks are
    // converted as unsigned.
    EXPECT_EQ(native.content.field_requirements.value_types, std::uint64_t{1} << 63);
    EXPECT_EQ(native.content.field_requirements.domains, 3u);
    EXPECT_TRUE(native.content.field_requirements.requires_footprint);
    EXPECT_TRUE(py::cast<bool>(scope["float_refused"]));

    // Each refusal names its Python exception; the record stays in force.
    py::exec(R"(
good = ("lidar", "sampled", 1, 1, 1, 1, 1, 1, 1, 1, False, 1, ident)
refusals = [
    (RuntimeError, 1, "unknown"),
    (RuntimeError, 12, "0" * 63),
    (TypeError, 2, 1.0),
    (TypeError, 3, -1),
    (TypeError, 9, 2**64),
    (TypeError, 11, 2**32),
    (TypeError, 0, None),
]
seen = []
for kind, position, value in refusals:
    args = list(good)
    args[position] = value
    try:
        scene.set_field_program_requirements(*args)
    except kind as e:
        seen.append(str(e))
    else:
        seen.append(None)
)", py::globals(), scope);
    // Each entry holds the text of the expected exception, or None if the call went through. An
    // exception of another kind would leave the script and fail the test. A number counts as a
    // wrong type when it is negative or too large for its field, as 2**64 for a mask and 2**32 for
    // the version.
    py::list seen = scope["seen"];
    for (auto item : seen) EXPECT_FALSE(item.is_none());
    // Full texts are compared for the two refusals raised by the parser; for the type errors it is
    // enough that they occurred.
    EXPECT_EQ(py::cast<std::string>(seen[0]), mismatch("compiler supplied an unknown profile 'unknown'") +
                                                   " profile: accepted are 'constant', 'sampled', 'reconstructed', "
                                                   "'state'.");
    // The identity refusal ends with the fixed sentence and adds no values.
    EXPECT_EQ(py::cast<std::string>(seen[1]), mismatch("compiler requirement identity is not SHA-256"));
    EXPECT_EQ(native.content.field_requirements.workflow, 3);
    // This is the check that tells the records apart: the refused calls also named "lidar", but
    // most of them carried value_types 1, while the stored record still has 2**63 from the NumPy
    // call.
    EXPECT_EQ(native.content.field_requirements.value_types, std::uint64_t{1} << 63);
}
