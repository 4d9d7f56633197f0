/*
 * Checks the naming and environment rules of the sandbox as plain functions, then starts real test
 * children in jobs. SandboxJobTest runs for every kind from job_kinds(): SetUp makes a fresh job
 * and work folder, start_tree puts a process with three sleepers into the job, and tests end it
 * through terminate() or by dropping the last holder of the job. Facts about a task come back
 * through its exit code, its pid file or its log. InheritablePipe shows whether a task got a copy
 * of a handle it was not given.
 */
#include "host/sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include "host/env.hpp"
#include "host/paths.hpp"
#include "support/files.hpp"
#include "support/host_test_env.hpp"
#include "support/process_watch.hpp"
#include "support/test_child.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "host/posix/job.hpp"
#endif

namespace tarnevo::host {
namespace {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// For things that take milliseconds, with room for a loaded machine.
constexpr auto GENEROUS = 20s;

// ASan reserves terabytes of address space up front, so a child built with
// it cannot start under a per-process address-space limit at all. (g++ names
// an ASan build with the macro, clang with the feature test.)
#if defined(__SANITIZE_ADDRESS__)
#define TARNEVO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNEVO_TEST_ASAN 1
#endif
#endif
#if defined(TARNEVO_TEST_ASAN)
constexpr std::uint64_t TEST_MEMORY_LIMIT = UINT64_MAX;
#else
// 4 GiB, or 4294967296 bytes, the number the child must report on POSIX.
constexpr std::uint64_t TEST_MEMORY_LIMIT = 4ull << 30;
#endif
constexpr std::uint32_t TEST_PROCESS_LIMIT = 32;
constexpr int GRANDCHILDREN = 3;

// Drops the carriage return that Windows text output puts before a line feed, so the same expected
// lines serve both systems. Empty text gives no lines, and a final line feed adds none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A pipe whose write end any child started with inheritance would get a copy
// of, as it would of a probe's pipe or a file the client is saving.
class InheritablePipe {
public:
    InheritablePipe() {
#ifdef _WIN32
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        if (!::CreatePipe(&read, &write, &inherit, 0)) return;
        ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
        read_ = read;
        write_ = write;
#else
        int fds[2];
        if (::pipe(fds) != 0) return;
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        read_ = fds[0];
        write_ = fds[1];
#endif
    }
    ~InheritablePipe() {
        // close() takes its argument by reference and resets it, so a test that has already closed
        // the write end causes no second close.
        close_write_end();
        close(read_);
    }
    InheritablePipe(const InheritablePipe&) = delete;
    InheritablePipe& operator=(const InheritablePipe&) = delete;

    bool ok() const {
        return read_ != NONE;
    }
    void close_write_end() {
        close(write_);
    }

    // Whether a read sees the end of the pipe, which it does once every copy
    // of the write end is closed; waits for that up to `limit`.
    bool read_sees_end(std::chrono::milliseconds limit) const {
#ifdef _WIN32
        // A blocking read cannot be given up, so the pipe is looked at until
        // it reports that no writer is left.
        return test::wait_until(
            [&] {
                DWORD available = 0;
                // Another error is not taken for the end of the pipe, so it leads to a failed wait
                // and not to a false success.
                return !::PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) &&
                       ::GetLastError() == ERROR_BROKEN_PIPE;
            },
            limit);
#else
        pollfd readable{read_, POLLIN, 0};
        // Zero means the limit passed and -1 an error; neither shows an end. A hang-up without
        // data also makes poll return 1.
        if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) return false;
        char byte;
        // Cannot block after that poll. Zero bytes mean the end of the pipe; a byte that had been
        // written would give 1.
        return ::read(read_, &byte, 1) == 0;
#endif
    }

private:
#ifdef _WIN32
    using Native = HANDLE;
    static constexpr Native NONE = nullptr;
    static void close(Native& handle) {
        if (handle != NONE) ::CloseHandle(std::exchange(handle, NONE));
    }
#else
    using Native = int;
    static constexpr Native NONE = -1;
    static void close(Native& fd) {
        if (fd != NONE) ::close(std::exchange(fd, NONE));
    }
#endif
    Native read_ = NONE;
    Native write_ = NONE;
};

