#include "host/posix/x_idle.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <csetjmp>
#include <utility>

// Why Xlib and not XCB: XCB reports a broken connection as a value and never
// exits, but its screen saver binding (libxcb-screensaver) is rarely
// installed on desktops, while libXss comes with SDL, Tk and KDE; without it
// every reading would be 0 and a desk that is not dedicated would never work.
// Xlib's defaults end the process on a broken connection and on a protocol
// error, so both handlers are replaced below.
//
// A broken connection goes through the process-wide I/O error handler and
// then through the display's exit handler, whose default calls exit(). Since
// libX11 1.7 the exit handler can be replaced (XSetIOErrorExitHandler); when
// both return, Xlib unwinds its call, which reports failure, and the Display
// can be closed normally. An older libX11 has no such handler and exits once
// the I/O error handler returns, so there the handler must not return: it
// jumps back into the query. That is sound only because each source makes
// its Xlib calls under its own lock, on one thread at a time, and no other
// code in the client uses Xlib: no other thread can be inside Xlib for that
// display, and nothing between the jump and its target has a destructor to
// skip. The jumped-out Display is abandoned rather than closed.
//
// Not covered: the server dying while XOpenDisplay itself talks to it. No
// exit handler can be set before the Display exists, and jumping out of
// XOpenDisplay would leave Xlib's process-wide state half-changed.

namespace tarnevo::host::posix {

namespace {

// The leading members of XScreenSaverInfo, which XScreenSaverAllocInfo
// allocates whole.
struct XScreenSaverInfoPrefix {
    unsigned long window;
    int state;
    int kind;
    unsigned long til_or_since;
    unsigned long idle;  // milliseconds since the last input
    unsigned long event_mask;
};

using IoErrorHandler = int (*)(void*);
using IoErrorExitHandler = void (*)(void*, void*);
using ErrorHandler = int (*)(void*, void*);

struct XLibrary {
    void* (*open)(const char*) = nullptr;
    int (*close)(void*) = nullptr;
    int (*connection_number)(void*) = nullptr;
    unsigned long (*root)(void*) = nullptr;
    int (*free)(void*) = nullptr;
    void* (*alloc_info)() = nullptr;
    int (*query_info)(void*, unsigned long, void*) = nullptr;
    // Null before libX11 1.7.
    void (*set_exit_handler)(void*, IoErrorExitHandler, void*) = nullptr;
};

// Set only while a source that escapes by jumping is inside Xlib, on the
// thread making that call.
thread_local sigjmp_buf* t_escape = nullptr;

int on_io_error(void*) {
    if (sigjmp_buf* target = std::exchange(t_escape, nullptr)) siglongjmp(*target, 1);
    return 0;  // on to the display's exit handler
}

void on_io_error_exit(void*, void* source) {
    static_cast<XIdleSource*>(source)->mark_lost();
}

// The only requests are the idle query and what XOpenDisplay sends itself; a
// protocol error fails that reading and leaves the connection as it is.
int on_protocol_error(void*, void*) {
    return 0;
}

template <typename F>
bool bind(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

// Loaded at run time, once, so the client neither links against nor needs X
// on a machine without a display. Null when libX11 or libXss is missing.
const XLibrary* x_library() {
    static const XLibrary* const library = []() -> const XLibrary* {
        void* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
        void* xss = dlopen("libXss.so.1", RTLD_LAZY | RTLD_LOCAL);
        if (!x11 || !xss) return nullptr;
        auto* x = new XLibrary;  // kept for the life of the process, as the libraries are
        IoErrorHandler (*set_io_error_handler)(IoErrorHandler) = nullptr;
        ErrorHandler (*set_error_handler)(ErrorHandler) = nullptr;
        const bool complete = bind(x11, "XOpenDisplay", x->open) && bind(x11, "XCloseDisplay", x->close) &&
                              bind(x11, "XConnectionNumber", x->connection_number) &&
                              bind(x11, "XDefaultRootWindow", x->root) && bind(x11, "XFree", x->free) &&
                              bind(x11, "XSetIOErrorHandler", set_io_error_handler) &&
                              bind(x11, "XSetErrorHandler", set_error_handler) &&
                              bind(xss, "XScreenSaverAllocInfo", x->alloc_info) &&
                              bind(xss, "XScreenSaverQueryInfo", x->query_info);
        if (!complete) {
            delete x;
            return nullptr;
        }
        bind(x11, "XSetIOErrorExitHandler", x->set_exit_handler);
        set_io_error_handler(on_io_error);
        set_error_handler(on_protocol_error);
        return x;
    }();
    return library;
}

}  // namespace

XIdleSource::XIdleSource(std::string display, Escape escape)
    : display_name_(std::move(display)), escape_(escape) {}

XIdleSource::~XIdleSource() {
    std::lock_guard lock(mutex_);
    if (display_) close_locked();
}

std::uint64_t XIdleSource::seconds() {
    std::lock_guard lock(mutex_);
    if (!display_ && !open_locked()) return 0;
    const XLibrary& x = *x_library();
    void* info = x.alloc_info();
    if (!info) return 0;
    const std::uint64_t secs = query_locked(info);
    x.free(info);
    if (lost_ || jumped_) {
        close_locked();
        return 0;
    }
    return secs;
}

bool XIdleSource::open_locked() {
    if (display_name_.empty()) return false;
    const XLibrary* x = x_library();
    if (!x) return false;
    const auto now = std::chrono::steady_clock::now();
    if (tried_ && now - last_try_ < X_RECONNECT_PERIOD) return false;
    tried_ = true;
    last_try_ = now;
    display_ = x->open(display_name_.c_str());
    if (!display_) return false;
    lost_ = false;
    jumped_ = false;
    jump_ = escape_ == Escape::jump || !x->set_exit_handler;
    if (!jump_) x->set_exit_handler(display_, on_io_error_exit, this);
    return true;
}

std::uint64_t XIdleSource::query_locked(void* info) {
    const XLibrary& x = *x_library();
    sigjmp_buf target;
    if (jump_) {
        if (sigsetjmp(target, 0) != 0) {
            jumped_ = true;
            return 0;
        }
        t_escape = &target;
    }
    const int status = x.query_info(display_, x.root(display_), info);
    t_escape = nullptr;
    return status == 0 ? 0 : static_cast<const XScreenSaverInfoPrefix*>(info)->idle / 1000;
}

void XIdleSource::close_locked() {
    const XLibrary& x = *x_library();
    if (jumped_) {
        // Xlib was left in the middle of a call, so closing the Display could
        // write or wait on a broken connection. Only its socket is closed; the
        // structure stays allocated, so its address, which the extension's
        // per-display records still hold, is never reused.
        ::close(x.connection_number(display_));
    } else {
        x.close(display_);
    }
    display_ = nullptr;
    last_try_ = std::chrono::steady_clock::now();  // the next try comes a period after the loss
}

}  // namespace tarnevo::host::posix
