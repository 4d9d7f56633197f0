// What the WinHTTP client adds to the shared client tests: its failure texts
// name the stage that failed, bodies past the in-memory limit, and blocking
// calls that stay off the caller's threads.
#ifdef _WIN32

#include "net/http_client.hpp"
#include "state/app_state.hpp"

#include "support/async.hpp"
#include "support/files.hpp"
#include "support/host_test_env.hpp"
#include "support/raw_http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

namespace tarnevo::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::http_answer;
using test::RawHttpServer;
using test::RawRequest;
using test::wait_for_client_to_leave;
using test::write_raw;
using ::testing::HasSubstr;

// Throws when the client cannot be built, so the test fails with the client's own error text
// instead of going on to dereference a result that holds no value.
std::shared_ptr<HttpClient> make_client(const HttpClientSettings* settings) {
    auto client = make_http_client(settings);
    if (!client) throw std::runtime_error(client.error());
    return *client;
}

// Runs one request to its end before returning, so the client and any server a test holds on its
// stack outlive the coroutine.
Result<HttpResponse> send(HttpClient& client, HttpRequest request) {
    return test::run_async(client.request(std::move(request)));
}

TEST(WinHttpClientTest, ReadsChunkedBodiesAndRepeatedHeadersAndKeepsTheFragment) {
    RawHttpServer server([](const RawRequest&, tcp::socket& s) {
        // Each chunk gives its length in hex before its data: 5 for "hello", 6 for " world" with
        // its leading space, then 0 to end the body. The joined body must be "hello world", with
        // no size line left in it.
        write_raw(
            s,
            "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    });
    auto client = make_client(nullptr);
    auto response = send(*client, {"GET", server.url("/page?x=1#part"), {}, {}, {}});

    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, "hello world");
    EXPECT_FALSE(response->body_error);
    // Copied in arrival order, so the comparison fails if the two cookies are merged into one
    // value, swapped or reduced to the last one.
    HttpHeaders cookies;
    std::copy_if(response->headers.begin(), response->headers.end(), std::back_inserter(cookies),
                 [](const auto& h) { return h.first == "Set-Cookie"; });
    EXPECT_EQ(cookies, (HttpHeaders{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
    ASSERT_EQ(server.received().size(), 1u);
    // The query goes out with the request, while "#part" stays with the client, as a fragment is
    // never part of an HTTP request line.
    EXPECT_EQ(server.received()[0].request_line(), "GET /page?x=1 HTTP/1.1");
    // Without settings there is no user agent to send.
    EXPECT_EQ(server.received()[0].header("user-agent"), "");
}

TEST(WinHttpClientTest, FailuresBeforeTheStatusSayWhatFailed) {
    RawHttpServer hangs_up([](const RawRequest&, tcp::socket&) {});
    // Holds the connection open without a byte of answer, so that only the client's time-out can
    // end this request.
    RawHttpServer silent([](const RawRequest&, tcp::socket& s) { wait_for_client_to_leave(s); });
    // Answers in plain text at once; a client that speaks TLS must refuse it.
    RawHttpServer plain([](const RawRequest&, tcp::socket& s) { write_raw(s, http_answer(200, "plain")); },
                        false);
    const std::string refused = "127.0.0.1:" + std::to_string(test::unused_loopback_port());
    const std::string plain_at = "127.0.0.1:" + std::to_string(plain.port());
    // Each part must occur somewhere in the error. Parts are used because system wording and some
    // codes vary: "(os error 12" is left unclosed so that it matches any code starting with 12,
    // while the refused connection must give exactly 12029.
    const struct {
        std::string url;
        std::vector<std::string> parts;
    } cases[] = {
        {"http://" + refused + "/",
         {"connect to " + refused + " failed: A connection with the server could not be established",
          "(os error 12029)"}},
        {"https://" + plain_at + "/", {"connect to " + plain_at + " failed: ", "(os error 12"}},
        {hangs_up.url("/"), {"waiting for the response from 127.0.0.1:", " failed: ", "(os error "}},
        {silent.url("/"), {"waiting for the response from 127.0.0.1:", " timed out after 300 ms"}},
        {"ftp://127.0.0.1/file", {"unsupported URL \"ftp://127.0.0.1/file\": only http and https"}},
        {"not a url", {"URL \"not a url\""}},
        {"http:///path", {"invalid URL \"http:///path\""}},
        {"http://127.0.0.1:99999/", {"invalid URL \"http://127.0.0.1:99999/\": The URL is invalid"}},
    };
    auto client = make_client(nullptr);
    for (const auto& c : cases) {
        // The silent server's row expects this same 300 ms in its text, so the two must change
        // together.
        auto response = send(*client, {"GET", c.url, {}, {}, 300ms});
        ASSERT_FALSE(response) << c.url;
        for (const auto& part : c.parts) EXPECT_THAT(response.error(), HasSubstr(part)) << c.url;
    }
}

// Once a status has arrived the request counts as answered: the result holds a value, and a later
// failure is reported in body_error beside the status.
TEST(WinHttpClientTest, BodyFailuresKeepTheStatus) {
    RawHttpServer server([](const RawRequest& r, tcp::socket& s) {
        if (r.request_line() == "GET /stalls HTTP/1.1") {
            // Promises 100 bytes, sends 4 and then keeps the connection open, so the read has to
            // time out.
            write_raw(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
            wait_for_client_to_leave(s);
        } else if (r.request_line() == "GET /huge HTTP/1.1") {
            // Declares 64 GiB but sends 4 bytes. The row expects an empty body, so the declared
            // length alone must cause the refusal, before "part" is stored.
            write_raw(s, "HTTP/1.1 200 OK\r\nContent-Length: 68719476736\r\n\r\npart");
        } else {
            // No length: the body ends when the connection does, past the limit.
            write_raw(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            const std::string block(1 << 20, 'b');
            // The <= sends one block more than the limit needs: with a limit of 4 MiB, five 1 MiB
            // blocks would go out. Stopping at exactly the limit would leave nothing to refuse.
            for (std::uint64_t sent = 0; sent <= MAX_IN_MEMORY_BODY; sent += block.size())
                write_raw(s, block);
        }
    });
    // Wine drops what arrived before a read timed out, so that row leaves the size open.
    const struct {
        const char* target;
        std::chrono::milliseconds timeout;
        std::string error;
        std::optional<std::size_t> body_size;
    } cases[] = {
        {"/stalls", 500ms, "reading the body from " + server.url("").substr(7) + " timed out after 500 ms",
         std::nullopt},
        {"/huge", 30s, "response body too large", 0},
        {"/endless", 30s, "response body too large", MAX_IN_MEMORY_BODY},
    };
    auto client = make_client(nullptr);
    for (const auto& c : cases) {
        auto response = send(*client, {"GET", server.url(c.target), {}, {}, c.timeout});
        ASSERT_TRUE(response) << c.target << ": " << response.error();
        EXPECT_EQ(response->status, 200u) << c.target;
        EXPECT_EQ(response->body_error, c.error) << c.target;
        if (c.body_size) {
            // For /endless the body holds exactly the limit, so what was read up to there is kept
            // and only the excess is dropped.
            EXPECT_EQ(response->body.size(), *c.body_size) << c.target;
        }
    }
}

TEST(WinHttpClientTest, ADownloadAnsweredWithAnotherStatusLeavesTheFileAlone) {
    RawHttpServer server(
        [](const RawRequest&, tcp::socket& s) { write_raw(s, http_answer(404, "not here")); });
    test::TempDir dir;
    // The target exists beforehand, so a client that opened or truncated it before looking at the
    // status would lose "old content".
    const auto kept = dir.file("asset.bin", "old content");
    auto client = make_client(nullptr);
    auto response = test::run_async(client->download({"GET", server.url("/asset"), {}, {}, {}}, kept));

    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 404u);
    EXPECT_FALSE(response->file);
    EXPECT_EQ(test::read_file(kept), "old content");
}

// A download ends at its deadline however the server trickles its answer,
// the headers or the body, and leaves no file behind. Every byte that arrives
// restarts WinHTTP's own time-outs under Wine, so only the client's deadline
// can end it.
TEST(WinHttpClientTest, ADownloadEndsAtItsDeadlineWhenTheAnswerTrickles) {
    // Shared with the server's handler, hence atomic, and declared before the server so that it is
    // destroyed after it.
    std::atomic<bool> answered{false};
    RawHttpServer server([&answered](const RawRequest& r, tcp::socket& s) {
        // The /headers answer stops inside a header value, so the client never has a complete head
        // to report. The /body answer completes its head and owes 1000 bytes.
        write_raw(s, r.request_line() == "GET /headers HTTP/1.1"
                         ? "HTTP/1.1 200 OK\r\nX-Trickle: "
                         : "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        test::trickle_raw(s, answered, 15s);  // long past the bound below
    });
    const std::string where = server.url("").substr(7);
    test::TempDir dir;
    auto client = make_client(nullptr);
    for (const char* target : {"/headers", "/body"}) {
        const auto file = dir.path() / "asset.bin";
        const auto started = std::chrono::steady_clock::now();
        auto response = test::run_async(client->download({"GET", server.url(target), {}, {}, 300ms}, file));
        // Far above the 300 ms deadline to allow for slow machines, yet below the 15 s of
        // trickling, so a client that waits for the server to finish still fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << target;
        if (std::string_view(target) == "/headers") {
            ASSERT_FALSE(response) << target;
            EXPECT_EQ(response.error(), "waiting for the response from " + where + " timed out after 300 ms");
        } else {
            ASSERT_TRUE(response) << target << ": " << response.error();
            EXPECT_EQ(response->status, 200u);
            EXPECT_EQ(response->body_error, "reading the body from " + where + " timed out after 300 ms");
            EXPECT_FALSE(response->file);
        }
        EXPECT_FALSE(std::filesystem::exists(file)) << target;
    }
    // Set only after both requests, since an earlier change would end the trickle that the second
    // one depends on.
    answered = true;
}

// WinHTTP blocks its thread, so a stalled request must not hold the caller's
// executor: on one Asio thread, quick requests started after a stalled one
// still finish first, and every caller resumes on its own strand.
TEST(WinHttpClientTest, BlockingCallsStayOffTheCallersThreads) {
    RawHttpServer server([](const RawRequest& r, tcp::socket& s) {
        if (r.request_line() == "GET /stall HTTP/1.1") return wait_for_client_to_leave(s);
        write_raw(s, http_answer(200, r.request_line()));
    });
    auto client = make_client(nullptr);
    asio::io_context io;
    auto strand = asio::make_strand(io);
    // Guards the results even if a caller resumes off the strand, so that such a fault shows in
    // the flag below and not as a data race.
    std::mutex mutex;
    std::vector<std::string> finished;
    bool always_on_strand = true;
    // The coroutines reach the captured variables through this lambda object, so it must stay
    // alive until io.run() returns. The target and time-out are parameters and are copied into
    // each coroutine.
    auto call = [&](std::string target, std::chrono::milliseconds timeout) -> asio::awaitable<void> {
        // Built apart from the co_await: GCC 12 destroys a braced temporary
        // argument inside a co_await expression twice.
        HttpRequest request{"GET", server.url(target), {}, {}, timeout};
        auto response = co_await client->request(std::move(request));
        std::lock_guard lock(mutex);
        always_on_strand = always_on_strand && strand.running_in_this_thread();
        finished.push_back(response ? response->body : target + ": " + response.error());
    };
    std::vector<std::future<void>> calls;
    // Spawned first, so it is already waiting when the quick requests start. Nothing runs until
    // io.run() below.
    calls.push_back(asio::co_spawn(strand, call("/stall", 1500ms), asio::use_future));
    std::vector<std::string> quick;
    for (int i = 0; i < 8; ++i) {
        quick.push_back("GET /quick" + std::to_string(i) + " HTTP/1.1");
        calls.push_back(asio::co_spawn(strand, call("/quick" + std::to_string(i), 30s), asio::use_future));
    }
    io.run();
    // Every future is ready by now, and get() rethrows what a coroutine threw. Called before
    // io.run(), it would wait forever, as this thread is the one that drives them.
    for (auto& c : calls) c.get();

    ASSERT_EQ(finished.size(), 9u);
    EXPECT_THAT(finished.back(), HasSubstr("/stall: waiting for the response"));
    finished.pop_back();
    // The quick requests may finish in any order. Sorting matches the order they were made in only
    // while their numbers have one digit; with "quick10", the expected list would need sorting
    // too.
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, quick);
    EXPECT_TRUE(always_on_strand);
}

}  // namespace
}  // namespace tarnevo::net

#endif  // _WIN32