// ---- pure parts ----

TEST(SanitizeWorkDirIdTest, KeepsUpToFortyAllowedCharacters) {
    const std::string fifty(50, 'q');
    // Characters outside the allowed set are dropped before the length is counted: with 39
    // letters, a dot and "bc", the dot goes, "b" becomes the 40th character and "c" is cut. An id
    // with nothing left becomes "task", as does an empty one.
    const struct {
        std::string id;
        std::string expected;
    } cases[] = {
        {fifty, std::string(40, 'q')},
        {"job-42_render", "job-42_render"},
        {"caf\xC3\xA9 / x.y", "cafxy"},
        {"\xC3\xA9\xC3\xA8/\\ ..", "task"},
        {"", "task"},
        {std::string(39, 'a') + "." + "bc", std::string(39, 'a') + "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_work_dir_id(c.id), c.expected) << c.id;
}

TEST(SandboxEnvironmentTest, KeepsAllowListedVariablesInOrderThenAddsItsOwn) {
    test::TempDir temp;
    const auto work = temp.path() / "work dir";
    const std::string tmp = path_to_utf8(join_folder(work, "tmp"));
    // The order counts, since the lists are compared element by element, and these three come
    // after whatever is kept.
    const Env own = {{"TEMP", tmp}, {"TMP", tmp}, {"TARNEVO_SANDBOX", "1"}};
    const auto with_own = [&](Env kept) {
        kept.insert(kept.end(), own.begin(), own.end());
        return kept;
    };
    // Names are matched whole and without regard to case, but passed on as spelled. So "Path" and
    // "cuda_visible_devices" stay, while "PATHEXT", "PATH_" and "CUDA_PATH_V12" go. A variable
    // with an empty value is still passed. The client's "tmp" is dropped, not replaced in its
    // place.
    const struct {
        const char* name;
        Env client;
        Env expected;
    } cases[] = {
        {"mixed case keeps its spelling",
         {{"Path", "C:\\bin;C:\\tools"}, {"windir", "C:\\Windows"}, {"HOME", "/root"}},
         with_own({{"Path", "C:\\bin;C:\\tools"}, {"windir", "C:\\Windows"}})},
        {"client temp folders never pass",
         {{"TEMP", "C:\\client"},
          {"tmp", "C:\\client"},
          {"TARNEVO_SANDBOX", "0"},
          {"SystemRoot", "C:\\Windows"}},
         with_own({{"SystemRoot", "C:\\Windows"}})},
        {"system order, not list order",
         {{"PROCESSOR_ARCHITECTURE", "AMD64"}, {"cuda_visible_devices", "0,1"}, {"ComSpec", "cmd.exe"}},
         with_own(
             {{"PROCESSOR_ARCHITECTURE", "AMD64"}, {"cuda_visible_devices", "0,1"}, {"ComSpec", "cmd.exe"}})},
        {"near misses stay out",
         {{"PATHEXT", ".EXE"}, {"PATH_", "x"}, {"P\xC3\x84TH", "x"}, {"CUDA_PATH_V12", "x"}, {"PATH", ""}},
         with_own({{"PATH", ""}})},
        {"empty client", {}, own},
    };
    for (const auto& c : cases) EXPECT_EQ(sandbox_environment(c.client, work), c.expected) << c.name;
}

TEST(MakeWorkDirTest, CreatesANamedFolderUnderWork) {
    test::TempDir temp;
    // The prefix is the cleaned id, "-a", the attempt and a dash. "job-7" at attempt 1 gives
    // "job-7-a1-", nine characters, so with its suffix of six the whole name has 15. The last case
    // uses the largest 32-bit attempt.
    const struct {
        std::string id;
        std::uint32_t attempt;
        std::string prefix;
    } cases[] = {
        {"job-7", 1, "job-7-a1-"},
        {std::string(50, 'z'), 12, std::string(40, 'z') + "-a12-"},
        {"\xC3\xA9 / . \\", 0, "task-a0-"},
        {"r\xC3\xA9nder 9", 4294967295u, "rnder9-a4294967295-"},
    };
    for (const auto& c : cases) {
        const auto folder = make_work_dir(temp.path(), c.id, c.attempt);
        ASSERT_TRUE(folder.ok()) << folder.error();
        EXPECT_TRUE(std::filesystem::is_directory(*folder));
        EXPECT_TRUE(std::filesystem::equivalent(folder->parent_path(), temp.path() / "work"));
        const std::string name = path_to_utf8(folder->filename());
        ASSERT_EQ(name.size(), c.prefix.size() + 6) << name;
        EXPECT_TRUE(name.starts_with(c.prefix)) << name;
        // The search starts behind the prefix, so it sees just the six last characters, which must
        // be lower-case hex digits.
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", c.prefix.size()), std::string::npos) << name;
    }
}

TEST(MakeWorkDirTest, TwoCallsWithTheSameIdGiveDifferentFolders) {
    test::TempDir temp;
    const auto first = make_work_dir(temp.path(), "same", 3);
    const auto second = make_work_dir(temp.path(), "same", 3);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(*first, *second);
}

TEST(MakeWorkDirTest, FailsWithTheSystemErrorWhenTheFolderCannotBeMade) {
    test::TempDir temp;
    // An ordinary file serves as the base, under which no "work" folder can be made.
    const auto file = temp.file("occupied");
    const auto folder = make_work_dir(file, "job", 1);
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error().find(" (os error "), std::string::npos) << folder.error();
}

// ---- processes in jobs ----

struct JobKind {
    // Becomes part of the test name, where googletest accepts letters, digits and underscores.
    std::string name;
    // Called from SetUp and not while the list is built: that happens when the tests are
    // registered, and each test needs a job of its own.
    std::function<Result<std::shared_ptr<SandboxJob>>()> create;
};

// googletest finds this by argument-dependent lookup and shows the name in messages instead of the
// raw bytes of the struct.
void PrintTo(const JobKind& kind, std::ostream* out) {
    *out << kind.name;
}

std::vector<JobKind> job_kinds() {
    std::vector<JobKind> kinds = {
        {"default", [] { return create_sandbox_job(TEST_MEMORY_LIMIT, TEST_PROCESS_LIMIT); }},
    };
#ifndef _WIN32
    // The fallback for systems where the client may not make cgroups.
    kinds.push_back({"process_group", [] {
                         return posix::create_job(posix::JobLimits{TEST_MEMORY_LIMIT, TEST_PROCESS_LIMIT},
                                                  posix::JobMechanism::process_group);
                     }});
#endif
    return kinds;
}

// Whether the job counts each of its processes: a process group can only
// tell whether it is empty, and zombies keep it from being so.
bool counts_each_process([[maybe_unused]] const SandboxJob& job) {
#ifdef _WIN32
    return true;
#else
    return posix::job_uses_cgroup(job);
#endif
}

class SandboxJobTest : public ::testing::TestWithParam<JobKind> {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can use job_ and work_
    // unchecked.
    void SetUp() override {
        auto job = GetParam().create();
        ASSERT_TRUE(job.ok()) << job.error();
        job_ = std::move(job.value());
        auto work = make_work_dir(temp_.path(), "tree", 1);
        ASSERT_TRUE(work.ok()) << work.error();
        work_ = *work;
    }

    // Starts the test child as a tree of itself and GRANDCHILDREN sleepers;
    // the pids of all of them once the last has started.
    std::vector<long long> start_tree() {
        auto started = spawn_in_job(*job_, test::test_child_program(),
                                    {"tree", std::to_string(GRANDCHILDREN)}, work_, std::nullopt);
        // EXPECT and an early return, because ASSERT needs a function that returns void. Callers
        // stop on the empty list.
        EXPECT_TRUE(started.ok()) << started.error();
        if (!started) return {};
        process_ = std::move(started.value());
        const auto pid_file = work_ / "tree-pids.txt";
        EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(pid_file); }, GENEROUS));
        std::vector<long long> pids;
        for (const auto& line : lines_of(test::read_file(pid_file))) pids.push_back(std::stoll(line));
        EXPECT_EQ(pids.size(), static_cast<std::size_t>(GRANDCHILDREN + 1));
        return pids;
    }

    // Declared first and so destroyed last: process_ and job_, whose release ends the tree, are
    // let go before the folder is.
    test::TempDir temp_;
    std::filesystem::path work_;
    std::shared_ptr<SandboxJob> job_;
    std::unique_ptr<SandboxProcess> process_;
};

