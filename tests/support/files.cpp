#include "support/files.hpp"

#include <fstream>
#include <sstream>

namespace tarnevo::test {

// A plain stream rather than the product's reader: tests read logs that a
// running child still holds open for writing, which the product's reader, on
// Windows, does not share.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace tarnevo::test
