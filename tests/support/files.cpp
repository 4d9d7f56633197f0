#include "support/files.hpp"

#include "host/file_io.hpp"

namespace tarnevo::test {

std::string read_file(const std::filesystem::path& path) {
    auto content = host::read_whole_file(path);
    return content ? std::move(*content) : std::string();
}

}  // namespace tarnevo::test
