/*
 * Runs a test child through run_captured and start_detached and checks exit codes, captured
 * streams, arguments, the time limit and inherited handles. Waiter supplies a child that lives
 * until a file appears, which lets a test prove that a run came back while another process was
 * still alive. StrayPipe supplies a pipe whose write end could leak into a child, and reports
 * whether a copy is left somewhere. Order matters in those tests: make the check while the
 * long-lived process still runs, release it afterwards, then confirm that the release is what
 * ended it.
 */
#include "host/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "base/text.hpp"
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
#include <unistd.h>
#endif

namespace tarnevo::host {
namespace {

using namespace std::chrono_literals;

// Keeps empty lines, because the loop stops on empty remaining text and not on an empty line. A
// final line feed adds no line: "a", an empty line and "b", each with its line feed, give three
// entries, and empty text gives none.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto line = first_line(text);
        lines.emplace_back(line);
        const auto lf = text.find('\n');
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    }
    return lines;
}

TEST(RunCapturedTest, CapturesBothLargeStreamsWhole) {
    // Two MiB on each stream, far beyond any pipe buffer, written in turns.
    const auto run = run_captured(path_to_utf8(test::test_child_program()), {"emit", "2048"});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->out, std::string(2048 * 1024, 'o'));
    EXPECT_EQ(run->err, std::string(2048 * 1024, 'e'));
}

TEST(RunCapturedTest, ReportsTheExitCode) {
    for (const int code : {0, 1, 9, 77}) {
        const auto run =
            run_captured(path_to_utf8(test::test_child_program()), {"exit", std::to_string(code)});
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(run->exit_code, code);
        EXPECT_EQ(first_line(run->out), "to out");
        EXPECT_EQ(first_line(run->err), "to err");
    }
}

TEST(RunCapturedTest, GivesTheChildAnEmptyInput) {
    const auto run = run_captured(path_to_utf8(test::test_child_program()), {"stdin"});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->out, "0");
}

TEST(RunCapturedTest, MissingProgramFailsWithTheSystemError) {
    for (const std::string& program :
         {std::string("tarnevo-no-such-program-7f3a"),
          path_to_utf8(current_exe_path()->parent_path() / "missing-tool.exe")}) {
        const auto run = run_captured(program, {"--version"});
        ASSERT_FALSE(run.ok()) << program;
        EXPECT_NE(run.error().find("(os error "), std::string::npos) << run.error();
    }
}

TEST(RunCapturedTest, KillsAChildThatOutlivesTheLimit) {
    // The child would sleep a minute, 200 times the limit, so it cannot end on its own first.
    const auto run = run_captured(path_to_utf8(test::test_child_program()), {"sleep", "60000"}, 300ms);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), "timed out");
}

TEST(RunCapturedTest, PassesArgumentsThroughUnchanged) {
    const std::vector<std::string> nasty = {
        "plain",
        "",
        "two words",
        "tab\there",
        "line\nbreak",
        "say \"hi\"",
        "\"",
        "trailing\\",
        "C:\\Program Files\\Folder\\",
        "back\\\\\"quote",
        "\\\\server\\share",
        "cr\ronly",
        "caf\xC3\xA9 \xF0\x9F\x8E\xA8",
        "%PATH% & | < > ^ $HOME `x` ;",
    };
    // "args" picks the child's mode and is not echoed. The child answers with one line of hex per
    // argument, so a line feed inside an argument cannot split its line.
    std::vector<std::string> args = {"args"};
    args.insert(args.end(), nasty.begin(), nasty.end());
    const auto run = run_captured(path_to_utf8(test::test_child_program()), args);
    ASSERT_TRUE(run.ok()) << run.error();
    const auto lines = lines_of(run->out);
    // Stops here on a wrong count, since the loop below indexes lines by the positions in nasty.
    // The empty argument counts too, as an empty line.
    ASSERT_EQ(lines.size(), nasty.size()) << run->out;
    for (std::size_t i = 0; i < nasty.size(); ++i) EXPECT_EQ(lines[i], hex_lower(nasty[i])) << nasty[i];
}

