// The shared HTTP client against loopback servers that misbehave on cue. The
// same tests run against WinHTTP under Wine.

#include "net/http_client.hpp"
#include "base/version.hpp"
#include "host/crypto.hpp"
#include "state/app_state.hpp"
#include "support/async.hpp"
#include "support/files.hpp"
#include "support/host_test_env.hpp"
#include "support/raw_http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>

namespace tarnevo {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using test::http_answer;
using test::RawHttpServer;
using test::RawRequest;
using test::wait_for_client_to_leave;
using test::write_raw;

// Each call makes a new client, so the tests share none. The settings are static because the
// client is made from a pointer to them, which must stay valid for as long as it may be used. A
// failed creation is recorded as a test failure and gives null.
std::shared_ptr<net::HttpClient> client() {
    static const net::HttpClientSettings settings;
    auto made = net::make_http_client(&settings);
    EXPECT_TRUE(made.ok());
    return made.ok() ? *made : nullptr;
}

// On a strand, as every caller in the client is: the stream's deadline
// handler and the request's own steps must never run at once.
Result<net::HttpResponse> send(net::HttpRequest request) {
    // The temporary pointer from client() lives until the end of this full expression, so the
    // client outlasts the request being run.
    return test::run_on_strand(client()->request(std::move(request)));
}

// Takes the same strand route as send, but the body goes to the given path. The response then
// tells the outcomes apart: file is set for a whole body that was stored, body_error for a body
// that broke off, and write_error for a file that could not be written.
Result<net::DownloadResponse> download(net::HttpRequest request, const std::filesystem::path& file) {
    return test::run_on_strand(client()->download(std::move(request), file));
}

TEST(HttpClient, SendsTheRequestWithTheUserAgentAndReadsTheAnswer) {
    RawHttpServer server([](const RawRequest&, tcp::socket& s) {
        write_raw(s, http_answer(201, "made", "X-Reply: yes\r\n"));
    });
    // The members are method, URL, headers, body and time-out; the empty last one sets no time-out
    // for this request.
    net::HttpRequest request{"POST", server.url("/things?x=1"), {{"X-Custom", "abc"}}, "payload", {}};
    auto response = send(request);

    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 201u);
    EXPECT_EQ(response->body, "made");
    EXPECT_FALSE(response->body_error);
    // The server sent X-Reply, so this lookup also shows that header names match whatever their
    // case.
    EXPECT_EQ(response->header("x-reply"), "yes");
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].request_line(), "POST /things?x=1 HTTP/1.1");
    // The request names no user agent, so the client must have added this one itself.
    EXPECT_EQ(received[0].header("user-agent"), "TarnevoCafeClient/" + std::string(CLIENT_VERSION));
    EXPECT_EQ(received[0].header("x-custom"), "abc");
    EXPECT_EQ(received[0].body, "payload");
}

// A 303 turns the POST into a GET and drops its body, while 307 and 308 repeat the method and the
// body unchanged. The server records both hops, so the second request shows what the client really
// sent on.
TEST(HttpClient, FollowsRedirectsAsBrowsersDo) {
    struct Case {
        unsigned status;
        std::string method;
        std::string final_method;
        std::string final_body;
    };
    for (const Case& c : {Case{302, "GET", "GET", ""}, Case{303, "POST", "GET", ""},
                          Case{307, "POST", "POST", "data"}, Case{308, "PUT", "PUT", "data"}}) {
        RawHttpServer server([&](const RawRequest& r, tcp::socket& s) {
            // The spaces tie the match to the target of the request line; the request for /final
            // takes the other branch.
            if (r.request_line().find(" /start ") != std::string::npos) {
                // The Location is only a path, so the client must resolve it against the URL it
                // has just asked.
                write_raw(s, http_answer(c.status, "", "Location: /final\r\n"));
            } else {
                write_raw(s, http_answer(200, "arrived"));
            }
        });
        const std::string body = c.method == "GET" ? "" : "data";
        auto response = send({c.method, server.url("/start"), {}, body, {}});

        ASSERT_TRUE(response.ok()) << c.status << ": " << response.error();
        EXPECT_EQ(response->status, 200u) << c.status;
        EXPECT_EQ(response->body, "arrived") << c.status;
        const auto received = server.received();
        ASSERT_EQ(received.size(), 2u) << c.status;
        EXPECT_EQ(received[1].request_line(), c.final_method + " /final HTTP/1.1") << c.status;
        EXPECT_EQ(received[1].body, c.final_body) << c.status;
    }
}

