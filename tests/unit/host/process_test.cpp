#include "host/process.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "host/paths.hpp"

#include "support/test_child.hpp"

namespace tarnevo::host {
namespace {

using namespace std::chrono_literals;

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
    std::vector<std::string> args = {"args"};
    args.insert(args.end(), nasty.begin(), nasty.end());
    const auto run = run_captured(path_to_utf8(test::test_child_program()), args);
    ASSERT_TRUE(run.ok()) << run.error();
    const auto lines = lines_of(run->out);
    ASSERT_EQ(lines.size(), nasty.size()) << run->out;
    for (std::size_t i = 0; i < nasty.size(); ++i) EXPECT_EQ(lines[i], hex_lower(nasty[i])) << nasty[i];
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
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto endpoint = listener.local_endpoint();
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
