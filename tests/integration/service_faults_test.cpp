// Every call the desk makes to the service, against a service that fails in
// each of the ways a real one does: an error status, an answer that is not
// HTTP at all, an answer that trickles in a byte at a time and never ends,
// and (on Linux, where the client checks certificates itself) a certificate
// that chains to a trusted root but names another host. Each call must end
// with the exact text the desk shows for that failure, change nothing, and
// give up within its time-outs.
//
// The time-outs are shortened to keep the test quick; with
// TARNEVO_SERVICE_FAULT_LIMITS=product the client keeps its own (8 s to
// connect, 30 s a request), as bench/README.md's figures were taken. Each
// case's time is recorded as a test property either way.

#include "engine/service.hpp"
#include "host/env.hpp"
#include "json/parse.hpp"
#include "net/http_client.hpp"
#include "state/config.hpp"
#include "support/async.hpp"
#include "support/files.hpp"
#include "support/host_test_env.hpp"
#include "support/raw_http_server.hpp"
#include "support/state.hpp"
#include "support/tls_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#ifndef _WIN32
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace tarnevo::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Sanitizer builds and Wine are slow: the bound each call is held to is its
// time-outs plus this. A client that let a trickle run on past its request
// time-out would take until the trickle ends, far beyond.
constexpr auto FAULT_SLACK = 20s;

enum class Fault { server_error, not_http, slow_drip, wrong_name };

struct FaultRow {
    Fault fault;
    const char* name;
};

// A page such as a proxy or web server shows for an internal error.
const std::string ERROR_PAGE = "<html><body><h1>500 Internal Server Error</h1></body></html>";

bool product_limits() {
    return host::get_env("TARNEVO_SERVICE_FAULT_LIMITS") == std::optional<std::string>("product");
}

// The request time-out every call here meets.
std::chrono::seconds request_limit() {
    return product_limits() ? net::HttpClientSettings{}.request_timeout : 1s;
}

// Writes the status line and then a header one byte every 50 ms, until the
// row is over or well after the longest call would have ended.
void drip(tcp::socket& socket, const std::atomic<bool>& row_over) {
    test::write_raw(socket, "HTTP/1.1 200 OK\r\nX-Trickle: ");
    test::trickle_raw(socket, row_over, 2 * request_limit() + FAULT_SLACK + 10s);
}

#ifndef _WIN32
// A TLS server whose certificate (other_name.pem, its own root) names only
// other.tarnevo.test.
void serve_other_name(tcp::socket& socket) {
    asio::ssl::context context = test::tls_server_context("other_name");
    asio::ssl::stream<tcp::socket&> tls(socket, context);
    boost::system::error_code ec;
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) test::write_raw(socket, "");
}
#endif

// One loopback service that answers every request with the fault.
class FaultyService {
public:
    explicit FaultyService(Fault fault)
        : https_(fault == Fault::wrong_name),
          server_(
              [fault, this](const test::RawRequest&, tcp::socket& s) {
                  switch (fault) {
                      case Fault::server_error:
                          test::write_raw(s,
                                          "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n"
                                          "Content-Length: " +
                                              std::to_string(ERROR_PAGE.size()) +
                                              "\r\nConnection: close\r\n\r\n" + ERROR_PAGE);
                          break;
                      case Fault::not_http:
                          // Another program on the service's port.
                          test::write_raw(s, "SSH-2.0-OpenSSH_9.2p1\r\n\r\n\r\n");
                          break;
                      case Fault::slow_drip:
                          drip(s, row_over_);
                          break;
                      case Fault::wrong_name:
#ifndef _WIN32
                          serve_other_name(s);
#endif
                          break;
                  }
              },
              fault != Fault::wrong_name) {
    }

    std::string base() const {
        return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server_.port());
    }
    std::size_t requests() const {
        return server_.received().size();
    }

    ~FaultyService() {
        row_over_ = true;
    }

private:
    bool https_;
    std::atomic<bool> row_over_{false};  // before the server, whose threads read it
    test::RawHttpServer server_;
};

// A desk pointed at `base`, signed in with a token, its HTTP client built
// with the time-outs under test (and, for the certificate case, the store of
// the moment).
struct FaultDesk {
    explicit FaultDesk(const std::string& base) {
        if (!product_limits()) {
            state->http_settings.connect_timeout = request_limit();
            state->http_settings.request_timeout = request_limit();
        }
        state->http_client = *net::make_http_client(&state->http_settings);
        ClientConfig& config = state->inner.config;
        config.api_url = base;
        config.auth_token = "tarnevo_sk_before";
        config.auth_mode = "api_key";
        config.email = "before@cafe.test";
        state->inner.balance_microusd = 42;
        state->inner.my_desks_online = 3;
        before = config;
    }

    test::TempDir dir;
    std::shared_ptr<AppState> state = test::make_state(dir.path());
    ClientConfig before;
};

// What the client itself says when it meets the fault: the text the desk's
// messages quote. None for a fault it reads as an answer.
std::optional<std::string> client_text(const std::string& base) {
    FaultDesk desk(base);
    net::HttpRequest request;
    request.url = base + "/api/health";
    auto response = test::run_on_strand(desk.state->http_client->request(std::move(request)));
    if (response) return std::nullopt;
    return response.error();
}

std::string reader_refusal(const std::string& body) {
    auto parsed = json::parse(body);
    return parsed ? std::string("(accepted)") : parsed.error().reason;
}

