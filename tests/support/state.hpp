#pragma once
// An AppState for tests: a private data folder, fixed hardware, no probes.

#include "state/app_state.hpp"
#include "support/host_test_env.hpp"

#include <filesystem>
#include <memory>

namespace tarnevo::test {

// A signed-out state whose config.json and cache live under `dir`.
std::shared_ptr<AppState> make_state(const std::filesystem::path& dir);

}  // namespace tarnevo::test
