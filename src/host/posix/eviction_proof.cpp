#include "host/eviction_proof.hpp"

#include <cerrno>

#include "host/os_error.hpp"
#include "host/posix/job.hpp"
#include "host/posix/program_search.hpp"

namespace tarnevo::host {

Result<ProofChild> start_proof_child() {
    // Like the Windows proof's job, this one caps nothing.
    auto job = posix::create_job(posix::JobLimits{}, posix::JobMechanism::best_available);
    if (!job) return fail(job.error());
    const auto program = posix::find_program("sleep");
    if (!program) return fail(os_error_text(ENOENT));
    // Sleeps for half a minute unless somebody kills it; it keeps the
    // client's own environment and folder.
    posix::ExecSpec spec;
    spec.program = *program;
    spec.argv = {"sleep", "30"};
    auto process = posix::start_in_job(*job.value(), spec);
    if (!process) return fail(process.error());
    return ProofChild{std::move(job.value()), std::move(process.value())};
}

}  // namespace tarnevo::host
