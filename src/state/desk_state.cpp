/*
 * Maps each enum value to its lower-case word through switches without a default, so compilers
 * that warn about unhandled enumerators point here when a value is added.
 */
#include "state/desk_state.hpp"

namespace tarnevo {

// Every return is a string literal, so the view stays valid for the whole run.
std::string_view desk_state_text(DeskState state) {
    switch (state) {
        case DeskState::player:
            return "player";
        case DeskState::free:
            return "free";
        case DeskState::rendering:
            return "rendering";
        case DeskState::paused:
            return "paused";
    }
    return "paused";  // not reached: the switch names every state
}

std::string_view ws_state_text(WsState state) {
    switch (state) {
        case WsState::connecting:
            return "connecting";
        case WsState::connected:
            return "connected";
        case WsState::disconnected:
            return "disconnected";
        case WsState::paused:
            return "paused";
        case WsState::error:
            return "error";
    }
    return "error";  // not reached: the switch names every state
}

}  // namespace tarnevo
