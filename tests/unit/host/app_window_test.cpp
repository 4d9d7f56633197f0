/*
 * Checks how the client's window is opened: browsers in the plan's order, then the opener, and at
 * last the address printed as text. Most tests hand in lambdas for finding, launching and
 * printing, so no process starts and each attempt can be compared. One test calls open_app_window
 * itself with a fake browser that logs its arguments; the environment variables naming the browser
 * and its log must be set before that call. The others check the argument list and how a test
 * browser enters the plan.
 */
#include "host/app_window.hpp"

#include "host/paths.hpp"
#include "support/client_under_test.hpp"
#include "support/host_test_env.hpp"
#include "support/process_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace tarnevo::host {
namespace {

// The address is not among the fallback arguments; it is appended as the last one when the opener
// is launched.
const AppWindowPlan PLAN{
    .browsers = {"edge", "chrome"},
    .fallback_program = "opener",
    .fallback_args = {"/C", "start", ""},
    .fallback_no_window = true,
    .print_url_when_nothing_starts = true,
};

// The defaulted comparison lets a whole list of launches be checked at once, order included.
struct Launch {
    std::string program;
    std::vector<std::string> args;
    bool no_window;
    bool operator==(const Launch&) const = default;
};

TEST(AppWindowTest, FirstBrowserThatStartsWinsThenTheOpenerThenPrinting) {
    const std::string url = "http://127.0.0.1:5123/boot?token=abc";
    const auto profile = std::filesystem::path("profile-dir");
    const auto browser_args = app_window_args(url, profile);
    // A browser can be found and still fail to start, so the two sets are separate: installed
    // holds the plan's names, starts the resolved programs. In the last case edge resolves to
    // /bin/edge and fails, the opener is tried and fails too, and the address is printed with a
    // line end. The opener is launched by its own name, without a lookup.
    const struct {
        const char* what;
        std::set<std::string> installed;
        std::set<std::string> starts;
        std::vector<Launch> launches;
        std::string printed;
    } cases[] = {
        {"first installed starts",
         {"edge", "chrome"},
         {"/bin/edge", "/bin/chrome"},
         {{"/bin/edge", browser_args, false}},
         ""},
        {"missing one is not tried", {"chrome"}, {"/bin/chrome"}, {{"/bin/chrome", browser_args, false}}, ""},
        {"failed start moves on",
         {"edge", "chrome"},
         {"/bin/chrome"},
         {{"/bin/edge", browser_args, false}, {"/bin/chrome", browser_args, false}},
         ""},
        {"opener", {}, {"opener"}, {{"opener", {"/C", "start", "", url}, true}}, ""},
        {"nothing starts",
         {"edge"},
         {},
         {{"/bin/edge", browser_args, false}, {"opener", {"/C", "start", "", url}, true}},
         url + "\n"},
    };
    for (const auto& c : cases) {
        std::vector<Launch> launches;
        std::string printed;
        const AppWindowActions actions{
            [&](const std::string& candidate) -> std::optional<std::string> {
                if (!c.installed.contains(candidate)) return std::nullopt;
                return "/bin/" + candidate;
            },
            [&](const std::string& program, const std::vector<std::string>& args, bool no_window) {
                // Recorded before the result is known, so failed starts appear in the list too.
                launches.push_back({program, args, no_window});
                return c.starts.contains(program);
            },
            [&](std::string_view text) { printed += text; },
        };
        open_app_window_with(PLAN, url, profile, actions);
        EXPECT_EQ(launches, c.launches) << c.what;
        EXPECT_EQ(printed, c.printed) << c.what;
    }
}

TEST(AppWindowTest, WithoutBrowsersOrOpenerTheUrlIsPrinted) {
    bool started = false;
    std::string printed;
    // These actions would find and start anything, so only the plan can keep a launch from
    // happening. The assignment in the launcher both notes the call and reports success.
    const AppWindowActions actions{
        [](const std::string&) { return std::optional<std::string>("/bin/x"); },
        [&](const std::string&, const std::vector<std::string>&, bool) { return started = true; },
        [&](std::string_view text) { printed += text; },
    };
    // The plan names no browser and leaves fallback_program empty, which means there is no opener.
    open_app_window_with(AppWindowPlan{.print_url_when_nothing_starts = true},
                         "http://127.0.0.1:9/boot?token=t", "profile", actions);
    EXPECT_FALSE(started);
    EXPECT_EQ(printed, "http://127.0.0.1:9/boot?token=t\n");
}

// The window's profile lives in the data folder the client was given, not in
// the one the environment names now.
TEST(AppWindowTest, TheProfileIsInTheGivenDataFolder) {
    test::TempDir root;
    // Makes the environment name a folder other than the given one, so a profile put in the wrong
    // place would show.
    test::ScopedEnv local_app_data("LOCALAPPDATA", path_to_utf8(root.folder("environment")));
    const auto log = root.path() / "browser.log";
    // Without it the window would open in a real browser.
    ASSERT_TRUE(std::filesystem::is_regular_file(path_from_utf8(test::built_path(TARNEVO_FAKE_BROWSER_EXE))));
    test::ScopedEnv browser(TEST_BROWSER_ENV, test::built_path(TARNEVO_FAKE_BROWSER_EXE));
    test::ScopedEnv browser_log("TARNEVO_FAKE_BROWSER_LOG", path_to_utf8(log));
    const auto given = root.path() / "given";

    open_app_window("http://127.0.0.1:9/boot?token=t", given);
    // The browser is a process of its own, so its log may appear only after open_app_window has
    // returned.
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(log); }, std::chrono::seconds(60)));
    std::ifstream recorded(log);
    std::vector<std::string> args;
    // The log holds one argument per line, so the comparison below covers their number and order
    // as well.
    for (std::string line; std::getline(recorded, line);) args.push_back(line);
    EXPECT_EQ(args, app_window_args("http://127.0.0.1:9/boot?token=t", given / "ui-profile"));
    // The test never creates this folder, so it must have come from opening the window.
    EXPECT_TRUE(std::filesystem::is_directory(given / "ui-profile"));
    EXPECT_FALSE(std::filesystem::exists(*data_dir() / "ui-profile"));
}

