#include "support/files.hpp"

#include <algorithm>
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

std::vector<std::string> names_starting_with(const std::filesystem::path& folder, std::string_view prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.starts_with(prefix)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    return names_starting_with(folder, "");
}

}  // namespace tarnevo::test
