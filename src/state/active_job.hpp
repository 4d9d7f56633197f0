#pragma once

#include "host/sandbox.hpp"

#include <memory>

namespace tarnevo {

// The running task's sandbox job, shared by its runner and the active-job
// slot. Releasing the last reference kills whatever still runs in the job.
struct ActiveJob {
    std::shared_ptr<host::SandboxJob> job;
};

}  // namespace tarnevo
