// LAN pairing between two real client programs: desk A advertises a fleet
// key through its local API, and desk B, signed out and configured for the
// same (fake) service, hears the broadcast, signs itself in, turns its
// autostart on, rates itself and connects to the master; an advert for
// another service it ignores. On Linux the desks stand on two network
// namespaces linked by a veth pair, as two machines on a café's LAN. Under
// Wine, which cannot make namespaces, both stand in the suite's one
// namespace, where a broadcast route on loopback carries the adverts; desk B
// starts first there, so that it holds the pairing port.

#include "engine/lan_pairing.hpp"
#include "engine/protocol.hpp"
#include "host/autostart.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "state/config.hpp"
#include "support/client_under_test.hpp"
#include "support/fake_service.hpp"
#include "support/host_test_env.hpp"
#include "support/network_namespace.hpp"
#include "support/process_watch.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace tarnevo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::string_member;

constexpr auto PAIRING_PATIENCE = 60s;  // a client starting under Wine takes seconds
const std::string FLEET_KEY = "tarnevo_sk_fleet_e2e";
const std::string PAIRED_CAFE = "cafe-pair";

std::string advertise_request(const std::string& api_url, const std::string& cafe) {
    return json::write_compact(json::Value(json::Object{
        {"api_url", api_url}, {"cafe_id", cafe}, {"fleet_key", FLEET_KEY}, {"duration_secs", 60}}));
}

// A signed-out desk named `desk_id` whose configured service is `api_url`.
void configure_signed_out(test::ClientUnderTest& client, const std::string& desk_id,
                          const std::string& api_url) {
    ClientConfig config = default_config("", "");
    config.desk_id = desk_id;
    config.api_url = api_url;
    fs::create_directories(client.data_folder());
    std::ofstream(client.data_folder() / "config.json", std::ios::binary) << json::to_pretty(config);
}

// The desk's state once `done` holds for it (polled, bounded), else its last state.
json::Value pairing_state_once(test::ClientUnderTest& client,
                               const std::function<bool(const json::Value&)>& done) {
    json::Value state;
    test::wait_until(
        [&] {
            state = client.state();
            if (done(state)) return true;
            std::this_thread::sleep_for(100ms);
            return false;
        },
        PAIRING_PATIENCE);
    return state;
}

bool state_flag(const json::Value& state, std::string_view key) {
    const json::Value* value = state.find(key);
    return value != nullptr && value->is_bool() && value->as_bool();
}

std::vector<std::string> log_texts(const json::Value& state) {
    std::vector<std::string> messages;
    const json::Value* logs = state.find("logs");
    if (logs == nullptr || !logs->is_array()) return messages;
    for (const json::Value& entry : logs->as_array()) {
        const json::Value* msg = entry.find("msg");
        if (msg != nullptr && msg->is_string()) messages.push_back(msg->as_string());
    }
    return messages;
}

std::ptrdiff_t index_of_first(const std::vector<std::string>& messages,
                              const std::function<bool(const std::string&)>& is) {
    const auto found = std::find_if(messages.begin(), messages.end(), is);
    return found == messages.end() ? -1 : found - messages.begin();
}

