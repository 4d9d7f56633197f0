/*
 * Lets one pairing attempt run at a time and holds back keys that were recently refused. try_start
 * raises `running_` and returns a PairingAttempt that shares ownership of the gate; when the
 * attempt finishes or is destroyed, it calls back to lower the flag and record any refusal. The
 * mutex guards this shared state.
 */
#include "engine/pairing_gate.hpp"

#include "engine/lan_pairing.hpp"

#include <algorithm>

namespace tarnevo::engine {

PairingAttempt::PairingAttempt(std::shared_ptr<PairingGate> gate, std::string fleet_key)
    : gate_(std::move(gate)), fleet_key_(std::move(fleet_key)) {}

// The move leaves the source's `gate_` null, so destroying the source does not reopen the gate
// while the attempt goes on.
PairingAttempt::PairingAttempt(PairingAttempt&& other) noexcept
    : gate_(std::move(other.gate_)), fleet_key_(std::move(other.fleet_key_)) {}

PairingAttempt::~PairingAttempt() {
    finish(false);
}

void PairingAttempt::finish(bool key_refused) {
    if (!gate_) return;
    gate_->finish(fleet_key_, key_refused);
    gate_.reset();
}

PairingGate::PairingGate(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::optional<PairingAttempt> PairingGate::try_start(std::string fleet_key) {
    // Taken before anything changes: an attempt that could not be made must
    // not leave the gate shut.
    std::shared_ptr<PairingGate> self = shared_from_this();
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    // Expired refusals go first, so the key search below needs no time check.
    std::erase_if(refused_, [&](const auto& refusal) { return now - refusal.second >= REFUSED_KEY_PAUSE; });
    if (running_) return std::nullopt;
    if (last_start_ && now - *last_start_ < LAN_ADVERT_PERIOD) return std::nullopt;
    if (std::ranges::any_of(refused_, [&](const auto& refusal) { return refusal.first == fleet_key; })) {
        return std::nullopt;
    }
    running_ = true;
    last_start_ = now;
    return PairingAttempt(std::move(self), std::move(fleet_key));
}

void PairingGate::finish(const std::string& fleet_key, bool key_refused) {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    running_ = false;
    if (key_refused) refused_.emplace_back(fleet_key, now);
}

}  // namespace tarnevo::engine
