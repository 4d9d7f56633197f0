// The WinHTTP client against scripted loopback servers: what goes on the
// wire, failures at each stage, deadlines, and downloads to disk.
#ifdef _WIN32

#include "core/app_state.hpp"
#include "host/crypto.hpp"
#include "net/http_client.hpp"

#include "support/async.hpp"
#include "support/host_test_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace tarnevo::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Reads one request: the head, then as many body bytes as it announced.
asio::awaitable<std::string> read_request(tcp::socket& socket) {
    std::string data;
    const std::size_t head =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", asio::use_awaitable);
    std::size_t length = 0;
    const std::string head_text = lower(data.substr(0, head));
    if (auto at = head_text.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(head_text.substr(at + 17));
    }
    if (data.size() < head + length) {
        co_await asio::async_read(socket, asio::dynamic_buffer(data),
                                  asio::transfer_exactly(head + length - data.size()), asio::use_awaitable);
    }
    co_return data;
}

asio::awaitable<void> send(tcp::socket& socket, std::string text) {
    co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
}

// Holds the connection open without answering, until the server stops.
asio::awaitable<void> stall(tcp::socket& socket) {
    asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

std::string ok_reply(std::string_view body, std::string_view extra_headers = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extra_headers) + "Connection: close\r\n\r\n" + std::string(body);
}

// Reads one request per connection, keeps it, and answers with the test's script.
class ScriptedServer {
public:
    using Script = std::function<asio::awaitable<void>(tcp::socket&, const std::string& request)>;

    explicit ScriptedServer(Script script)
        : script_(std::move(script)),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ScriptedServer() {
        io_.stop();
        thread_.join();
    }

    std::string url(std::string_view target) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(target);
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket) {
        const std::string request = co_await read_request(socket);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        co_await script_(socket, request);
    }

    Script script_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

std::shared_ptr<HttpClient> make_client(const HttpClientSettings* settings) {
    auto client = make_http_client(settings);
    if (!client) throw std::runtime_error(client.error());
    return *client;
}

// co_spawn needs a default-constructible result, which Result is not.
template <class T>
Result<T> run(asio::awaitable<Result<T>> operation) {
    auto wrapped = [](asio::awaitable<Result<T>> op) -> asio::awaitable<std::optional<Result<T>>> {
        co_return co_await std::move(op);
    };
    return *test::run_async(wrapped(std::move(operation)));
}

Result<HttpResponse> run_request(HttpClient& client, HttpRequest request) {
    return run(client.request(std::move(request)));
}

