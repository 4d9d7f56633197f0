// The swap that the self-update leaves behind, run for real by sh. On
// Windows the same steps are PowerShell's, run by the installer's stand-in.
#ifndef _WIN32

#include "engine/self_update.hpp"
#include "host/process.hpp"
#include "support/files.hpp"
#include "support/host_test_env.hpp"
#include "support/process_watch.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace tarnevo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The old client stands in as a process that runs until it is killed; once
// killed it stays a zombie (nobody reaps it until the end), as a client
// whose parent has not looked yet.
class StandInClient {
public:
    StandInClient() {
        char sleep_name[] = "sleep";
        char forever[] = "600";
        char* argv[] = {sleep_name, forever, nullptr};
        if (::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~StandInClient() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }
    void kill_without_reaping() { ::kill(pid_, SIGKILL); }

private:
    pid_t pid_ = -1;
};

// The restart must not come while the old client still runs: it would find
// the old one's ports taken. The new program records the old process's
// state as it starts; the old one is ended only well after the swap's own
// pause, so a swap that did not wait would start the new one beside it.
TEST(UpdateSwap, ShWaitsForTheOldClientThenReplacesAndStartsTheProgram) {
    test::TempDir dir;
    StandInClient old_client;
    ASSERT_GT(old_client.pid(), 0);
    const fs::path exe = dir.file("app/TarnevoCafe", "old program");
    const fs::path marker = dir.path() / "started";
    const std::string payload =
        "#!/bin/sh\n"
        "{ cat /proc/" +
        std::to_string(old_client.pid()) + "/stat; echo \"args=$#\"; } > '" + marker.string() +
        ".part'\nmv '" + marker.string() + ".part' '" + marker.string() + "'\n";
    const fs::path staged = dir.file("data/TarnevoCafe.new.exe", payload);

    ASSERT_TRUE(host::start_hidden_script(engine::update_swap_script(old_client.pid(), staged, exe)).ok());
    std::this_thread::sleep_for(1500ms);
    old_client.kill_without_reaping();

    ASSERT_TRUE(test::wait_until([&] { return fs::exists(marker); }, 60s)) << "the new program never ran";
    std::istringstream recorded(test::read_file(marker));
    std::string stat_line, args;
    std::getline(recorded, stat_line);
    std::getline(recorded, args);
    const std::string after_name = stat_line.substr(stat_line.rfind(") ") + 2);
    EXPECT_EQ(after_name.substr(0, 1), "Z") << "the old client still ran: " << stat_line;
    EXPECT_EQ(args, "args=0");
    EXPECT_EQ(test::read_file(exe), payload);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
}

// A move that cannot happen still ends in a start: of the program as it was.
TEST(UpdateSwap, ShStartsTheOldProgramWhenTheMoveFails) {
    test::TempDir dir;
    const fs::path marker = dir.path() / "started";
    const std::string program = "#!/bin/sh\necho old > '" + marker.string() + "'\n";
    const fs::path exe = dir.file("app/TarnevoCafe", program);
    fs::permissions(exe, fs::perms::owner_exec, fs::perm_options::add);
    const fs::path missing = dir.path() / "data" / "TarnevoCafe.new.exe";

    // A process that has ended long ago: the swap does not wait for it.
    StandInClient gone;
    gone.kill_without_reaping();
    ASSERT_TRUE(host::start_hidden_script(engine::update_swap_script(gone.pid(), missing, exe)).ok());

    ASSERT_TRUE(test::wait_until([&] { return test::read_file(marker).ends_with('\n'); }, 60s))
        << "nothing was started";
    EXPECT_EQ(test::read_file(marker), "old\n");
    EXPECT_EQ(test::read_file(exe), program);
}

}  // namespace
}  // namespace tarnevo

#endif