TEST(HttpClient, GivesUpOnEndlessRedirects) {
    RawHttpServer server([](const RawRequest&, tcp::socket& s) {
        write_raw(s, http_answer(302, "", "Location: /again\r\n"));
    });
    auto response = send({"GET", server.url("/again"), {}, "", {}});

    ASSERT_FALSE(response.ok());
    EXPECT_FALSE(response.error().empty());
    // An upper bound that counts the first request too, rather than an exact number, leaves room
    // for clients with different redirect limits.
    EXPECT_LE(server.received().size(), 12u);
}

TEST(HttpClient, FailsWhenNothingListens) {
    // No server is started on this port, so the connection itself fails and there is no status to
    // report.
    const std::uint16_t port = test::unused_loopback_port();
    auto response = send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, "", {}});

    ASSERT_FALSE(response.ok());
    EXPECT_FALSE(response.error().empty());
}

TEST(HttpClient, RefusesWhatIsNotAnHttpUrl) {
    // One URL has a scheme other than HTTP, one has no scheme and one is empty; each must come
    // back as a failed result.
    for (const char* url : {"ftp://example.com/x", "not a url", ""}) {
        auto response = send({"GET", url, {}, "", {}});
        EXPECT_FALSE(response.ok()) << url;
    }
}

// A line break in a header would let its value add headers of its own, a
// NUL would cut WinHTTP's header block short, and HTTP allows no other
// control character but the tab: both clients refuse such a request before
// anything is sent, in the same words.
TEST(HttpClient, RefusesAHeaderWithAControlCharacter) {
    RawHttpServer server([](const RawRequest&, tcp::socket& s) { write_raw(s, http_answer(200, "sent")); });
    struct Case {
        std::string name;
        std::string value;
    };
    // Names are checked as well as values, and a name may not be empty or hold a colon either. The
    // two strings with a NUL are given their lengths, 10 and 6, because the literal would
    // otherwise end at the NUL.
    const Case cases[] = {
        {"Authorization", "Bearer tarnevo_sk_lan\r\nX-Injected: 1"},
        {"Authorization", "Bearer a\nX-Injected: 1"},
        {"Authorization", "Bearer a\rX-Injected: 1"},
        {"Authorization", std::string("Bearer a\0b", 10)},
        {"Authorization", "Bearer a\x0b"},
        {"Authorization", "Bearer a\x0c"},
        {"Authorization", "Bearer \x1f"},
        {"Authorization", "Bearer a\x7f"},
        {"X-Bell\x07", "1"},
        {"X-Injected\r\nX-Other", "1"},
        {std::string("X-Nul\0", 6), "1"},
        {"X-Colon: 1", "1"},
        {"", "1"},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.value);
        // The valid header comes first, so a check that looked only at the first entry would let
        // the bad one through.
        const net::HttpHeaders headers = {{"X-Fine", "yes"}, {c.name, c.value}};
        auto response = send({"GET", server.url("/"), headers, "", {}});
        ASSERT_FALSE(response.ok());
        // The message quotes the name but not the value, so a token in an Authorization header
        // does not end up in it.
        EXPECT_EQ(response.error(), "invalid request header \"" + c.name + "\"");
        auto downloaded = download({"GET", server.url("/"), headers, "", {}}, dir.path() / "body");
        ASSERT_FALSE(downloaded.ok());
        EXPECT_EQ(downloaded.error(), "invalid request header \"" + c.name + "\"");
    }
    // This must come before the tabbed request, which does reach the server. Until then 13 cases
    // have each tried a request and a download.
    EXPECT_TRUE(server.received().empty());
    // The tab is the one control character a value may hold.
    auto tabbed = send({"GET", server.url("/"), {{"X-Tab", "a\tb"}}, "", {}});
    ASSERT_TRUE(tabbed.ok()) << tabbed.error();
    EXPECT_EQ(tabbed->status, 200u);
}