Result<DownloadResponse> run_download(HttpClient& client, HttpRequest request, std::filesystem::path file) {
    return run(client.download(std::move(request), std::move(file)));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// A port with nothing listening on it.
unsigned short closed_port() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

TEST(WinHttpClientTest, SendsTheRequestAndReadsTheWholeAnswer) {
    ScriptedServer server([](tcp::socket& s, const std::string&) -> asio::awaitable<void> {
        co_await send(
            s,
            "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    });
    const HttpClientSettings settings;
    auto client = make_client(&settings);
    HttpRequest request{"POST", server.url("/v1/things?x=1#frag"), {{"X-Token", "t0k3n"}}, R"({"a":1})", {}};
    auto response = run_request(*client, request);

    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 201u);
    EXPECT_EQ(response->body, "hello world");
    EXPECT_FALSE(response->body_error);
    EXPECT_EQ(response->header("content-type"), "text/plain");
    const HttpHeaders expected_cookies = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    HttpHeaders cookies;
    std::copy_if(response->headers.begin(), response->headers.end(), std::back_inserter(cookies),
                 [](const auto& h) { return h.first == "Set-Cookie"; });
    EXPECT_EQ(cookies, expected_cookies);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0], ::testing::StartsWith("POST /v1/things?x=1 HTTP/1.1\r\n"));
    const std::string head = lower(seen[0]);
    EXPECT_THAT(head, HasSubstr("\r\nx-token: t0k3n\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\ncontent-length: 7\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nuser-agent: tarnevocafeclient/1.3.0\r\n"));
    EXPECT_THAT(seen[0], ::testing::EndsWith("\r\n\r\n{\"a\":1}"));
}

TEST(WinHttpClientTest, WithoutSettingsSendsNoUserAgent) {
    ScriptedServer server([](tcp::socket& s, const std::string&) { return send(s, ok_reply("")); });
    auto client = make_client(nullptr);
    auto response = run_request(*client, {"GET", server.url("/"), {}, {}, {}});
    ASSERT_TRUE(response) << response.error();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_THAT(lower(server.requests()[0]), ::testing::Not(HasSubstr("user-agent")));
}

TEST(WinHttpClientTest, FollowsRedirects) {
    ScriptedServer server([](tcp::socket& s, const std::string& request) -> asio::awaitable<void> {
        if (request.starts_with("GET /old ")) {
            co_await send(
                s, "HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else {
            co_await send(s, ok_reply("moved here"));
        }
    });
    auto client = make_client(nullptr);
    auto response = run_request(*client, {"GET", server.url("/old"), {}, {}, {}});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, "moved here");
}

TEST(WinHttpClientTest, FailuresBeforeTheStatusSayWhatFailed) {
    ScriptedServer hangs_up([](tcp::socket& s, const std::string&) -> asio::awaitable<void> {
        s.close();
        co_return;
    });
    ScriptedServer silent([](tcp::socket& s, const std::string&) { return stall(s); });
    const std::string refused = "127.0.0.1:" + std::to_string(closed_port());
    const struct {
        std::string url;
        std::vector<std::string> parts;
    } cases[] = {
        {"http://" + refused + "/",
         {"connect to " + refused + " failed: A connection with the server could not be established",
          "(os error 12029)"}},
        {"ftp://127.0.0.1/file", {"only http and https"}},
        {"file:///C:/windows/win.ini", {"only http and https"}},
        {"not a url", {"URL \"not a url\""}},
        {"http://", {"invalid URL \"http://\""}},
        {"http:///path", {"invalid URL \"http:///path\""}},
        {"http://127.0.0.1:99999/", {"invalid URL \"http://127.0.0.1:99999/\": The URL is invalid"}},
        {hangs_up.url("/"), {"waiting for the response from 127.0.0.1:", " failed: ", "(os error "}},
        {silent.url("/"), {"waiting for the response from 127.0.0.1:", " timed out after 300 ms"}},
    };
    const HttpClientSettings settings;
    auto client = make_client(&settings);
    for (const auto& c : cases) {
        auto response = run_request(*client, {"GET", c.url, {}, {}, 300ms});
        ASSERT_FALSE(response) << c.url;
        for (const auto& part : c.parts) EXPECT_THAT(response.error(), HasSubstr(part)) << c.url;
    }
}

TEST(WinHttpClientTest, BodyFailuresKeepTheStatusAndWhatArrived) {
    ScriptedServer server([](tcp::socket& s, const std::string& request) -> asio::awaitable<void> {
        if (request.starts_with("GET /stalls ")) {
            co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
            co_await stall(s);
        } else if (request.starts_with("GET /short ")) {
            co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
        } else if (request.starts_with("GET /huge ")) {
            co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 68719476736\r\n\r\npart");
        } else {
            // No length: the body ends when the connection does, past the limit.
            co_await send(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            const std::string block(1 << 20, 'b');
            for (std::uint64_t sent = 0; sent <= MAX_IN_MEMORY_BODY; sent += block.size())
                co_await send(s, block);
        }
    });
    // Wine drops what arrived before a read timed out, so those rows leave the size open.
    const struct {
        const char* target;
        std::chrono::milliseconds timeout;
        std::string error_part;
        std::optional<std::size_t> body_size;
    } cases[] = {
        {"/stalls", 500ms, "reading the body from 127.0.0.1:", std::nullopt},
        {"/stalls", 500ms, "timed out after 500 ms", std::nullopt},
        // Windows names the broken connection; Wine sees an early end that the
        // client catches against Content-Length.
        {"/short", 30s, "reading the body from 127.0.0.1:", 4},
        {"/huge", 30s, "response body too large", 0},
        {"/endless", 30s, "response body too large", MAX_IN_MEMORY_BODY},
    };
    auto client = make_client(nullptr);
    for (const auto& c : cases) {
        auto response = run_request(*client, {"GET", server.url(c.target), {}, {}, c.timeout});
        ASSERT_TRUE(response) << c.target << ": " << response.error();
        EXPECT_EQ(response->status, 200u) << c.target;
        ASSERT_TRUE(response->body_error) << c.target;
        EXPECT_THAT(*response->body_error, HasSubstr(c.error_part)) << c.target;
        if (c.body_size) {
            EXPECT_EQ(response->body.size(), *c.body_size) << c.target;
        }
    }
}

TEST(WinHttpClientTest, DownloadsHashWhileWritingAndLeaveNothingOnFailure) {
    // Several times the client's buffer, and not a multiple of it.
    std::string asset(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < asset.size(); ++i) asset[i] = static_cast<char>(i * 7 + i / 4096);
    ScriptedServer server([&asset](tcp::socket& s, const std::string& request) -> asio::awaitable<void> {
        if (request.starts_with("GET /asset ")) {
            co_await send(s, ok_reply(asset));
        } else if (request.starts_with("GET /cut ")) {
            co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + asset.substr(0, 300000));
        } else {
            co_await send(
                s, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
        }
    });
    test::TempDir dir;
    auto client = make_client(nullptr);

    const auto target = dir.path() / "asset.bin";
    auto done = run_download(*client, {"GET", server.url("/asset"), {}, {}, {}}, target);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status, 200u);
    EXPECT_FALSE(done->body_error);
    EXPECT_FALSE(done->write_error);
    ASSERT_TRUE(done->file);
    EXPECT_EQ(done->file->path, target);
    EXPECT_EQ(done->file->size, asset.size());
    EXPECT_EQ(done->file->sha256, host::sha256_hex(asset));
    EXPECT_EQ(read_file(target), asset);

    // Another status leaves a file of that name as it was.
    const auto kept = dir.file("kept.bin", "old");
    auto missing = run_download(*client, {"GET", server.url("/missing"), {}, {}, {}}, kept);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404u);
    EXPECT_FALSE(missing->file);
    EXPECT_FALSE(missing->body_error);
    EXPECT_FALSE(missing->write_error);
    EXPECT_EQ(read_file(kept), "old");

    const auto cut_file = dir.path() / "cut.bin";
    auto cut = run_download(*client, {"GET", server.url("/cut"), {}, {}, {}}, cut_file);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->status, 200u);
    EXPECT_FALSE(cut->file);
    ASSERT_TRUE(cut->body_error);
    EXPECT_THAT(*cut->body_error, HasSubstr("reading the body from 127.0.0.1:"));
    EXPECT_FALSE(std::filesystem::exists(cut_file));

    const auto unwritable = dir.path() / "no such folder" / "asset.bin";
    auto refused = run_download(*client, {"GET", server.url("/asset"), {}, {}, {}}, unwritable);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 200u);
    EXPECT_FALSE(refused->file);
    ASSERT_TRUE(refused->write_error);
    EXPECT_THAT(*refused->write_error, HasSubstr("(os error 3)"));
}