TEST_P(SandboxJobTest, TerminateEndsTheWholeTreeWithTheEvictionCode) {
    const auto pids = start_tree();
    ASSERT_FALSE(pids.empty());
    // A wait of 0ms just asks; no value means that the process is still running. This rules out
    // that the tree had ended before terminate() was called.
    const auto running = process_->wait(0ms);
    ASSERT_TRUE(running.ok()) << running.error();
    EXPECT_EQ(*running, std::nullopt);
    if (counts_each_process(*job_)) {
#ifdef _WIN32
        // Console hosts that the system starts for console programs join the
        // job too (Wine starts them even for windowless children).
        EXPECT_GE(job_->active_processes().value_or(0), std::uint32_t{GRANDCHILDREN + 1});
#else
        EXPECT_EQ(job_->active_processes(), std::uint32_t{GRANDCHILDREN + 1});
#endif
    }

    ASSERT_TRUE(job_->terminate(EVICTION_EXIT_CODE).ok());
    const auto exit_code = process_->wait(GENEROUS);
    ASSERT_TRUE(exit_code.ok()) << exit_code.error();
    // The code belongs to the root, the process that spawn_in_job returned; the sleepers are
    // checked by their pids.
    EXPECT_EQ(*exit_code, EVICTION_EXIT_CODE);
    EXPECT_TRUE(test::wait_processes_gone(pids, GENEROUS));
    if (counts_each_process(*job_)) {
        EXPECT_TRUE(test::wait_until([&] { return job_->active_processes() == 0u; }, GENEROUS));
    }
    // Looks by folder and not by pid, so it can also find a process missing from the pid file.
    EXPECT_EQ(test::processes_working_in(work_), std::vector<long long>());
}

