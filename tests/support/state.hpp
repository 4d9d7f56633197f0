#pragma once
// An AppState for tests: a private data folder, fixed hardware, no probes.

#include "core/app_state.hpp"

#include <filesystem>
#include <memory>

namespace tarnevo::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A signed-out state whose config.json and cache live under `dir`.
std::shared_ptr<AppState> make_state(const std::filesystem::path& dir);

}  // namespace tarnevo::test
