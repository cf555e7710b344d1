/*
 * Copies the identity of a run's field-program selection into its result dict.
 */
#include "core/binding/field_program_binding.h"

namespace py = pybind11;

namespace vorn::binding {

void publish_field_program(py::dict& result, const FieldProgramSelection& selection) {
    if (!selection.present) return;
    result["field_program_profile"] = field_kind_name(selection.coverage.requirements.profile);
    result["field_program_key"] = selection.coverage.program_key;
    // This hash identifies selection.requirements, the next one selection.coverage.requirements;
    // swapping them would mislabel both.
    result["field_program_requirements"] = selection.requirements.identity_sha256;
    result["field_program_source_sha256"] = selection.coverage.requirements.identity_sha256;
}

}  // namespace vorn::binding