// One service call: runs it and gives the text the desk shows afterwards.
struct FaultCall {
    const char* name;
    int requests;  // the most it sends, each with its own time-outs
    std::function<std::string(AppState&)> run;
    // The text expected, from the service's base and the client's own text.
    std::function<std::string(Fault, const std::string& base, const std::string& client)> expected;
};

const std::vector<FaultCall>& fault_calls() {
    static const std::vector<FaultCall> calls = {
        {"health check", 1,
         [](AppState& state) {
             const bool online = test::run_on_strand(check_internet(state));
             std::lock_guard lock(state.mutex);
             if (online || state.inner.internet_online) return std::string("(online)");
             return state.inner.internet_error.value_or("(no error)");
         },
         [](Fault fault, const std::string&, const std::string& client) -> std::string {
             if (fault == Fault::server_error) return "Server returned HTTP 500 Internal Server Error";
             return "Internet required \u2014 cannot reach tarnevo.studio (" + client + ")";
         }},
        {"API-key sign-in", 1,
         [](AppState& state) {
             const std::string base = state.inner.config.api_url;
             auto signed_in = test::run_on_strand(
                 sign_in_with_api_key(state, base, "tarnevo_sk_new", "cafe-new", "DESK-NEW"));
             return signed_in ? std::string("(signed in)") : signed_in.error();
         },
         [](Fault fault, const std::string& base, const std::string& client) -> std::string {
             if (fault == Fault::server_error) return "API key rejected by server (HTTP 500)";
             return "Cannot reach " + base + ": " + client;
         }},
        {"e-mail sign-in", 1,
         [](AppState& state) {
             const std::string base = state.inner.config.api_url;
             auto signed_in = test::run_on_strand(
                 sign_in_with_email(state, base, "owner@cafe.test", "secret", "cafe-new", "DESK-NEW"));
             return signed_in ? std::string("(signed in)") : signed_in.error();
         },
         [](Fault fault, const std::string& base, const std::string& client) -> std::string {
             if (fault == Fault::server_error)
                 return "Invalid server response: " + reader_refusal(ERROR_PAGE);
             return "Cannot reach " + base + ": " + client;
         }},
        // The status poll's refresh fails quietly: the café status, then the
        // balance it falls back to.
        {"status refresh", 2,
         [](AppState& state) {
             test::run_on_strand(refresh_cafe_status(state));
             return std::string();
         },
         [](Fault, const std::string&, const std::string&) { return std::string(); }},
    };
    return calls;
}

TEST(ServiceFaults, EachCallEndsWithItsTextWithinItsTimeOuts) {
    std::vector<FaultRow> faults = {
        {Fault::server_error, "500"}, {Fault::not_http, "not HTTP"}, {Fault::slow_drip, "slow drip"}};
#ifndef _WIN32
    faults.push_back({Fault::wrong_name, "certificate for another name"});
    // The certificate's root is trusted, so only its name is wrong.
    test::TempDir store;
    const std::string roots =
        test::read_file(test::tls_fixture("ca.pem")) + test::read_file(test::tls_fixture("other_name.pem"));
    test::ScopedEnv cert_file("SSL_CERT_FILE", store.file("roots.pem", roots).string());
    test::ScopedEnv cert_dir("SSL_CERT_DIR", store.path().string());
#endif
    const auto limit = request_limit();
    for (const FaultRow& f : faults) {
        FaultyService service(f.fault);
        const std::string base = service.base();
        const auto client = client_text(base);
        ASSERT_EQ(client.has_value(), f.fault != Fault::server_error) << f.name;
        // The client's text names the cause.
        if (f.fault == Fault::slow_drip) {
            const std::string where = base.substr(base.find("127.0.0.1:"));
#ifdef _WIN32
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
            EXPECT_EQ(*client, "waiting for the response from " + where + " timed out after " +
                                   std::to_string(ms) + " ms");
#else
            EXPECT_EQ(*client, "read answer from " + where + " failed: request timed out");
#endif
        }
#ifndef _WIN32
        if (f.fault == Fault::wrong_name) {
            EXPECT_TRUE(client->starts_with("TLS handshake with 127.0.0.1:")) << *client;
            EXPECT_NE(client->find("certificate verify failed"), std::string::npos) << *client;
        }
#endif
        for (const FaultCall& call : fault_calls()) {
            const std::string what = std::string(call.name) + ", " + f.name;
            SCOPED_TRACE(what);
            FaultDesk desk(base);
            const std::size_t requests_before = service.requests();
            const auto started = std::chrono::steady_clock::now();
            const std::string shown = call.run(*desk.state);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);

            EXPECT_EQ(shown, call.expected(f.fault, base, client.value_or("")));
            EXPECT_LT(took, call.requests * limit + FAULT_SLACK);
            if (f.fault != Fault::wrong_name) {
                EXPECT_LE(service.requests() - requests_before, static_cast<std::size_t>(call.requests));
            }
            ::testing::Test::RecordProperty(what, std::to_string(took.count()) + " ms, limit " +
                                                      std::to_string(call.requests * limit.count()) + " s");
            // Nothing of the desk changed.
            std::lock_guard lock(desk.state->mutex);
            EXPECT_EQ(desk.state->inner.config, desk.before);
            EXPECT_EQ(desk.state->inner.balance_microusd, 42);
            EXPECT_EQ(desk.state->inner.my_desks_online, 3u);
            EXPECT_FALSE(desk.state->engine_enabled);
            EXPECT_FALSE(std::filesystem::exists(desk.state->config_path));
        }
    }
}

}  // namespace
}  // namespace tarnevo::engine
