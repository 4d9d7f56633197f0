#pragma once
// Where a program started by its bare name is found, remembered for a while:
// for a tool started every few seconds, the search costs more than the start.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tarnevo::host {

// What a start of the bare name `program` runs: its path text, or nothing
// when the platform's program search finds none. On Windows the search is
// left to the start itself, which looks in more places than PATH, so the name
// comes back unchanged.
std::optional<std::string> locate_program(const std::string& program);

// The answer of `locate` for one program, asked again only once `max_age`
// has passed since the last time. Safe to use from several threads.
class ProgramLookup {
public:
    using Clock = std::chrono::steady_clock;
    using Locate = std::function<std::optional<std::string>(const std::string&)>;

    ProgramLookup(std::string program, Clock::duration max_age, Locate locate = locate_program);

    std::optional<std::string> find(Clock::time_point now = Clock::now());

    // True while the last search, younger than `max_age`, found nothing: the
    // answer `find` would give without searching again.
    bool known_missing(Clock::time_point now = Clock::now());

private:
    const std::string program_;
    const Clock::duration max_age_;
    const Locate locate_;
    std::mutex mutex_;
    std::optional<Clock::time_point> looked_at_;
    std::optional<std::string> found_;
};

}  // namespace tarnevo::host
