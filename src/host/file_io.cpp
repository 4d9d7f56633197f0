#include "host/file_io.hpp"

#include <algorithm>
#include <array>

namespace tarnevo::host {

namespace {
constexpr std::uint64_t RESERVE_LIMIT = 16 * 1024 * 1024;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    auto file = ReadFile::open(path);
    if (!file) return fail(file.error());
    std::string content;
    // The size is only a hint: the file may grow or shrink while it is read.
    content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), RESERVE_LIMIT)));
    std::array<char, 64 * 1024> chunk;
    for (;;) {
        auto got = file->read(chunk.data(), chunk.size());
        if (!got) return fail(got.error());
        if (*got == 0) return content;
        content.append(chunk.data(), *got);
    }
}

}  // namespace tarnevo::host
