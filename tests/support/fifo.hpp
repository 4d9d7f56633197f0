#pragma once
// FIFOs in test folders (POSIX only), for code that must never wait on one.

#include <filesystem>
#include <functional>

namespace tarnevo::test {

// Creates a FIFO at `path`; false when the system refuses.
bool make_fifo(const std::filesystem::path& path);

// Runs `work` on a thread of its own and tells whether it returned without
// anyone opening `fifo` for writing. When it has not returned within a
// generous deadline, a writer opens and closes the FIFO, which ends a read
// blocked on it, so a failing test still ends.
bool finishes_without_a_writer(const std::filesystem::path& fifo, const std::function<void()>& work);

}  // namespace tarnevo::test
