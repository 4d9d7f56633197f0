#pragma once
// The child program that the process tests start: it lies beside the test
// program, so the path also holds under Wine.

#include "host/paths.hpp"

#include <filesystem>

namespace tarnevo::test {

inline std::filesystem::path test_child_program() {
    return host::current_exe_path()->parent_path() / TARNEVO_TEST_CHILD_NAME;
}

}  // namespace tarnevo::test
