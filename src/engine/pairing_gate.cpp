#include "engine/pairing_gate.hpp"

#include "engine/lan_pairing.hpp"

#include <algorithm>

namespace tarnevo::engine {

PairingGate::PairingGate(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

bool PairingGate::try_start(const std::string& fleet_key) {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    std::erase_if(refused_, [&](const auto& refusal) { return now - refusal.second >= REFUSED_KEY_PAUSE; });
    if (running_) return false;
    if (last_start_ && now - *last_start_ < LAN_ADVERT_PERIOD) return false;
    if (std::ranges::any_of(refused_, [&](const auto& refusal) { return refusal.first == fleet_key; })) {
        return false;
    }
    running_ = true;
    last_start_ = now;
    return true;
}

void PairingGate::finish(const std::string& fleet_key, bool key_refused) {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    running_ = false;
    if (key_refused) refused_.emplace_back(fleet_key, now);
}

}  // namespace tarnevo::engine
