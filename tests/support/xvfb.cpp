#ifndef _WIN32

#include "support/xvfb.hpp"

#include "host/posix/program_search.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace tarnevo::test {

namespace {

constexpr auto READY_LIMIT = std::chrono::seconds(60);  // a loaded machine starts Xvfb slowly
constexpr int NUMBERS_TRIED = 50;

// What the server writes to the -displayfd pipe once it accepts clients: its
// display number and a line feed. Empty when it ended (or the limit passed) first.
std::string read_ready_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + READY_LIMIT;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[32];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return {};
        line.append(buffer, static_cast<std::size_t>(n));
    }
    return line;
}

}  // namespace

bool Xvfb::installed() {
    return host::posix::find_program("Xvfb").has_value();
}

Xvfb::Xvfb() {
    if (!installed()) return;
    // Numbers from one that depends on the process, so concurrent test
    // programs rarely try the same ones; a number in use makes Xvfb exit.
    const int first = 200 + static_cast<int>(::getpid() % 700);
    for (int i = 0; i < NUMBERS_TRIED && !running(); ++i) start_on(first + i);
}

Xvfb::~Xvfb() {
    kill();
}

std::string Xvfb::display() const {
    return ":" + std::to_string(number_);
}

void Xvfb::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool Xvfb::restart() {
    kill();
    return start_on(number_);
}

bool Xvfb::start_on(int number) {
    const auto program = host::posix::find_program("Xvfb");
    if (!program) return false;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = {
        "Xvfb",      ":" + std::to_string(number), "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
        "320x240x24"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (spawned != 0) {
        ::close(ready[0]);
        return false;
    }
    const std::string line = read_ready_line(ready[0]);
    ::close(ready[0]);
    if (line != std::to_string(number) + "\n") {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return false;
    }
    number_ = number;
    pid_ = pid;
    return true;
}

}  // namespace tarnevo::test

#endif
