#include "host/app_window.hpp"

#include "host/posix/program_search.hpp"

namespace tarnevo::host {

AppWindowPlan platform_app_window_plan() {
    // A headless machine has no browser to start; the terminal is then the
    // only window the user has, so the URL goes there.
    return AppWindowPlan{
        .browsers = {"chromium", "google-chrome", "microsoft-edge"},
        .fallback_program = "xdg-open",
        .fallback_args = {},
        .fallback_no_window = false,
        .print_url_when_nothing_starts = true,
    };
}

std::optional<std::string> locate_browser(const std::string& candidate) {
    auto found = posix::find_program(candidate);
    if (!found) return std::nullopt;
    return found->native();
}

}  // namespace tarnevo::host
