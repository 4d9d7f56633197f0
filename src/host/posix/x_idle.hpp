#pragma once
// Idle time from an X server's screen saver extension, for a client that must
// outlive the X server: a lost display reads as 0 and is opened again later.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace tarnevo::host::posix {

// How often a display that cannot be opened (or was lost) is tried again.
inline constexpr std::chrono::seconds X_RECONNECT_PERIOD{5};

class XIdleSource {
public:
    // How a call into Xlib gets out when the connection breaks.
    enum class Escape {
        // The per-display exit handler of libX11 1.7 and later; the jump below
        // where libX11 is older.
        exit_handler_when_available,
        // A jump out of the I/O error handler (exercised by tests on any libX11).
        jump,
    };

    // `display` as DISPLAY holds it; an empty name (or no libX11/libXss) means
    // no X at all, and every reading is 0.
    explicit XIdleSource(std::string display, Escape escape = Escape::exit_handler_when_available);
    ~XIdleSource();
    XIdleSource(const XIdleSource&) = delete;
    XIdleSource& operator=(const XIdleSource&) = delete;

    // Whole seconds since the last input on the display; 0 when there is no
    // display or it cannot be read. Thread-safe.
    std::uint64_t seconds();

    // Called by the exit handler, on the thread whose Xlib call found the
    // connection broken.
    void mark_lost() { lost_ = true; }

private:
    bool open_locked();
    std::uint64_t query_locked(void* info);
    void close_locked();

    // Every Xlib call of this source happens under this lock, so one thread
    // at a time is inside Xlib for this display.
    std::mutex mutex_;
    const std::string display_name_;
    const Escape escape_;
    bool jump_ = false;
    void* display_ = nullptr;
    bool lost_ = false;    // the connection broke; Xlib has unwound its call
    bool jumped_ = false;  // the connection broke; a jump left Xlib mid-call
    bool tried_ = false;
    std::chrono::steady_clock::time_point last_try_{};
};

}  // namespace tarnevo::host::posix
