#pragma once
// Windows only: the Job Object steps that the task sandbox and the eviction
// proof share.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "host/sandbox.hpp"
#include "host/win/handle.hpp"

namespace tarnevo::host::win {

// Kill-on-close, die on an unhandled exception, memory of the whole job,
// priority class and process count.
inline constexpr DWORD SANDBOX_JOB_LIMITS =
    JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
    JOB_OBJECT_LIMIT_JOB_MEMORY | JOB_OBJECT_LIMIT_PRIORITY_CLASS | JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
static_assert(SANDBOX_JOB_LIMITS == 0x2628);

// The proof's job caps nothing: only kill-on-close, unhandled exceptions and
// the priority class.
inline constexpr DWORD PROOF_JOB_LIMITS = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                          JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
                                          JOB_OBJECT_LIMIT_PRIORITY_CLASS;
static_assert(PROOF_JOB_LIMITS == 0x2420);

// Suspended, so that no code of the child runs before it is in the job.
inline constexpr DWORD JOB_CHILD_CREATION_FLAGS =
    CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | BELOW_NORMAL_PRIORITY_CLASS | CREATE_NO_WINDOW;
static_assert(JOB_CHILD_CREATION_FLAGS == 0x08004404);

// An unnamed job with the given limit flags, below-normal priority and, where
// the flags ask for them, the memory and process limits.
Result<Handle> create_job_object(DWORD limit_flags, std::uint64_t job_memory_limit,
                                 std::uint32_t active_process_limit);

struct SuspendedProcess {
    Handle process;
    Handle thread;  // declared last: closed first
};

// CreateProcessW without an application name and with JOB_CHILD_CREATION_FLAGS.
// The child inherits exactly the handles in `inherit` (each inheritable
// itself; EXTENDED_STARTUPINFO_PRESENT is added for them), none when it is
// empty.
Result<SuspendedProcess> create_suspended_process(std::wstring& command_line, std::vector<HANDLE> inherit,
                                                  void* environment_block, const wchar_t* current_folder,
                                                  const STARTUPINFOW& startup);

// Puts the process into the job and lets it run; returns its handle. On a
// failure the process is ended with EVICTION_EXIT_CODE and both handles are
// closed.
Result<Handle> enter_job_and_resume(HANDLE job, SuspendedProcess started);

std::shared_ptr<SandboxJob> make_sandbox_job(Handle job);
std::unique_ptr<SandboxProcess> make_sandbox_process(Handle process);

}  // namespace tarnevo::host::win
