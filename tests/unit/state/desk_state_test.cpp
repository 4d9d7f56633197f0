#include "state/desk_state.hpp"

#include <gtest/gtest.h>

namespace tarnevo {
namespace {

// The state document and the master messages carry these words; the page
// and the master compare them byte for byte.
TEST(DeskStateTest, EachStateIsSpelledAsTheStateDocumentCarriesIt) {
    const std::pair<DeskState, std::string_view> desk[] = {
        {DeskState::player, "player"},
        {DeskState::free, "free"},
        {DeskState::rendering, "rendering"},
        {DeskState::paused, "paused"},
    };
    for (const auto& [state, text] : desk) EXPECT_EQ(desk_state_text(state), text);

    const std::pair<WsState, std::string_view> link[] = {
        {WsState::connecting, "connecting"},
        {WsState::connected, "connected"},
        {WsState::disconnected, "disconnected"},
        {WsState::paused, "paused"},
        {WsState::error, "error"},
    };
    for (const auto& [state, text] : link) EXPECT_EQ(ws_state_text(state), text);
}

}  // namespace
}  // namespace tarnevo
