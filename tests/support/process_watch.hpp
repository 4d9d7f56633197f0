#pragma once
// Watching processes that a test did not start itself (grandchildren).

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace tarnevo::test {

// True once every process in `pids` has ended (a zombie counts as ended),
// false when one still runs after `limit`.
bool wait_processes_gone(const std::vector<long long>& pids, std::chrono::milliseconds limit);

// Checks `condition` until it holds or `limit` passes; for states another
// process reaches on its own, such as a child that has started its children.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Processes whose working folder is `folder`, on systems that can tell
// (Linux); an empty list elsewhere.
std::vector<long long> processes_working_in(const std::filesystem::path& folder);

}  // namespace tarnevo::test
