/*
 * Keeps the driver's pipeline cache blob on disk between processes. A caller gets the device's
 * path from prepare_pipeline_cache_path, reads the old blob from it and later writes the new one
 * to it. Reading turns every failure into an empty vector and writing into false, so a damaged or
 * missing file costs only a cold cache.
 */
#include "backends/vulkan/pipeline_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace vorn::vulkan {

namespace fs = std::filesystem;

std::string pipeline_cache_file_name(std::uint32_t vendor_id, std::uint32_t device_id,
                                     const std::uint8_t (&uuid)[VK_UUID_SIZE]) {
    // The text takes 9 + 8 + 1 + 8 + 1 = 27 characters and a terminator, which fits in 32.
    char head[32];
    std::snprintf(head, sizeof head, "pipeline-%08x-%08x-", vendor_id, device_id);
    std::string name = head;
    for (std::uint8_t byte : uuid) {
        char hex[3];
        // Zero padding keeps two digits per byte, so 10 gives "0a" and names keep one length.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(byte));
        name += hex;
    }
    return name + ".bin";
}

std::string pipeline_cache_file_name(VkPhysicalDevice device) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(device, &props);
    return pipeline_cache_file_name(props.vendorID, props.deviceID, props.pipelineCacheUUID);
}

std::vector<std::uint8_t> read_pipeline_cache_file(const std::string& path) noexcept {
    try {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(fs::path(path), ec);
        // The limit is checked before the allocation, so an oversized file never costs its size in
        // memory.
        if (ec || size == 0 || size > kMaxPipelineCacheBytes) return {};
        std::ifstream in(path, std::ios::binary);
        if (!in) return {};
        std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
        in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
        // A file that shrank after its size was taken is dropped whole, not returned cut short.
        if (!in || static_cast<std::uintmax_t>(in.gcount()) != size) return {};
        return data;
    } catch (...) {
        return {};
    }
}

namespace {

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // A write may take only part: of 10 bytes it may accept 4, and the next turn offers the
        // other 6.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool write_pipeline_cache_file(const std::string& path, const std::vector<std::uint8_t>& data) noexcept {
    try {
        if (path.empty() || data.empty() || data.size() > kMaxPipelineCacheBytes) return false;
        std::random_device random;
        std::string temp;
        int fd = -1;
        // A name that exists already (another saver, or a planted link) is
        // never opened: try a few fresh names instead.
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            // Staying in the target's directory keeps the rename within one file system, where it
            // is atomic.
            temp = path + ".tmp." + std::to_string(static_cast<std::uint32_t>(random()));
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno != EEXIST) return false;
        }
        if (fd < 0) return false;
        // Flushed before the rename, so a crash cannot leave the final name on data that never
        // reached the disk.
        const bool written = write_all(fd, data.data(), data.size()) && ::fsync(fd) == 0;
        // Closed on its own line so that a failed write does not leak the descriptor.
        const bool closed = ::close(fd) == 0;
        if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
            ::unlink(temp.c_str());
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

std::string prepare_pipeline_cache_path(const std::string& directory, VkPhysicalDevice device) {
    if (directory.empty()) return {};
    const fs::path absolute = fs::absolute(fs::path(directory));
    std::error_code ec;
    fs::create_directories(absolute, ec);
    if (ec) return {};
    return (absolute / pipeline_cache_file_name(device)).string();
}

}  // namespace vorn::vulkan
