/*
 * Reduces a SPIR-V file to a SHA-256 text by loading it whole and hashing it in memory. The cached
 * lookup calls the uncached reader on a miss and stores what it returns, so a read that throws
 * leaves no entry behind. The map and its mutex are function-local statics shared by all threads
 * of the process, and no lock is held during file work.
 */
#include "backends/vulkan/artifact_digests.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "core/capabilities/sha256.h"

namespace vorn::vulkan {

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    Sha256 hasher;
    hasher.update(bytes.data(), bytes.size());
    return sha256_digest_hex(hasher.finish());
}

std::string read_field_program_artifact(const std::string& path) {
    const std::string tail = ". No fallback was performed.";
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status))
        throw std::runtime_error("native Field program artifact is missing: " + path + tail);
    // A directory or device opens, but its size is no byte count to allocate.
    if (!std::filesystem::is_regular_file(status))
        throw std::runtime_error("native Field program artifact cannot be read: " + path + tail);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("native Field program artifact cannot be read: " + path + tail);
    const std::streamoff size = in.tellg();
    // tellg gives -1 on failure; stopping it here keeps a negative value from becoming a huge
    // size_t in the allocation below.
    if (size <= 0) throw std::runtime_error("native Field program artifact is empty: " + path + tail);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    // Catches a file that shrank after its size was taken, which would otherwise be hashed with
    // trailing zeros.
    if (!in || in.gcount() != size)
        throw std::runtime_error("native Field program artifact cannot be read: " + path + tail);
    return sha256_hex(bytes);
}

std::string artifact_digest_cache(const std::string& path) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::string> digests;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = digests.find(path);
        if (found != digests.end()) return found->second;
    }
    // Hash outside the lock: first uses of different files do not wait for each other.
    std::string digest = read_field_program_artifact(path);
    // Two threads may both miss and hash the same file; both return the one stored digest.
    std::lock_guard<std::mutex> lock(mutex);
    return digests.emplace(path, std::move(digest)).first->second;  // an earlier insert stays
}

}  // namespace vorn::vulkan