TEST(AppWindowTest, BrowserGetsAppModeWithItsOwnProfile) {
    // In Chromium browsers --app opens a window without tabs or address bar. The separate user
    // data folder keeps it apart from a browser that is already running, which would otherwise
    // take over the address and disregard the window size. The last two switches suppress the
    // questions a new profile would bring up.
    EXPECT_EQ(app_window_args("http://127.0.0.1:1/boot?token=t", std::filesystem::path("ui-profile")),
              (std::vector<std::string>{"--app=http://127.0.0.1:1/boot?token=t", "--window-size=1100,760",
                                        "--user-data-dir=ui-profile", "--no-first-run",
                                        "--no-default-browser-check"}));
}

TEST(AppWindowTest, ATestBrowserGoesFirstOnlyWhenItIsAnAbsolutePath) {
    // Built from the temporary folder to be absolute on every platform. No such file is created,
    // since the plan looks only at the form of the path.
    const std::string stand_in = path_to_utf8(std::filesystem::temp_directory_path() / "stand-in");
    const struct {
        std::optional<std::string> test_browser;
        std::vector<std::string> browsers;
    } cases[] = {
        {std::nullopt, {"edge", "chrome"}},       {"", {"edge", "chrome"}},
        {"stand-in", {"edge", "chrome"}},         {"bin/stand-in", {"edge", "chrome"}},
        {stand_in, {stand_in, "edge", "chrome"}},
    };
    // An unset, empty or relative value leaves the browsers as they were. An absolute one goes in
    // front and keeps the others as later choices.
    for (const auto& c : cases) {
        const AppWindowPlan plan = with_test_browser(PLAN, c.test_browser);
        EXPECT_EQ(plan.browsers, c.browsers) << c.test_browser.value_or("(unset)");
        EXPECT_EQ(plan.fallback_program, PLAN.fallback_program);
        EXPECT_EQ(plan.fallback_args, PLAN.fallback_args);
    }
}

}  // namespace
}  // namespace tarnevo::host