// A test child that waits until it is released ("wait-file"), in a folder
// of its own. The child ends on its own only after a minute, so one found
// ended before release was waited for.
class Waiter {
public:
    explicit Waiter(std::string name) : gone_(temp_.path() / (name + "-gone")) {}
    ~Waiter() {
        // Without this, a test that stops early at a failed ASSERT would leave the child to run
        // out its minute. After a normal end the file is already there.
        release();
        // It must be gone before its folder is removed.
        (void)ended_as_released();
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    std::vector<std::string> args(const std::string& mode) const {
        return {mode, path_to_utf8(temp_.path() / "release"), path_to_utf8(gone_)};
    }
    bool ended() const { return std::filesystem::exists(gone_); }
    void release() const { (void)temp_.file("release"); }
    // Waits for the end, which must have come from the release: nothing
    // killed it.
    bool ended_as_released() const {
        // The 90 seconds exceed the child's own minute, so a child that gave up is also seen, and
        // the text in the file tells the two endings apart.
        return test::wait_until([&] { return ended(); }, 90s) && test::read_file(gone_) == "released";
    }

private:
    // Declared before gone_, since members are initialised in this order and gone_ is built from
    // its path.
    test::TempDir temp_;
    std::filesystem::path gone_;
};

TEST(RunCapturedTest, EndsWithTheChildWhileWhatItStartedHoldsItsOutput) {
    // The child prints, starts a process that writes to the same output and
    // lives on, prints again and exits.
    Waiter waiter("grandchild");
    // The limit of five minutes is longer than the minute the waiter can live, so a run that waits
    // for the wrong process returns late instead of timing out, and the next check finds the
    // waiter ended.
    const auto run =
        run_captured(path_to_utf8(test::test_child_program()), waiter.args("leave-waiter"), 5min);
    EXPECT_FALSE(waiter.ended()) << "the run waited for the process the child left behind";
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->exit_code, 4);
    EXPECT_EQ(lines_of(run->out), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(lines_of(run->err), std::vector<std::string>{"to err"});
    waiter.release();
    EXPECT_TRUE(waiter.ended_as_released());
}

TEST(RunCapturedTest, RunsFromSeveralThreadsEachEndWithTheirOwnChild) {
    // Short runs on several threads while long-lived children are started on
    // others, all at once: a long child that got hold of a short run's
    // output would keep that run from ending until the long child does.
    constexpr int LONG_RUNS = 3;
    constexpr int SHORT_THREADS = 3;
    constexpr int SHORT_RUNS = 10;
    const std::string child = path_to_utf8(test::test_child_program());
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < LONG_RUNS; ++i)
        waiters.push_back(std::make_unique<Waiter>("long" + std::to_string(i)));
    // Filled up front so that each thread assigns to its own slot and the vector is never resized;
    // the threads need no lock.
    std::vector<Result<CapturedRun>> long_runs(LONG_RUNS, fail("not run"));
    std::vector<std::vector<Result<CapturedRun>>> short_runs(SHORT_THREADS);
    // 3 + 3 = 6 arrivals open the latch, so no child starts before all the threads exist.
    std::latch start(LONG_RUNS + SHORT_THREADS);
    {
        // Joined at the end of the enclosing block, so the release has to come before that brace;
        // otherwise the join would sit out the children's minute.
        std::vector<std::jthread> long_threads;
        for (int i = 0; i < LONG_RUNS; ++i) {
            long_threads.emplace_back([&, i] {
                start.arrive_and_wait();
                long_runs[i] = run_captured(child, waiters[i]->args("wait-file"), 5min);
            });
        }
        {
            // The inner block joins these threads, so all 30 short runs are over when the waiters
            // are looked at.
            std::vector<std::jthread> short_threads;
            for (int t = 0; t < SHORT_THREADS; ++t) {
                short_threads.emplace_back([&, t] {
                    start.arrive_and_wait();
                    for (int i = 0; i < SHORT_RUNS; ++i)
                        short_runs[t].push_back(run_captured(child, {"exit", "7"}));
                });
            }
        }
        for (const auto& waiter : waiters)
            EXPECT_FALSE(waiter->ended()) << "a short run waited for a long one";
        for (const auto& waiter : waiters) waiter->release();
    }
    for (const auto& runs : short_runs) {
        for (const auto& run : runs) {
            ASSERT_TRUE(run.ok()) << run.error();
            EXPECT_EQ(run->exit_code, 7);
            EXPECT_EQ(lines_of(run->out), std::vector<std::string>{"to out"});
            EXPECT_EQ(lines_of(run->err), std::vector<std::string>{"to err"});
        }
    }
    for (int i = 0; i < LONG_RUNS; ++i) {
        ASSERT_TRUE(long_runs[i].ok()) << long_runs[i].error();
        EXPECT_EQ(long_runs[i]->exit_code, 0);
        EXPECT_TRUE(waiters[i]->ended_as_released());
    }
}

