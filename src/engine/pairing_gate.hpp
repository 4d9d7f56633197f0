#pragma once
// Which LAN pairing attempts a desk makes. Anyone on the LAN can send
// adverts, and each attempt sends the advert's key to the service, so a desk
// makes one attempt at a time, starts at most one per advert period, and does
// not try a key the service refused again for a while.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnevo::engine {

// How long a key the service refused is left alone.
inline constexpr std::chrono::seconds REFUSED_KEY_PAUSE{60};

class PairingGate;

// One attempt the gate let through. It ends when `finish` says how, and at
// the latest when it is destroyed, however the attempt was left (a failure
// thrown, a task cancelled or never run): no path keeps pairing shut.
class PairingAttempt {
public:
    PairingAttempt(PairingAttempt&& other) noexcept;
    PairingAttempt& operator=(PairingAttempt&&) = delete;
    PairingAttempt(const PairingAttempt&) = delete;
    PairingAttempt& operator=(const PairingAttempt&) = delete;
    ~PairingAttempt();

    // `key_refused` when the service refused the key, which is then left
    // alone for REFUSED_KEY_PAUSE from now. Only the first call counts.
    void finish(bool key_refused);

private:
    friend class PairingGate;
    PairingAttempt(std::shared_ptr<PairingGate> gate, std::string fleet_key);

    std::shared_ptr<PairingGate> gate_;  // null once finished
    std::string fleet_key_;
};

// Held by a shared pointer (its attempts hold it too).
class PairingGate : public std::enable_shared_from_this<PairingGate> {
public:
    using Clock = std::chrono::steady_clock;

    // `now` tells the time; tests pass their own.
    explicit PairingGate(std::function<Clock::time_point()> now = Clock::now);

    // An attempt with `fleet_key`, the key as the sign-in sends it, when one
    // may start now. None while another runs, within one advert period of
    // the last start, and while the service's refusal of this key is recent.
    std::optional<PairingAttempt> try_start(std::string fleet_key);

private:
    friend class PairingAttempt;
    void finish(const std::string& fleet_key, bool key_refused);

    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    bool running_ = false;
    std::optional<Clock::time_point> last_start_;
    // Keys refused within the last pause, with the time of the refusal. At
    // most one attempt per period keeps it short.
    std::vector<std::pair<std::string, Clock::time_point>> refused_;
};

}  // namespace tarnevo::engine
