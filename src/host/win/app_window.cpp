#include "host/app_window.hpp"

#include "host/paths.hpp"
#include "host/win/system_folder.hpp"

namespace tarnevo::host {

AppWindowPlan platform_app_window_plan() {
    return AppWindowPlan{
        .browsers =
            {
                "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
                "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
            },
        // cmd's start hands the URL to the default browser; the empty
        // argument is the window title, so the URL is not taken for one.
        .fallback_program = win::system_program_path(L"cmd.exe"),
        .fallback_args = {"/C", "start", ""},
        .fallback_no_window = true,
        .print_url_when_nothing_starts = false,
    };
}

std::optional<std::string> locate_browser(const std::string& candidate) {
    if (!is_regular_file_following_links(path_from_utf8(candidate))) return std::nullopt;
    return candidate;
}

}  // namespace tarnevo::host
