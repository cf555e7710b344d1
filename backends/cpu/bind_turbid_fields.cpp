// The CPU module's share of transport.turbid_field: its store access, field
// commit, residency snapshot and resident point lookup for the shared field
// shells.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "backends/cpu/module_body.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/cpu/turbid_residency.h"
#include "core/binding/turbid_field_binding.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

// Hands over the domain registry, the states and the fields together, since a field token is
// looked up against all three. The hooks refer to the scene's residency, so they must not be used
// after the scene is gone.
binding::TurbidFieldScene field_scene(EmbreeSceneManager& scene) {
    TurbidResidency& residency = scene.turbid_residency();
    return {residency.registry, residency.states, residency.fields,
            [&residency](const std::string& stage) { check_injected_commit_failure(residency, stage); },
            [&residency](TurbidFieldRegistry& staged) { commit_turbid_field(residency, staged); }};
}

// Resolves the token to a field, picks the owner for the position, then matches a cell by position
// and normal. The value comes from the answering cell, which can differ from the matched one.
TurbidFieldLookup lookup_turbid_field_point(EmbreeSceneManager& scene, const TurbidFieldToken& token,
                                            const float position[3], const float normal[3],
                                            TurbidFieldChannel channel, const TurbidFieldSelector* selector) {
    const TurbidResidency& r = scene.turbid_residency();
    const TurbidField& field = find_turbid_field(r.fields, token, r.registry, r.states);
    const std::uint32_t owner = select_turbid_field_owner(field, r.registry, position, selector);
    const TurbidFieldCellMatch m = match_turbid_field_cell(field, owner, position, normal);
    // Must precede the cast below: a negative index turned into size_t would become a huge one.
    if (m.answering < 0) throw std::invalid_argument("Turbid field orientation has no populated ancestor");
    const TurbidFieldCell& answering = field.cells[static_cast<std::size_t>(m.answering)];
    // Both depths are returned so the caller can see how coarse the answer is. A match at depth 5
    // answered by a cell at depth 3 gives the depth 3 mean, then 5 and 3.
    return {turbid_field_bin_mean(answering.bins[m.bin], channel), field.cells[m.matched].depth, answering.depth};
}

}  // namespace

void install_turbid_field_functions(py::module_& m) {
    binding::TurbidFieldOperations<EmbreeSceneManager> ops{};
    ops.suffix = "_embree";
    ops.texts = {"embree", "embree.cpp."};
    ops.scene = &field_scene;
    ops.residency = [](const EmbreeSceneManager& scene) {
        return snapshot_turbid_field_residency(scene.turbid_residency());
    };
    ops.lookup = &lookup_turbid_field_point;
    // Returns the field by value, so the caller's copy does not depend on the store staying
    // unchanged.
    ops.describe = [](const EmbreeSceneManager& scene, const TurbidFieldToken& token) -> TurbidField {
        const TurbidResidency& r = scene.turbid_residency();
        return find_turbid_field(r.fields, token, r.registry, r.states);
    };
    binding::def_turbid_field_functions(m, ops);
}

}  // namespace vorn::embree
