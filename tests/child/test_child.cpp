// A small program that the process tests start as their child: it writes,
// exits, sleeps, echoes its arguments, starts a process tree, leaves a child
// behind or holds memory on request.

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "host/atomic_file.hpp"
#include "host/command_line.hpp"
#include "host/env.hpp"
#include "host/paths.hpp"
#include "state/config.hpp"
#ifdef _WIN32
#include "host/win/quote.hpp"
#endif

namespace {

constexpr auto TREE_SLEEP = std::chrono::seconds(60);

long long number_arg(const std::vector<std::string>& args, std::size_t at) {
    long long value = 0;
    if (at < args.size()) std::from_chars(args[at].data(), args[at].data() + args[at].size(), value);
    return value;
}

void write_to(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

long long own_pid() {
#ifdef _WIN32
    return static_cast<long long>(::GetCurrentProcessId());
#else
    return static_cast<long long>(::getpid());
#endif
}

// Starts this program again with `args` as a plain child: it stays in
// whatever job or group this process belongs to. With `share_streams` it
// writes to our standard output and error, as a program a script starts
// does. Its pid, or 0.
long long start_self(const std::string& self, const std::vector<std::string>& args, bool share_streams) {
#ifdef _WIN32
    std::wstring command_line = tarnevo::host::build_command_line(self, args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (share_streams) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        for (HANDLE stream : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
            ::SetHandleInformation(stream, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION started{};
    // Windowless, so that each child does not bring a console host of its
    // own into the tree.
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, share_streams ? TRUE : FALSE,
                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started)) {
        return 0;
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return static_cast<long long>(started.dwProcessId);
#else
    // The standard streams are inherited on POSIX either way; without
    // `share_streams` they are pointed elsewhere.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!share_streams) {
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv = {const_cast<char*>(self.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? static_cast<long long>(pid) : 0;
#endif
}

std::string self_path() {
    return tarnevo::host::path_to_utf8(*tarnevo::host::current_exe_path());
}

// Writes `lines` to `name` in the working folder whole: a reader sees either
// no file or all of it.
void publish(const std::string& name, const std::vector<long long>& lines) {
    const std::string partial = name + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        for (const long long line : lines) out << line << '\n';
    }
    std::filesystem::rename(partial, name);
}

// Limits this process runs under, where the platform has per-process ones.
void write_limits() {
#ifndef _WIN32
    rlimit address_space{};
    ::getrlimit(RLIMIT_AS, &address_space);
    const std::string limit =
        address_space.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(address_space.rlim_cur);
    write_to(stdout, "rlimit_as=" + limit + "\n");
    write_to(stdout, "nice=" + std::to_string(::getpriority(PRIO_PROCESS, 0)) + "\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = tarnevo::host::command_line_args(argc, argv);
    const std::string mode = args.size() > 1 ? args[1] : "";
    if (mode == "emit") {
        // Alternating blocks, so a parent that reads one stream at a time
        // deadlocks once the other pipe fills up.
        const std::string out_block(1024, 'o');
        const std::string err_block(1024, 'e');
        for (long long i = 0; i < number_arg(args, 2); ++i) {
            write_to(stdout, out_block);
            write_to(stderr, err_block);
        }
        return 0;
    }
    if (mode == "exit") {
        write_to(stdout, "to out\n");
        write_to(stderr, "to err\n");
        return static_cast<int>(number_arg(args, 2));
    }
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(number_arg(args, 2)));
        return 0;
    }
    if (mode == "args") {
        // Hex keeps blanks, quotes and line breaks of the arguments apart from
        // the line structure of the answer.
        for (std::size_t i = 2; i < args.size(); ++i) write_to(stdout, tarnevo::hex_lower(args[i]) + "\n");
        return 0;
    }
    if (mode == "stdin") {
        std::size_t total = 0;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) total += n;
        write_to(stdout, std::to_string(total));
        return 0;
    }
    if (mode == "tree") {
        // Prints nothing: the pids go to a file in the working folder, this
        // process's first, once every grandchild has been started.
        const std::vector<std::string> sleeper = {"sleep",
                                                  std::to_string(TREE_SLEEP / std::chrono::milliseconds(1))};
        std::vector<long long> pids = {own_pid()};
        for (long long i = 0; i < number_arg(args, 2); ++i) {
            const long long pid = start_self(self_path(), sleeper, false);
            if (pid == 0) return 3;
            pids.push_back(pid);
        }
        publish("tree-pids.txt", pids);
        std::this_thread::sleep_for(TREE_SLEEP);
        return 0;
    }
    if (mode == "wait-file") {
        // Lives until the file args[2] exists (or for TREE_SLEEP), then says
        // which of the two it was in the file args[3].
        const auto release = tarnevo::host::path_from_utf8(args.at(2));
        const auto until = std::chrono::steady_clock::now() + TREE_SLEEP;
        bool released = false;
        while (!(released = std::filesystem::exists(release)) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto gone = tarnevo::host::path_from_utf8(args.at(3));
        std::ofstream(gone.string() + ".partial", std::ios::binary) << (released ? "released" : "unreleased");
        std::filesystem::rename(gone.string() + ".partial", gone);
        return 0;
    }
    if (mode == "leave-waiter") {
        // Leaves a "wait-file" child behind that writes to our output, as a
        // script that starts a program does, and exits with 4.
        write_to(stdout, "before\n");
        std::fflush(stdout);
        if (start_self(self_path(), {"wait-file", args.at(2), args.at(3)}, true) == 0) return 3;
        write_to(stdout, "after\n");
        write_to(stderr, "to err\n");
        return 4;
    }
    if (mode == "env") {
        write_to(stdout, "cwd=" + tarnevo::host::path_to_utf8(std::filesystem::current_path()) + "\n");
        for (const auto& [name, value] : tarnevo::host::environment_variables())
            write_to(stdout, "env:" + name + "=" + value + "\n");
        write_limits();
        return 0;
    }
    if (mode == "hold") {
        // Every page written, so the memory is resident and not merely reserved.
        const auto bytes = static_cast<std::size_t>(number_arg(args, 2)) << 20;
        if (bytes == 0) return 2;
        const auto block = std::make_unique_for_overwrite<char[]>(bytes);
        for (std::size_t at = 0; at < bytes; at += 4096) block[at] = static_cast<char>(at >> 12);
        write_to(stdout, "ready\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(TREE_SLEEP);
        // Reading the block back keeps the writes from being optimised away.
        return block[bytes / 2] == 0 ? 0 : 1;
    }
    if (mode == "save") {
        // Saves a configuration over and over, as the client does, until it is
        // killed; each round names itself in the café id. The long Blender
        // path keeps every write busy long enough to be caught in the middle.
        tarnevo::ClientConfig config = tarnevo::default_config("DESK", std::string(1 << 20, 'b'));
        for (long long round = 0;; ++round) {
            config.cafe_id = "round-" + std::to_string(round);
            const auto text = tarnevo::render_config(config);
            if (!text) return 3;
            (void)tarnevo::host::write_file_atomically(tarnevo::host::path_from_utf8(args.at(2)), *text);
        }
    }
    write_to(stderr, "unknown mode\n");
    return 2;
}
