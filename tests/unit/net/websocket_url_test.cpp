#include "net/url.hpp"

#include <gtest/gtest.h>

namespace tarnevo::net {
namespace {

TEST(WebSocketUrl, ParsesWsAndWssWithTheirDefaultPorts) {
    struct Case {
        std::string text;
        bool tls;
        std::string host;
        std::uint16_t port;
        std::string target;
    };
    for (const Case& c :
         {Case{"ws://127.0.0.1:8080/ws/master", false, "127.0.0.1", 8080, "/ws/master"},
          Case{"wss://Tarnevo.Studio/ws/master?desk=a#frag", true, "tarnevo.studio", 443,
               "/ws/master?desk=a"},
          Case{"WS://host", false, "host", 80, "/"}, Case{"wss://[::1]:9443/x", true, "::1", 9443, "/x"}}) {
        const auto url = parse_websocket_url(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->https, c.tls) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->target, c.target) << c.text;
    }
}

TEST(WebSocketUrl, RefusesOtherSchemesAndBrokenAuthorities) {
    for (const char* text : {"http://host/ws", "https://host/ws", "wss:/host", "ws://", "ws://host:0/",
                             "ws://host:99999/", "ws://ho st/", "wsx://host/", "master"}) {
        EXPECT_FALSE(parse_websocket_url(text)) << text;
    }
}

}  // namespace
}  // namespace tarnevo::net