TEST_P(SandboxJobTest, ReleasingTheLastHolderEndsTheTree) {
    const auto pids = start_tree();
    ASSERT_FALSE(pids.empty());
    auto second_holder = job_;
    job_.reset();
    const auto still_running = process_->wait(0ms);
    ASSERT_TRUE(still_running.ok()) << still_running.error();
    EXPECT_EQ(*still_running, std::nullopt) << "one holder remains, so the tree runs on";

    second_holder.reset();
    const auto exit_code = process_->wait(GENEROUS);
    ASSERT_TRUE(exit_code.ok()) << exit_code.error();
    // No particular code is asked for, since the test passed none; a value at all means that the
    // root has ended.
    EXPECT_NE(*exit_code, std::nullopt);
    EXPECT_TRUE(test::wait_processes_gone(pids, GENEROUS));
    EXPECT_EQ(test::processes_working_in(work_), std::vector<long long>());
}

TEST_P(SandboxJobTest, ReportsTheTasksOwnExitCode) {
    // The three rounds share one job, so a job must still take new processes after terminate() has
    // been called on it.
    for (const std::uint32_t code : {0u, 7u, 42u}) {
        auto process = spawn_in_job(*job_, test::test_child_program(), {"exit", std::to_string(code)}, work_,
                                    std::nullopt);
        ASSERT_TRUE(process.ok()) << process.error();
        const auto exit_code = (*process)->wait(GENEROUS);
        ASSERT_TRUE(exit_code.ok()) << exit_code.error();
        EXPECT_EQ(*exit_code, code);
        // A kill after the end changes nothing: the code is the task's own.
        ASSERT_TRUE(job_->terminate(EVICTION_EXIT_CODE).ok());
        // Asks a second time, so the code must be kept after the first wait has returned it.
        EXPECT_EQ((*process)->wait(0ms).value(), code);
    }
}

