// SHA-256 identities of the SPIR-V files that Vulkan runs execute: the
// Field-program source identity of those runs. Each pipeline keeps the digest
// of the bytes it was built from (pipeline_source_digest, pipelines.h), which
// is what a run reports; the process-wide cache keyed by the path text only
// reads a file ahead, for a run whose pipeline is not made yet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::vulkan {

// 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes);

// Digest of the file at `path`; std::runtime_error "native Field program
// artifact is missing: " / "is empty: " / "cannot be read: " + path +
// ". No fallback was performed." otherwise.
std::string read_field_program_artifact(const std::string& path);

// The cached digest of the file at `path` (the path text exactly as given),
// read on first use. Failures are not cached; a file replaced on disk keeps
// its first digest here for the rest of the process (run_source_identity,
// workflows/frame.h, takes it only until the run's pipeline exists).
std::string artifact_digest_cache(const std::string& path);

}  // namespace vorn::vulkan
