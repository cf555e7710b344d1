#include "core/binding/run_context.h"

namespace vorn::binding {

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

}  // namespace vorn::binding
