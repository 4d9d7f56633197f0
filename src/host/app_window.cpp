/*
 * Opens the UI in a window by working down a plan: the browsers that can be located, then the
 * fallback opener, then the address on standard output. The first start that succeeds ends the
 * search. Locating, starting and printing go through AppWindowActions, which open_app_window fills
 * with the real calls.
 */
#include "host/app_window.hpp"

#include <system_error>

#include "host/console.hpp"
#include "host/env.hpp"
#include "host/paths.hpp"
#include "host/process.hpp"

namespace tarnevo::host {

std::vector<std::string> app_window_args(std::string_view boot_url, const std::filesystem::path& profile) {
    return {
        "--app=" + std::string(boot_url),
        "--window-size=1100,760",
        "--user-data-dir=" + path_to_utf8(profile),
        "--no-first-run",
        "--no-default-browser-check",
    };
}

AppWindowPlan with_test_browser(AppWindowPlan plan, const std::optional<std::string>& test_browser) {
    // Only the order changes: if the test browser cannot be located or started, the platform's own
    // still follow.
    if (test_browser && path_from_utf8(*test_browser).is_absolute())
        plan.browsers.insert(plan.browsers.begin(), *test_browser);
    return plan;
}

void open_app_window_with(const AppWindowPlan& plan, const std::string& boot_url,
                          const std::filesystem::path& profile, const AppWindowActions& actions) {
    const auto args = app_window_args(boot_url, profile);
    for (const std::string& candidate : plan.browsers) {
        // With browsers A and B, where A is not located and B starts, B ends the call. A located
        // program that fails to start passes the turn to the next one.
        const auto program = actions.locate(candidate);
        if (program && actions.start(*program, args, false)) return;
    }
    if (!plan.fallback_program.empty()) {
        // The plan is const, so the URL goes on a copy of its arguments.
        auto fallback_args = plan.fallback_args;
        fallback_args.push_back(boot_url);
        if (actions.start(plan.fallback_program, fallback_args, plan.fallback_no_window)) return;
    }
    // Without any window the user still needs the address to reach the UI.
    if (plan.print_url_when_nothing_starts) actions.print(boot_url + "\n");
}

void open_app_window(const std::string& boot_url, const std::filesystem::path& data_folder) {
    const auto profile = data_folder / "ui-profile";
    std::error_code ignored;
    // A failure here is not reported; the browser is given the profile path all the same.
    std::filesystem::create_directories(profile, ignored);
    const AppWindowActions actions{
        locate_browser,
        [](const std::string& program, const std::vector<std::string>& args, bool no_window) {
            return start_detached(program, args, no_window).ok();
        },
        [](std::string_view text) { write_stdout(text); },
    };
    open_app_window_with(with_test_browser(platform_app_window_plan(), get_env(TEST_BROWSER_ENV)), boot_url,
                         profile, actions);
}

}  // namespace tarnevo::host