// An inheritable pipe of ours, as another run's is while its child starts.
class StrayPipe {
public:
    // On POSIX the write end is left without FD_CLOEXEC, so it would survive an exec in a child;
    // the read end gets the flag. On Windows both ends are inheritable.
    StrayPipe() {
#ifdef _WIN32
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        ::CreatePipe(&read_, &write_, &inherit, 0);
#else
        int fds[2] = {-1, -1};
        if (::pipe(fds) == 0) {
            ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
            read_ = fds[0];
            write_ = fds[1];
        }
#endif
    }
    ~StrayPipe() {
        close_write_end();
#ifdef _WIN32
        if (read_ != nullptr) ::CloseHandle(read_);
#else
        if (read_ >= 0) ::close(read_);
#endif
    }
    StrayPipe(const StrayPipe&) = delete;
    StrayPipe& operator=(const StrayPipe&) = delete;

    bool made() const {
#ifdef _WIN32
        return write_ != nullptr;
#else
        return write_ >= 0;
#endif
    }
    void close_write_end() {
#ifdef _WIN32
        if (write_ != nullptr) ::CloseHandle(std::exchange(write_, nullptr));
#else
        if (write_ >= 0) ::close(std::exchange(write_, -1));
#endif
    }
    // Whether some process still holds the write end, asked without waiting.
    bool written_by_anyone() const {
#ifdef _WIN32
        DWORD available = 0;
        // Nothing is ever written to this pipe, and the peek fails once the last write end is
        // closed, so success means a writer remains.
        return ::PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) != 0;
#else
        pollfd watch{read_, POLLIN, 0};
        // An empty pipe makes poll return 0 while a writer exists, and report POLLHUP once the
        // last copy of the write end is closed.
        return ::poll(&watch, 1, 0) == 0 || (watch.revents & POLLHUP) == 0;
#endif
    }

private:
#ifdef _WIN32
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
#else
    int read_ = -1;
    int write_ = -1;
#endif
};

TEST(RunCapturedTest, ChildGetsNoOtherHandleOfOurs) {
    // The process the child leaves behind inherits whatever the child got.
    StrayPipe stray;
    ASSERT_TRUE(stray.made());
    Waiter waiter("grandchild");
    const auto run =
        run_captured(path_to_utf8(test::test_child_program()), waiter.args("leave-waiter"), 5min);
    ASSERT_TRUE(run.ok()) << run.error();
    // Our own copy must go first, or it would count as a writer. The waiter has not been released
    // yet, so a copy it inherited would still be open.
    stray.close_write_end();
    EXPECT_FALSE(stray.written_by_anyone());
    waiter.release();
    EXPECT_TRUE(waiter.ended_as_released());
}

TEST(StartDetachedTest, StartsOrReportsTheSystemError) {
    EXPECT_TRUE(start_detached(path_to_utf8(test::test_child_program()), {"sleep", "0"}, true).ok());
    const auto missing = start_detached("tarnevo-no-such-program-7f3a", {}, true);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("(os error "), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace tarnevo::host

#ifndef _WIN32
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarnevo::host {
namespace {

TEST(StartDetachedTest, ChildDoesNotInheritOurSockets) {
    namespace asio = boost::asio;
    asio::io_context io;
    // Port 0 lets the system pick a free port, so the real one is read back while the listener is
    // still open.
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto endpoint = listener.local_endpoint();
    // The child sleeps long past the connection attempt, so a leaked socket would still be
    // listening.
    ASSERT_TRUE(start_detached("sleep", {"5"}, true).ok());
    listener.close();
    // Had the child kept a copy of the listening socket, this would connect.
    asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(endpoint, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
}  // namespace tarnevo::host
#endif
