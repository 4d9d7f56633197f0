#pragma once
// The app-mode browser window that shows the local UI.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::host {

// The window keeps its browser profile in `data_folder`'s "ui-profile".
void open_app_window(const std::string& boot_url, const std::filesystem::path& data_folder);

// What a platform offers for the window, tried in this order: the browsers,
// then the fallback opener (when there is one) with the URL appended to its
// arguments, then (when asked) printing the URL.
struct AppWindowPlan {
    std::vector<std::string> browsers{};
    std::string fallback_program{};
    std::vector<std::string> fallback_args{};
    bool fallback_no_window = false;
    bool print_url_when_nothing_starts = false;
};

AppWindowPlan platform_app_window_plan();

// A test hook, not a setting: the end-to-end tests name their stand-in
// browser here, so that they never have to put one where a real browser is
// installed. It only adds a program for the client to start, and whoever
// sets the user's environment can start programs as the user already.
inline constexpr const char* TEST_BROWSER_ENV = "TARNEVO_TEST_BROWSER";
// `plan` with `test_browser` tried before the platform's browsers when it is
// an absolute path (a relative one would depend on the working folder);
// `plan` unchanged otherwise.
AppWindowPlan with_test_browser(AppWindowPlan plan, const std::optional<std::string>& test_browser);
// The program to start for a browser candidate, when it is installed.
std::optional<std::string> locate_browser(const std::string& candidate);

struct AppWindowActions {
    std::function<std::optional<std::string>(const std::string& candidate)> locate;
    std::function<bool(const std::string& program, const std::vector<std::string>& args, bool no_window)>
        start;
    std::function<void(std::string_view text)> print;
};

// The five arguments that open `boot_url` in an app window of its own profile.
std::vector<std::string> app_window_args(std::string_view boot_url, const std::filesystem::path& profile);

void open_app_window_with(const AppWindowPlan& plan, const std::string& boot_url,
                          const std::filesystem::path& profile, const AppWindowActions& actions);

}  // namespace tarnevo::host
