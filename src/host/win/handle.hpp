/*
 * Gives a HANDLE a single owner that can be moved but not copied, with null as its empty state.
 */
#pragma once
// Owns a kernel handle and closes it once.

#include <windows.h>

#include <utility>

namespace tarnevo::host::win {

class Handle {
public:
    Handle() = default;
    // Some Windows calls report failure as INVALID_HANDLE_VALUE, others as null; both become empty
    // here.
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        // On self-move, reset finds null and puts the handle back unclosed.
        reset(std::exchange(other.h_, nullptr));
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr) ::CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

}  // namespace tarnevo::host::win
