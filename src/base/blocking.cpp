/*
 * Gives blocking tasks their numbers and turns the way one ended into a line of text. The
 * exception is rethrown only to sort it by type; its message then goes through quoted, so line
 * breaks and control characters cannot split the report.
 */
#include "base/blocking.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdio>

namespace tarnevo {

namespace {

// The message as a quoted string: quotes, backslashes and control
// characters escaped, everything else kept as it is.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::uint64_t next_blocking_task_number() {
    // Relaxed order is enough: the numbers must differ, but they order no other memory.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::string blocking_task_failure(std::uint64_t task, std::exception_ptr thrown) {
    const std::string name = "task " + std::to_string(task);
    try {
        // A null pointer throws nothing and falls through to the plain "panicked" at the end.
        if (thrown) std::rethrow_exception(thrown);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) return name + " was cancelled";
        return name + " panicked with message " + quoted(e.what());
    } catch (const std::exception& e) {
        return name + " panicked with message " + quoted(e.what());
    } catch (...) {
    }
    return name + " panicked";
}

}  // namespace tarnevo