TEST_P(SandboxJobTest, AProgramThatCannotStartFailsAndLeavesNothing) {
    const auto text_file = temp_.file("notes.txt", "not a program\n");
    const auto missing_folder = temp_.path() / "missing" / "task.log";
    const struct {
        const char* name;
        std::filesystem::path program;
        std::filesystem::path work_dir;
        std::optional<std::filesystem::path> log;
    } cases[] = {
        {"missing program", temp_.path() / "no-such-program.exe", work_, std::nullopt},
        {"not a program", text_file, work_, std::nullopt},
        {"work folder is a file", test::test_child_program(), text_file, std::nullopt},
        {"log in a missing folder", test::test_child_program(), work_, missing_folder},
    };
    for (const auto& c : cases) {
        // A child that did start would sleep for a minute, long enough for the two checks at the
        // end of the loop to find it.
        const auto process = spawn_in_job(*job_, c.program, {"sleep", "60000"}, c.work_dir, c.log);
        ASSERT_FALSE(process.ok()) << c.name;
        EXPECT_NE(process.error().find(" (os error "), std::string::npos)
            << c.name << ": " << process.error();
        EXPECT_EQ(job_->active_processes(), 0u) << c.name;
        EXPECT_EQ(test::processes_working_in(work_), std::vector<long long>()) << c.name;
    }
}

TEST_P(SandboxJobTest, TheTaskSeesItsEnvironmentFolderAndLog) {
    // Set in this process before the spawn, so the variable is really there to be filtered out.
    test::ScopedEnv secret("TARNEVO_TEST_CLIENT_ONLY", "must not pass");
    const auto log = work_ / "task.log";
    std::ofstream(log) << std::string(4096, 'x');  // a longer old log is replaced whole

    auto process = spawn_in_job(*job_, test::test_child_program(), {"env"}, work_, log);
    ASSERT_TRUE(process.ok()) << process.error();
    const auto exit_code = (*process)->wait(GENEROUS);
    ASSERT_TRUE(exit_code.ok()) << exit_code.error();
    EXPECT_EQ(*exit_code, 0u);

    Env seen;
    std::optional<std::filesystem::path> cwd;
    std::vector<std::string> limits;
    for (const auto& line : lines_of(test::read_file(log))) {
        if (line.starts_with("cwd=")) {
            cwd = path_from_utf8(line.substr(4));
        } else if (line.starts_with("env:")) {
            seen.push_back(*split_env_entry(line.substr(4)));
        } else {
            // Whatever has no known prefix lands here, so leftover text of the old log would make
            // the comparison of the limits fail.
            limits.push_back(line);
        }
    }
    ASSERT_TRUE(cwd.has_value()) << test::read_file(log);
    EXPECT_TRUE(std::filesystem::equivalent(*cwd, work_));
    EXPECT_TRUE(std::filesystem::is_directory(work_ / "tmp"));
    // Computed from this process's environment while the extra variable is still set, so both
    // sides start from the same list.
    const auto expected = sandbox_environment(environment_variables(), work_);
#ifdef _WIN32
    // The system may add variables of its own to a new process: Wine adds its
    // WINE* ones and moves SystemRoot and SystemDrive to the end.
    for (const auto& variable : expected) {
        EXPECT_EQ(std::ranges::count(seen, variable), 1) << variable.first << "=" << variable.second;
    }
    // Counted by name without the value, so a client's TEMP passed along beside the sandbox's own
    // would be found.
    for (const char* own : {"TEMP", "TMP", "TARNEVO_SANDBOX"}) {
        EXPECT_EQ(std::ranges::count_if(seen, [&](const auto& variable) { return variable.first == own; }), 1)
            << own;
    }
#else
    EXPECT_EQ(seen, expected);
#endif
    // Needed on its own on Windows, where the checks above accept extra variables.
    EXPECT_FALSE(std::ranges::any_of(
        seen, [](const auto& variable) { return variable.first == "TARNEVO_TEST_CLIENT_ONLY"; }));
#ifndef _WIN32
    const std::string address_space =
        TEST_MEMORY_LIMIT == UINT64_MAX ? "unlimited" : std::to_string(TEST_MEMORY_LIMIT);
    // The child runs five steps nicer than this process, but 19 is the upper end: 0 gives 5, and
    // 16 gives 19, not 21.
    const int nice = std::min(::getpriority(PRIO_PROCESS, 0) + 5, 19);
    EXPECT_EQ(limits,
              (std::vector<std::string>{"rlimit_as=" + address_space, "nice=" + std::to_string(nice)}));
#else
    EXPECT_EQ(limits, std::vector<std::string>());
#endif
}

