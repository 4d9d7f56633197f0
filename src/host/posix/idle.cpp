#include "host/idle.hpp"

#include "host/env.hpp"

#include <dlfcn.h>

#include <mutex>

namespace tarnevo::host {

namespace {

// The X screen saver extension, loaded at run time so the client neither
// links against nor needs X on a machine without a display.
struct XScreenSaverInfoPrefix {
    unsigned long window;
    int state;
    int kind;
    unsigned long til_or_since;
    unsigned long idle;  // milliseconds since the last input
    unsigned long event_mask;
};

class XIdle {
public:
    XIdle() {
        if (get_env("DISPLAY").value_or("").empty()) return;
        x11_ = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
        xss_ = dlopen("libXss.so.1", RTLD_LAZY | RTLD_LOCAL);
        if (!x11_ || !xss_) return;
        open_ = reinterpret_cast<OpenDisplay>(dlsym(x11_, "XOpenDisplay"));
        free_ = reinterpret_cast<Free>(dlsym(x11_, "XFree"));
        root_ = reinterpret_cast<DefaultRoot>(dlsym(x11_, "XDefaultRootWindow"));
        alloc_ = reinterpret_cast<AllocInfo>(dlsym(xss_, "XScreenSaverAllocInfo"));
        query_ = reinterpret_cast<QueryInfo>(dlsym(xss_, "XScreenSaverQueryInfo"));
        if (!open_ || !free_ || !root_ || !alloc_ || !query_) return;
        display_ = open_(nullptr);
    }

    std::uint64_t seconds() {
        std::lock_guard lock(mutex_);  // one X connection, not thread-safe by itself
        if (!display_) return 0;
        auto* info = static_cast<XScreenSaverInfoPrefix*>(alloc_());
        if (!info) return 0;
        std::uint64_t secs = 0;
        if (query_(display_, root_(display_), info) != 0) secs = info->idle / 1000;
        free_(info);
        return secs;
    }

private:
    using OpenDisplay = void* (*)(const char*);
    using Free = int (*)(void*);
    using DefaultRoot = unsigned long (*)(void*);
    using AllocInfo = void* (*)();
    using QueryInfo = int (*)(void*, unsigned long, void*);

    std::mutex mutex_;
    void* x11_ = nullptr;
    void* xss_ = nullptr;
    void* display_ = nullptr;
    OpenDisplay open_ = nullptr;
    Free free_ = nullptr;
    DefaultRoot root_ = nullptr;
    AllocInfo alloc_ = nullptr;
    QueryInfo query_ = nullptr;
};

}  // namespace

std::uint64_t idle_seconds() {
    static XIdle x;
    return x.seconds();
}

}  // namespace tarnevo::host
