/*
 * Edits docstrings as plain text, to add the context's parameter and to swap or drop the scene's
 * entry. Places are found by exact headings and four-space indentation; a text without a scene
 * entry keeps its wording.
 */
#include "core/binding/run_context.h"

namespace vorn::binding {

// `parameter_doc` must end with a newline, or the next entry would join its last line.
std::string doc_with_run_context(const char* doc, const char* parameter_doc) {
    std::string text = doc;
    static const std::string kParameters = "Parameters\n----------\n";
    const std::size_t at = text.find(kParameters);
    if (at != std::string::npos) return text.insert(at + kParameters.size(), parameter_doc);
    // A docstring without that section: its own paragraph after the summary.
    const std::size_t paragraph = text.find("\n\n");
    if (paragraph == std::string::npos) return text + "\n\n" + parameter_doc;
    return text.insert(paragraph + 2, std::string(parameter_doc) + "\n");
}

std::string doc_with_scene_parameter(const std::string& doc, const char* replacement) {
    std::string text = doc;
    static const std::string kEntry = "\nscene : ";
    const std::size_t at = text.find(kEntry);
    if (at == std::string::npos) return text;
    // The entry runs to the first line after it that is not indented.
    std::size_t end = text.find('\n', at + 1);
    while (end != std::string::npos && text.compare(end + 1, 4, "    ") == 0) end = text.find('\n', end + 1);
    if (end == std::string::npos) end = text.size();
    // `end` is the newline closing the entry and is replaced too: a replacement must bring its
    // own, and an empty one leaves no gap.
    return text.replace(at + 1, end - at, replacement);
}

const char* const kOptionalSceneParameterDoc =
    "scene : scene manager of this module or None\n"
    "    The scene whose Field-program requirements the call checks; None\n"
    "    skips that check.\n";

}  // namespace vorn::binding