TEST_P(SandboxJobTest, TheTaskInheritsNoHandleOfTheClientButItsLog) {
    const struct {
        const char* name;
        std::optional<std::filesystem::path> log;
    } cases[] = {
        {"with a log", work_ / "task.log"},
        {"without a log", std::nullopt},
    };
    for (const auto& c : cases) {
        InheritablePipe pipe;
        ASSERT_TRUE(pipe.ok()) << c.name;
        auto process = spawn_in_job(*job_, test::test_child_program(), {"hold", "1"}, work_, c.log);
        ASSERT_TRUE(process.ok()) << c.name << ": " << process.error();
        // The log is the one handle the task must get.
        if (c.log) {
            EXPECT_TRUE(test::wait_until(
                [&] { return lines_of(test::read_file(*c.log)) == std::vector<std::string>{"ready"}; },
                GENEROUS))
                << c.name << ": " << test::read_file(*c.log);
        }
        // The test's own copy is what keeps the pipe open now.
        EXPECT_FALSE(pipe.read_sees_end(0ms)) << c.name;

        pipe.close_write_end();
        EXPECT_TRUE(pipe.read_sees_end(GENEROUS)) << c.name << ": the task holds a copy of the write end";
        // Asked after the pipe check: a task that had ended would have closed its copies, and the
        // check would prove nothing.
        const auto running = (*process)->wait(0ms);
        ASSERT_TRUE(running.ok()) << running.error();
        EXPECT_EQ(*running, std::nullopt) << c.name << ": the task must still run while the pipe is checked";

        // Ends the task before the next round, which starts its own in the same job.
        ASSERT_TRUE(job_->terminate(EVICTION_EXIT_CODE).ok());
        const auto ended = (*process)->wait(GENEROUS);
        ASSERT_TRUE(ended.ok()) << ended.error();
        EXPECT_EQ(*ended, EVICTION_EXIT_CODE) << c.name;
    }
}

// The name function replaces the plain index, so a test's name ends in "/default" or
// "/process_group".
INSTANTIATE_TEST_SUITE_P(Kinds, SandboxJobTest, ::testing::ValuesIn(job_kinds()),
                         [](const ::testing::TestParamInfo<JobKind>& info) { return info.param.name; });

}  // namespace
}  // namespace tarnevo::host