// The deadline covers the whole request: a stall before the status fails the
// request, a stall inside the body fails the body.
TEST(HttpClient, PerRequestTimeOutEndsAStalledRequest) {
    RawHttpServer before_status([](const RawRequest&, tcp::socket& s) { wait_for_client_to_leave(s); });
    auto stalled = send({"GET", before_status.url("/"), {}, "", 500ms});
    EXPECT_FALSE(stalled.ok());

    // The status and 10 of the 100 announced bytes arrive before the stall, so the response itself
    // is ok and the time-out shows up in body_error.
    RawHttpServer inside_body([](const RawRequest&, tcp::socket& s) {
        write_raw(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst half");
        wait_for_client_to_leave(s);
    });
    auto partial = send({"GET", inside_body.url("/"), {}, "", 500ms});
    ASSERT_TRUE(partial.ok()) << partial.error();
    EXPECT_EQ(partial->status, 200u);
    EXPECT_TRUE(partial->body_error);

    // Bytes that keep coming, only too slowly, do not stretch the deadline:
    // the body would take 20 s.
    std::atomic<bool> answered{false};
    // The flag is declared before the server, so the server, whose handler refers to it, is
    // destroyed first.
    RawHttpServer trickle([&answered](const RawRequest&, tcp::socket& s) {
        write_raw(s, "HTTP/1.1 200 OK\r\nContent-Length: 400\r\nConnection: close\r\n\r\n");
        test::trickle_raw(s, answered, 20s);
    });
    auto slow = send({"GET", trickle.url("/"), {}, "", 500ms});
    // Set before the first ASSERT, which would leave the test early with the flag still false.
    answered = true;
    ASSERT_TRUE(slow.ok()) << slow.error();
    EXPECT_TRUE(slow->body_error);
    EXPECT_LT(slow->body.size(), 400u);
}

TEST(HttpClient, ABodyCutShortIsABodyFailure) {
    // The handler returns after 9 of the 100 announced bytes, so the connection ends before the
    // body is complete.
    RawHttpServer server([](const RawRequest&, tcp::socket& s) {
        write_raw(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    });
    auto response = send({"GET", server.url("/"), {}, "", {}});

    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_TRUE(response->body_error);
}

// Makes a repeatable body in which misplaced data shows. The product alone would repeat every 256
// bytes; the shifted index changes it every 512, so byte 0 is 0 but byte 512 is 1. Every byte
// value occurs, NUL and line breaks included, so a file written in text mode would differ too.
std::string patterned(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return out;
}

TEST(HttpClientDownload, WritesAndHashesABodyLargerThanOneChunk) {
    // The size is 3145745 bytes, an odd number, so no even chunk size divides it and the last
    // piece is a partial one.
    const std::string body = patterned(3 * 1024 * 1024 + 17);
    RawHttpServer server([&](const RawRequest&, tcp::socket& s) { write_raw(s, http_answer(200, body)); });
    test::TempDir dir;
    const auto target = dir.path() / "part-abc123";
    auto response = download({"GET", server.url("/asset"), {}, "", {}}, target);

    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 200u);
    ASSERT_TRUE(response->file);
    EXPECT_EQ(response->file->path, target);
    EXPECT_EQ(response->file->size, body.size());
    EXPECT_EQ(response->file->sha256, host::sha256_hex(body));
    // The hash above comes from the download itself, so reading the file back is what proves that
    // the same bytes reached the disk.
    EXPECT_EQ(test::read_file(target), body);
}

// However the server frames the body (a length, chunks, or the end of the
// connection), the file holds exactly its bytes.
TEST(HttpClientDownload, TakesEveryFramingOfABody) {
    const std::string body = patterned(3 * 1024 * 1024 + 17);
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // This gives 31 chunks of 100000 bytes and a last one of 45745, where substr stops at the end
    // of the body.
    for (std::size_t at = 0; at < body.size(); at += 100'000) {
        const std::string chunk = body.substr(at, 100'000);
        char size[32];
        // Chunk sizes are written in hexadecimal: 100000 becomes 186a0.
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        chunked += size + chunk + "\r\n";
    }
    // A chunk of size zero ends the body; without it the answer would count as cut short.
    chunked += "0\r\n\r\n";
    struct Case {
        std::string name;
        std::string answer;
    };
    // The last case announces no length, so the closed connection is the proper end of the body
    // and must not be reported as a body error.
    for (const Case& c : {Case{"length", http_answer(200, body)}, Case{"chunked", chunked},
                          Case{"to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body}}) {
        RawHttpServer server([&](const RawRequest&, tcp::socket& s) { write_raw(s, c.answer); });
        test::TempDir dir;
        const auto target = dir.path() / "part-abc123";
        auto response = download({"GET", server.url("/asset"), {}, "", {}}, target);

        ASSERT_TRUE(response.ok()) << c.name << ": " << response.error();
        ASSERT_TRUE(response->file) << c.name;
        EXPECT_FALSE(response->body_error) << c.name;
        EXPECT_EQ(response->file->size, body.size()) << c.name;
        EXPECT_EQ(response->file->sha256, host::sha256_hex(body)) << c.name;
        EXPECT_EQ(test::read_file(target), body) << c.name;
    }
}

TEST(HttpClientDownload, AnEmptyBodyIsAnEmptyFile) {
    RawHttpServer server([](const RawRequest&, tcp::socket& s) { write_raw(s, http_answer(200, "")); });
    test::TempDir dir;
    const auto target = dir.path() / "part-000000";
    auto response = download({"GET", server.url("/"), {}, "", {}}, target);

    ASSERT_TRUE(response.ok()) << response.error();
    ASSERT_TRUE(response->file);
    EXPECT_EQ(response->file->sha256, host::sha256_hex(""));
    // The file must exist even though no piece of a body ever arrives to be written.
    EXPECT_TRUE(std::filesystem::is_regular_file(target));
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST(HttpClientDownload, LeavesNoFileWhenThereIsNoWholeBody) {
    struct Case {
        std::string name;
        std::string answer;
        unsigned status;
        bool body_error;
    };
    // Cut short after some pieces, while they are still being written.
    const std::string long_cut =
        "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n" + patterned(3 * 1024 * 1024);
    // The 404 has a whole body, but it is not the asset, so there is neither a file nor a body
    // error. The long case promises 8 MiB and sends 3, so part of the body may already be on disk
    // when the connection ends.
    for (const Case& c :
         {Case{"not found", http_answer(404, "missing"), 404, false},
          Case{"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", 200, true},
          Case{"cut short after megabytes", long_cut, 200, true}}) {
        RawHttpServer server([&](const RawRequest&, tcp::socket& s) { write_raw(s, c.answer); });
        test::TempDir dir;
        const auto target = dir.path() / "part-abc123";
        auto response = download({"GET", server.url("/"), {}, "", {}}, target);

        ASSERT_TRUE(response.ok()) << c.name << ": " << response.error();
        // The status is reported even when the body fails, because it arrived first.
        EXPECT_EQ(response->status, c.status) << c.name;
        EXPECT_FALSE(response->file) << c.name;
        EXPECT_EQ(response->body_error.has_value(), c.body_error) << c.name;
        // A leftover here would be a partial download under the target's name, so whatever was
        // written must be removed again.
        EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
    }
}

TEST(HttpClientDownload, AFileThatCannotBeMadeIsAWriteFailure) {
    RawHttpServer server(
        [](const RawRequest&, tcp::socket& s) { write_raw(s, http_answer(200, "content")); });
    test::TempDir dir;
    // The parent folder does not exist and the client is not expected to create it, so opening the
    // file fails although the server answers properly.
    auto response =
        download({"GET", server.url("/"), {}, "", {}}, dir.path() / "no-such-folder" / "part-abc123");

    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_FALSE(response->file);
    // The fault is on the local side, so it is kept apart from body_error, and the request still
    // counts as answered.
    EXPECT_TRUE(response->write_error);
    EXPECT_FALSE(response->body_error);
}

}  // namespace
}  // namespace tarnevo
