#pragma once
// The two closed vocabularies of the state: what the desk is doing and how
// its link to the master stands. Each is spelled in one place, as the state
// document, the master messages and the log lines carry it.

#include <string_view>

namespace tarnevo {

enum class DeskState {
    player,     // a player is using the PC
    free,       // idle past the threshold, or a dedicated desk
    rendering,  // a task runs
    paused,     // engine off, not signed in, or the service unreachable
};

// The master link's state; `ws_error` says why when it is `error`.
enum class WsState { connecting, connected, disconnected, paused, error };

std::string_view desk_state_text(DeskState state);
std::string_view ws_state_text(WsState state);

}  // namespace tarnevo
