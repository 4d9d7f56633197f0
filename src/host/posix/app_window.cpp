#include "host/app_window.hpp"

#include "host/env.hpp"
#include "host/posix/program_search.hpp"

namespace tarnevo::host {

namespace {

bool has_display() {
    const auto set = [](const char* name) { return !get_env(name).value_or("").empty(); };
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

AppWindowPlan platform_app_window_plan() {
    // Without a display a browser or xdg-open would start and fail unseen;
    // the terminal is then the only window the user has, so the URL goes there.
    if (!has_display()) return AppWindowPlan{.print_url_when_nothing_starts = true};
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