// WinHTTP blocks its thread, so a stalled request must not hold the
// caller's executor: on one Asio thread, a quick request started after a
// stalled one still finishes first, and both resume on their own strand.
TEST(WinHttpClientTest, BlockingCallsStayOffTheCallersThreads) {
    ScriptedServer server([](tcp::socket& s, const std::string& request) -> asio::awaitable<void> {
        if (request.starts_with("GET /stall ")) co_await stall(s);
        co_await send(s, ok_reply(request.substr(4, request.find(' ', 4) - 4)));
    });
    auto client = make_client(nullptr);
    asio::io_context io;
    auto strand = asio::make_strand(io);
    std::mutex mutex;
    std::vector<std::string> finished;
    bool always_on_strand = true;
    auto call = [&](std::string target, std::chrono::milliseconds timeout) -> asio::awaitable<void> {
        HttpRequest request{"GET", server.url(target), {}, {}, timeout};
        auto response = co_await client->request(std::move(request));
        std::lock_guard lock(mutex);
        always_on_strand = always_on_strand && strand.running_in_this_thread();
        finished.push_back(response ? response->body : target + ": " + response.error());
    };
    std::vector<std::future<void>> calls;
    calls.push_back(asio::co_spawn(strand, call("/stall", 1500ms), asio::use_future));
    for (int i = 0; i < 8; ++i) {
        calls.push_back(
            asio::co_spawn(strand, call("/quick" + std::to_string(i), 10000ms), asio::use_future));
    }
    io.run();
    for (auto& c : calls) c.get();

    ASSERT_EQ(finished.size(), 9u);
    EXPECT_THAT(finished.back(), HasSubstr("/stall: waiting for the response"));
    std::vector<std::string> quick(finished.begin(), finished.end() - 1);
    std::sort(quick.begin(), quick.end());
    EXPECT_EQ(quick, (std::vector<std::string>{"/quick0", "/quick1", "/quick2", "/quick3", "/quick4",
                                               "/quick5", "/quick6", "/quick7"}));
    EXPECT_TRUE(always_on_strand);
}

}  // namespace
}  // namespace tarnevo::net

#endif  // _WIN32
