#pragma once
// Which LAN pairing attempts a desk makes. Anyone on the LAN can send
// adverts, and each attempt sends the advert's key to the service, so a desk
// makes one attempt at a time, starts at most one per advert period, and does
// not try a key the service refused again for a while.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnevo::engine {

// How long a key the service refused is left alone.
inline constexpr std::chrono::seconds REFUSED_KEY_PAUSE{60};

class PairingGate {
public:
    using Clock = std::chrono::steady_clock;

    // `now` tells the time; tests pass their own.
    explicit PairingGate(std::function<Clock::time_point()> now = Clock::now);

    // True when an attempt with `fleet_key` may start now; it then counts as
    // started. False while another runs, within one advert period of the last
    // start, and while the service's refusal of this key is recent.
    bool try_start(const std::string& fleet_key);

    // The running attempt is over; `key_refused` when the service refused its
    // key, which is then left alone for REFUSED_KEY_PAUSE from now.
    void finish(const std::string& fleet_key, bool key_refused);

private:
    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    bool running_ = false;
    std::optional<Clock::time_point> last_start_;
    // Keys refused within the last pause, with the time of the refusal. At
    // most one attempt per period keeps it short.
    std::vector<std::pair<std::string, Clock::time_point>> refused_;
};

}  // namespace tarnevo::engine
