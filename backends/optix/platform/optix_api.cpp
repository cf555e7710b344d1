// The process-wide OptiX function table and the error texts of its results.
#include "backends/optix/platform/optix_api.h"

#include <stdexcept>

#include "backends/optix/platform/error_texts.h"

namespace vorn::optix::platform {
namespace {

// Used while no table is loaded (for instance when the load itself failed).
constexpr ErrorText kBuiltinTexts[] = {
    {kOptixSuccess, "OPTIX_SUCCESS", "Success"},
    {kOptixErrorInvalidValue, "OPTIX_ERROR_INVALID_VALUE", "Invalid value"},
    {kOptixErrorUnsupportedAbiVersion, "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION", "Unsupported ABI version"},
    {kOptixErrorFunctionTableSizeMismatch, "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH", "Function table size mismatch"},
    {kOptixErrorInvalidEntryFunctionOptions, "OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS",
     "Invalid options to entry function"},
    {kOptixErrorLibraryNotFound, "OPTIX_ERROR_LIBRARY_NOT_FOUND", "Library not found"},
    {kOptixErrorEntrySymbolNotFound, "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND", "Entry symbol not found"},
    {kOptixErrorLibraryUnloadFailure, "OPTIX_ERROR_LIBRARY_UNLOAD_FAILURE", "Library could not be unloaded"},
};

}  // namespace

// A linear search that returns null for a code without a row: 7804 finds "Library not found", but
// 7002, though declared in the header, has no row, so the two lookups below answer "Unknown
// OptixResult code".
const ErrorText* builtin_optix_error_text(OptixResult result) { return find_error_text(kBuiltinTexts, result); }

// Built on the first call, with every entry null until a load fills it in place; all callers share
// this one object by reference.
OptixFunctionTable& optix_api() {
    static OptixFunctionTable table;
    return table;
}

// Reads the entry afresh on each call, so the answer follows the table as it is loaded or cleared.
std::string optix_error_name(OptixResult result) {
    if (auto f = optix_api().get_error_name) return f(result);
    const ErrorText* t = builtin_optix_error_text(result);
    return t ? t->name : "Unknown OptixResult code";
}

// Tests its own entry, so name and text fall back independently of each other.
std::string optix_error_string(OptixResult result) {
    if (auto f = optix_api().get_error_string) return f(result);
    const ErrorText* t = builtin_optix_error_text(result);
    return t ? t->text : "Unknown OptixResult code";
}

// Uses the number instead of a looked-up text, so it works with an empty table: a failed load
// labelled "init" reads "OptiX: init (7804)".
void check_optix(OptixResult result, const char* label) {
    if (result != kOptixSuccess)
        throw std::runtime_error(std::string("OptiX: ") + label + " (" + std::to_string(result) + ")");
}

}  // namespace vorn::optix::platform