// Whether a socket of this namespace is bound to UDP `port`, as the kernel
// lists them; under Wine through drive Z:, the namespace being Wine's own.
bool udp_port_bound(std::uint16_t port) {
    std::ifstream table(test::built_path("/proc/thread-self/net/udp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        const auto colon = local.find(':');
        if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
            return true;
    }
    return false;
}

// Sends `datagram` to the pairing port of the desk on this namespace's loopback.
void send_to_desk_here(const std::string& datagram) {
    asio::io_context io;
    udp::socket socket(io, udp::v4());
    socket.send_to(asio::buffer(datagram),
                   udp::endpoint(asio::ip::address_v4::loopback(), engine::LAN_PAIRING_PORT));
}

#ifdef _WIN32
// Why a broadcast cannot be sent in this namespace; empty when it can.
std::string broadcast_unroutable() {
    asio::io_context io;
    udp::socket socket(io, udp::v4());
    socket.set_option(asio::socket_base::broadcast(true));
    boost::system::error_code ec;
    // The discard port: nobody listens there.
    socket.send_to(asio::buffer("probe", 5), udp::endpoint(asio::ip::address_v4::broadcast(), 9), 0, ec);
    return ec ? ec.message() : std::string();
}
#endif

TEST(LanPairingEndToEnd, AnUnpairedDeskFollowsTheAdvertForItsOwnServiceOnlyAndJoinsTheCafe) {
#ifdef _WIN32
    // The Run key of a real desk belongs to its user; Wine's prefix is ours.
    if (!test::running_under_wine()) GTEST_SKIP() << "writes HKCU Run; runs only under Wine";
    if (const std::string why = broadcast_unroutable(); !why.empty()) {
        GTEST_SKIP() << "no route for broadcasts in this namespace (ip route add 255.255.255.255/32 dev lo "
                        "src 127.0.0.1 gives one): "
                     << why;
    }
    ASSERT_TRUE(host::toggle_autostart(false, "unused").ok());
#endif
    test::OwnNetwork own;
    if (!own.failure().empty()) GTEST_SKIP() << "no network namespace of its own: " << own.failure();
    std::optional<test::NeighbourNetwork> neighbour;
#ifndef _WIN32
    neighbour.emplace();
    if (!neighbour->failure().empty()) GTEST_SKIP() << "no neighbour namespace: " << neighbour->failure();
#endif
    // Desk A's side of the LAN: the neighbour where there is one.
    const auto on_a_side = [&](const std::function<void()>& work) {
        if (neighbour) {
            neighbour->run_inside(work);
        } else {
            work();
        }
    };

    // Both on desk B's loopback: its own service, and another one that
    // would take the fleet key as well.
    test::FakeService service;
    test::FakeService elsewhere;
    test::TempDir dir;

    test::ClientUnderTest desk_b;
    const fs::path b_config_home = dir.path() / "b-config";
    desk_b.set_env("XDG_CONFIG_HOME", b_config_home.string());
    configure_signed_out(desk_b, "DESK-B", service.base_url());
    ASSERT_TRUE(desk_b.start());
    ASSERT_TRUE(test::wait_until([] { return udp_port_bound(engine::LAN_PAIRING_PORT); }, PAIRING_PATIENCE))
        << "desk B never listened for adverts";

    test::ClientUnderTest desk_a;
    configure_signed_out(desk_a, "DESK-A", std::string(DEFAULT_API_URL));
    bool a_started = false;
    on_a_side([&] { a_started = desk_a.start(); });
    ASSERT_TRUE(a_started);
    const auto advertise = [&](const std::string& api_url, const std::string& cafe) {
        http::status status{};
        std::string body;
        on_a_side([&] {
            auto reply =
                desk_a.call(http::verb::post, "/local/lan/advertise", advertise_request(api_url, cafe));
            status = reply.result();
            body = reply.body();
        });
        EXPECT_EQ(status, http::status::ok) << body;
    };

    // First an advert for another service, as any machine on the LAN can
    // send one. Desk B takes datagrams one at a time, in order: it has
    // dealt with this one before it hears desk A.
    send_to_desk_here(
        engine::build_lan_pairing_advert({elsewhere.base_url(), "cafe-elsewhere", FLEET_KEY, "DESK-X"}));
    // The same service as desk B's, written as a person might.
    advertise(service.base_url() + "/", PAIRED_CAFE);

    // The pairing's log line is its last step: by then the desk has also
    // recorded where it paired from and turned its autostart on.
    const json::Value state = pairing_state_once(desk_b, [](const json::Value& s) {
        const std::vector<std::string> messages = log_texts(s);
        return std::any_of(messages.begin(), messages.end(),
                           [](const std::string& m) { return m.starts_with("Auto-paired"); });
    });
    ASSERT_EQ(engine::read_string(state, "lan_auto_paired_from").value_or(""), "DESK-A");
    EXPECT_TRUE(state_flag(state, "signed_in"));
    EXPECT_TRUE(state_flag(state, "autostart"));
#ifdef _WIN32
    EXPECT_TRUE(host::autostart_value_exists());
#else
    EXPECT_TRUE(fs::exists(b_config_home / "autostart" / "TarnevoCafe.desktop"));
#endif
    const std::vector<std::string> messages = log_texts(state);
    const auto signed_in_at = index_of_first(
        messages, [](const std::string& m) { return m.starts_with("API key verified against "); });
    const auto paired_at =
        index_of_first(messages, [](const std::string& m) { return m.starts_with("Auto-paired"); });
    ASSERT_GE(signed_in_at, 0) << json::write_compact(state);
    ASSERT_GT(paired_at, signed_in_at) << json::write_compact(state);
    EXPECT_EQ(messages[static_cast<std::size_t>(paired_at)],
              "Auto-paired via LAN from 'DESK-A' into cafe '" + PAIRED_CAFE + "'.");
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("Auto-paired"); }),
              1);
    // The other service never heard of the key.
    EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests().front().target;

    auto hello = service.master().wait_for_text(1, PAIRING_PATIENCE);
    ASSERT_TRUE(hello) << "desk B never connected to the master";
    EXPECT_EQ(string_member(*hello, "t"), "master_hello");
    EXPECT_EQ(string_member(*hello, "key"), FLEET_KEY);
    EXPECT_EQ(string_member(*hello, "cafe_id"), PAIRED_CAFE);

    const json::Value rated = pairing_state_once(desk_b, [](const json::Value& s) {
        const json::Value* benchmark = s.find("benchmark");
        return benchmark != nullptr && benchmark->is_object();
    });
    const json::Value* benchmark = rated.find("benchmark");
    ASSERT_TRUE(benchmark != nullptr && benchmark->is_object()) << json::write_compact(rated);
    const json::Value* score = benchmark->find("score");
    EXPECT_TRUE(score != nullptr && score->is_u64()) << json::write_compact(*benchmark);

    EXPECT_EQ(desk_b.quit(), 0);
    std::optional<int> a_quit;
    on_a_side([&] { a_quit = desk_a.quit(); });
    EXPECT_EQ(a_quit, 0);
#ifdef _WIN32
    EXPECT_TRUE(host::toggle_autostart(false, "unused").ok());
#endif
}

}  // namespace
}  // namespace tarnevo
