#include "host/eviction_proof.hpp"

#include <windows.h>

#include "host/env.hpp"
#include "host/win/job.hpp"
#include "host/win/quote.hpp"

namespace tarnevo::host {

Result<ProofChild> start_proof_child() {
    auto job = win::create_job_object(win::PROOF_JOB_LIMITS, 0, 0);
    if (!job) return fail(job.error());
    // Pings loopback for about half a minute unless somebody kills it.
    std::wstring command_line =
        build_command_line(proof_ping_path(get_env("SystemRoot")), {"127.0.0.1", "-n", "30"});
    // The client's own environment and folder; nothing is inherited.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    auto started = win::create_suspended_process(command_line, {}, nullptr, nullptr, startup);
    if (!started) return fail(started.error());
    auto process = win::enter_job_and_resume(job->get(), std::move(started.value()));
    if (!process) return fail(process.error());
    return ProofChild{win::make_sandbox_job(std::move(job.value())),
                      win::make_sandbox_process(std::move(process.value()))};
}

}  // namespace tarnevo::host
