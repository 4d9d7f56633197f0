#include "support/network_namespace.hpp"

#ifdef _WIN32

namespace tarnevo::test {

OwnNetwork::OwnNetwork() = default;
OwnNetwork::~OwnNetwork() = default;

NeighbourNetwork::NeighbourNetwork() : failure_("network namespaces exist on Linux only") {}
NeighbourNetwork::~NeighbourNetwork() = default;

void NeighbourNetwork::run_inside(const std::function<void()>&) {}

}  // namespace tarnevo::test

#else

#include "host/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>
#include <vector>

namespace tarnevo::test {

namespace {

std::string os_failure(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Not every PATH holds the system folders.
std::string ip_program() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    return "ip";
}

// Runs `ip` in the calling thread's namespace; empty when it succeeded.
std::string run_ip(const std::vector<std::string>& args) {
    auto run = host::run_captured(ip_program(), args, std::chrono::seconds(30));
    std::string command = "ip";
    for (const auto& a : args) command += " " + a;
    if (!run) return command + ": " + run.error();
    if (run->exit_code != 0) return command + ": " + run->err;
    return {};
}

// Without a route of its own a broadcast to 255.255.255.255 finds none (no
// default route here) and fails with ENETUNREACH; with it, it goes over the
// link and, as every broadcast does, to the sender's own namespace too.
const std::string LIMITED_BROADCAST = "255.255.255.255/32";

int open_own_namespace() {
    return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

}  // namespace

OwnNetwork::OwnNetwork() {
    saved_ = open_own_namespace();
    if (saved_ < 0) {
        failure_ = os_failure("open the network namespace");
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        failure_ = os_failure("unshare(CLONE_NEWNET)");
        ::close(saved_);
        saved_ = -1;
        return;
    }
    failure_ = run_ip({"link", "set", "lo", "up"});
}

OwnNetwork::~OwnNetwork() {
    if (saved_ < 0) return;
    (void)::setns(saved_, CLONE_NEWNET);
    ::close(saved_);
}

NeighbourNetwork::NeighbourNetwork() {
    // The namespace is made by a thread of its own, which leaves the calling
    // thread where it is; an open descriptor keeps it after that thread ends.
    const std::string here =
        "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::gettid()) + "/ns/net";
    // Names unique to this thread, in case the calling thread shares its namespace.
    const std::string suffix = std::to_string(::gettid());
    const std::string local_link = "tnl" + suffix;
    const std::string neighbour_link = "tnn" + suffix;
    std::thread maker([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure_ = os_failure("unshare(CLONE_NEWNET)");
            return;
        }
        neighbour_ = open_own_namespace();
        if (neighbour_ < 0) {
            failure_ = os_failure("open the network namespace");
            return;
        }
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"link", "set", "lo", "up"},
              {"link", "add", neighbour_link, "type", "veth", "peer", "name", local_link, "netns", here},
              {"addr", "add", std::string(NEIGHBOUR_ADDRESS) + "/24", "dev", neighbour_link},
              {"link", "set", neighbour_link, "up"},
              {"route", "add", LIMITED_BROADCAST, "dev", neighbour_link}}) {
            failure_ = run_ip(step);
            if (!failure_.empty()) return;
        }
    });
    maker.join();
    if (!failure_.empty()) return;
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"addr", "add", std::string(LOCAL_ADDRESS) + "/24", "dev", local_link},
          {"link", "set", local_link, "up"},
          {"route", "add", LIMITED_BROADCAST, "dev", local_link}}) {
        failure_ = run_ip(step);
        if (!failure_.empty()) return;
    }
}

NeighbourNetwork::~NeighbourNetwork() {
    // The last reference: the namespace and both ends of the link go with it.
    if (neighbour_ >= 0) ::close(neighbour_);
}

void NeighbourNetwork::run_inside(const std::function<void()>& work) {
    std::exception_ptr failed;
    std::thread inside([&] {
        try {
            if (::setns(neighbour_, CLONE_NEWNET) != 0) throw std::runtime_error(os_failure("setns"));
            work();
        } catch (...) {
            failed = std::current_exception();
        }
    });
    inside.join();
    if (failed) std::rethrow_exception(failed);
}

}  // namespace tarnevo::test

#endif
