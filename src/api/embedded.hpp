#pragma once
// The files under ui/ as the build compiled them in.

#include <string_view>

namespace tarnevo::embedded {

extern const std::string_view BOOT_PAGE;       // ui/boot.html
extern const std::string_view DASHBOARD_PAGE;  // ui/dashboard.html
extern const std::string_view FAVICON_ICO;     // ui/icon.ico

}  // namespace tarnevo::embedded
