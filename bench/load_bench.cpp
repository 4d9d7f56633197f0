// Load on the client's two servers. bench/run-api-load and bench/run-lan-load
// start the real client and run this against it.
//
//     tarnevo_bench_load make-cache FOLDER COUNT
//         COUNT small assets of distinct content, each FOLDER/<sha256>.bin
//     tarnevo_bench_load api --port N --token T --mix state|refused
//                            [--seconds N] [--connections N] [--threads N]
//         keep-alive connections to the local API on 127.0.0.1, each sending
//         request after request until the time is up: GET /local/state with
//         the token, or a rotation of requests the API must refuse
//     tarnevo_bench_load lan --server ADDR:PORT --digest D --size BYTES --cafe ID --token T
//                            --first-source ADDR --sources N
//                            [--downloads N] [--refused N] [--refused-at-once N] [--threads N]
//         downloads of one asset, all at once, each from the next of N
//         consecutive source addresses (a café of N desks), hashed as they
//         arrive; meanwhile requests the asset server must refuse; then one
//         more request that must be answered
//
// Every mode prints its figures and exits 1 when an answer was not the one
// expected (a failed connection, a wrong status or body, a download that
// differs), 2 on a bad command line.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "cas/beacon.hpp"
#include "cas/fetch.hpp"
#include "host/command_line.hpp"
#include "host/crypto.hpp"
#include "host/file_io.hpp"
#include "host/paths.hpp"
#include "host/socket_private.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
namespace host = tarnevo::host;
using asio::ip::tcp;

// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing it. The coroutines below unpack that tuple, record the error in the ErrorLog and go on
// or return, so one failed connection does not unwind the whole loop.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Longer than any one answer takes under load; a stuck server shows as errors.
constexpr auto STEP_LIMIT = 30s;
// The local API refuses a body longer than this.
constexpr std::size_t LOCAL_BODY_LIMIT = 2 * 1024 * 1024;
// The asset server refuses a header longer than this.
constexpr std::size_t HEADER_LIMIT = 64 * 1024;
// Serves both as the room reserved in the read buffers and as the size of the block a download's
// body is copied into before hashing.
constexpr std::size_t DOWNLOAD_PIECE = 256 * 1024;
// Error texts printed in full; the rest are only counted.
constexpr std::size_t ERRORS_SHOWN = 5;

// Takes plain decimal digits and nothing else: an empty text, a sign, a trailing character as in
// "30s", a number too large for 64 bits and zero all give none. Callers can therefore divide by
// the result or take a remainder with it. The text need only live for the call, so a temporary
// string may be passed.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

// Latencies are kept as whole microseconds and turned into fractions only for printing: 1500
// becomes 1.5.
double milliseconds(std::uint64_t micros) {
    return static_cast<double>(micros) / 1000.0;
}

// The value at quantile q of sorted samples (nearest rank).
std::uint64_t quantile(const std::vector<std::uint64_t>& sorted, double q) {
    // An empty set gives 0, which also keeps the size() - 1 below from wrapping round.
    if (sorted.empty()) return 0;
    // The quantile is spread over the indexes 0 to size - 1, and adding 0.5 before the cast rounds
    // to the nearest. With 101 samples and q = 0.99 that is 99.0 + 0.5, cut to index 99; with 2
    // samples it is 0.99 + 0.5, cut to index 1, the larger one.
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(rank, sorted.size() - 1)];
}

// Errors from every connection, counted by kind, the first few kept in full.
class ErrorLog {
public:
    // Called from coroutines running on several threads, hence the lock. The count goes up for
    // each error, shown or not, because the exit code and the summary rest on it.
    void add(const std::string& what) {
        std::lock_guard lock(mutex_);
        if (shown_.size() < ERRORS_SHOWN) shown_.push_back(what);
        ++count_;
    }
    std::uint64_t count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    void print(const char* mode) const {
        std::lock_guard lock(mutex_);
        for (const auto& what : shown_) std::fprintf(stderr, "%s: %s\n", mode, what.c_str());
        // With 8 errors logged, 5 are printed and the line says "and 3 more"; with 5 or fewer the
        // line is left out.
        if (count_ > shown_.size())
            std::fprintf(stderr, "%s: and %llu more\n", mode,
                         static_cast<unsigned long long>(count_ - shown_.size()));
    }

private:
    // Mutable so that the const readers count() and print() can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> shown_;
    std::uint64_t count_ = 0;
};

// Runs `io` on `threads` threads until it has no more work.
void run_on_threads(asio::io_context& io, std::uint64_t threads) {
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread is the last member of the pool: threads = 3 starts
    // two more, threads = 1 none. The work has to be spawned on `io` before this is called, since
    // run() returns at once when there is nothing to do.
    for (std::uint64_t i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    // After the joins, what the coroutines wrote can be read without a lock. Both load modes rely
    // on that when they add up their tallies.
    for (auto& t : pool) t.join();
}

std::string status_text(unsigned status) {
    return std::to_string(status);
}

// ---- make-cache ------------------------------------------------------------

int make_cache(const fs::path& folder, std::uint64_t count) {
    // The error_code form reports a failure instead of throwing; a folder that already exists is
    // no error, so a run can add to an earlier one.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "make-cache: %s: %s\n", folder.string().c_str(), ec.message().c_str());
        return 1;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        // A few KiB each, as small scene parts are; the content only has to differ.
        std::string content(2048 + (i % 7) * 512, '\0');
        // The sizes run from 2048 to 5120 bytes in steps of 512. The pattern alone repeats: i and
        // i + 1757 (7 * 251) give the same length and the same bytes.
        for (std::size_t j = 0; j < content.size(); ++j)
            content[j] = static_cast<char>((i * 131 + j * 7) % 251);
        // Appending the index is what makes the contents distinct, and with them the hashes and
        // file names, even where the pattern above repeats. Without it, later files would land on
        // the names of earlier ones and the folder would hold fewer than COUNT.
        content += std::to_string(i);
        const fs::path path = folder / (host::sha256_hex(content) + ".bin");
        auto out = host::WriteFile::create(path);
        // The result of close() counts as well, since an error in writing may show only there. The
        // first failure ends the run and leaves the files made so far in place.
        if (!out || !out->write(content.data(), content.size()) || !out->close()) {
            std::fprintf(stderr, "make-cache: cannot write %s\n", path.string().c_str());
            return 1;
        }
    }
    return 0;
}

// ---- api -------------------------------------------------------------------

using LocalResponse = http::response<http::string_body>;

// One kind of request in a mix, with the answer it must get.
struct Shot {
    // Used in error texts and in the summary line, so it should tell the kinds of a mix apart.
    std::string name;
    // Built once and sent again and again by all connections, possibly at the same time, so it
    // must not change after the mix is made.
    http::request<http::string_body> request;
    // Compared first; `check` runs only when the status matches, and a null `check` means the
    // status alone decides.
    unsigned status = 200;
    // Empty when the answer is the one expected; otherwise what is wrong with it.
    std::function<std::string(const LocalResponse&)> check;
};

// The 11 is Beast's way to write HTTP/1.1, under which a connection stays open unless one side
// says otherwise. The load loop depends on that to send many requests over one connection.
http::request<http::string_body> local_request(http::verb method, const std::string& target,
                                               unsigned short port) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    return request;
}

// Returns the complaint in the form Shot::check wants, empty for a match. The body quoted is cut
// to 80 characters so that a wrong answer carrying a large document does not flood the log.
std::string expect_body(const LocalResponse& r, std::string_view body) {
    if (r.body() == body) return {};
    return "body \"" + r.body().substr(0, 80) + "\", not \"" + std::string(body) + "\"";
}

// For answers whose tail may vary, such as a parser's own message after a fixed introduction.
std::string expect_body_prefix(const LocalResponse& r, std::string_view prefix) {
    if (std::string_view(r.body()).starts_with(prefix)) return {};
    return "body \"" + r.body().substr(0, 80) + "\" does not start with \"" + std::string(prefix) + "\"";
}

// A mix of one kind, so that the figures describe the state request alone.
std::vector<Shot> state_mix(unsigned short port, const std::string& token) {
    Shot state{"state", local_request(http::verb::get, "/local/state", port), 200, nullptr};
    state.request.set("x-tarnevo-local-token", token);
    state.check = [](const LocalResponse& r) -> std::string {
        // The content type must match exactly; a value with a charset parameter would count as
        // wrong, and a missing header reads as empty and fails too.
        if (r[http::field::content_type] != "application/json") return "not JSON";
        const std::string& body = r.body();
        // Looks only at the size and the outer braces, which costs next to nothing per answer.
        // Parsing each document here would take processor time from the load being measured.
        if (body.size() < 2 || body.front() != '{' || body.back() != '}') return "a body that is no object";
        return {};
    };
    return {std::move(state)};
}

// What a page of another site, a stale dashboard or a broken caller can send;
// every one must be refused without changing anything.
std::vector<Shot> refused_mix(unsigned short port, const std::string& token) {
    // Static so that the checks below can use it without capturing it; they are stored in the
    // shots and run long after this function has returned.
    static const std::string INVALID_TOKEN = R"({"error":"invalid local UI token"})";
    std::vector<Shot> shots;

    Shot wrong_token{"wrong token", local_request(http::verb::get, "/local/state", port), 403, nullptr};
    // The same length as the real token, one character off.
    std::string near = token;
    // A token ending in "a" gets "b", any other ending gets "a", so the result always differs from
    // the real one. The token must not be empty, which api_command makes sure of.
    near.back() = near.back() == 'a' ? 'b' : 'a';
    wrong_token.request.set("x-tarnevo-local-token", near);
    wrong_token.check = [](const LocalResponse& r) { return expect_body(r, INVALID_TOKEN); };
    shots.push_back(std::move(wrong_token));

    // A page of another site knows no token, and must not be let to read the refusal either.
    Shot wrong_origin{"wrong origin", local_request(http::verb::get, "/local/state", port), 403, nullptr};
    // No token is set on this request, so the expected refusal is the same text as for a wrong
    // token, and the check adds that no header lets the foreign page read it.
    wrong_origin.request.set(http::field::origin, "https://pages.example");
    wrong_origin.check = [](const LocalResponse& r) -> std::string {
        if (r.find("access-control-allow-origin") != r.end()) return "the foreign origin was allowed";
        return expect_body(r, INVALID_TOKEN);
    };
    shots.push_back(std::move(wrong_origin));

    Shot bad_json{"bad JSON", local_request(http::verb::post, "/local/settings", port), 400, nullptr};
    bad_json.request.set("x-tarnevo-local-token", token);
    bad_json.request.set(http::field::content_type, "application/json");
    // Cut off after the colon, so it cannot be parsed. The token and the content type are right,
    // which leaves the body as the only reason to refuse.
    bad_json.request.body() = R"({"dedicated_mode":)";
    // Sets Content-Length from the body, so it must come after the body is assigned.
    bad_json.request.prepare_payload();
    bad_json.check = [](const LocalResponse& r) {
        return expect_body_prefix(r, "Failed to parse the request body as JSON: ");
    };
    shots.push_back(std::move(bad_json));

    // A valid record one byte over the limit: refused for its size alone.
    Shot too_large{"over-size body", local_request(http::verb::post, "/local/settings", port), 413, nullptr};
    too_large.request.set("x-tarnevo-local-token", token);
    too_large.request.set(http::field::content_type, "application/json");
    std::string body = R"({"desk_id":")";
    // The opening text is 12 characters and the closing quote and brace are 2, so 2097152 + 1 - 12
    // - 2 = 2097139 letters are added and the body ends up at 2097153 bytes, one over the limit. A
    // change to the opening text is allowed for by body.size(); a change to the ending needs the 2
    // changed with it.
    body.append(LOCAL_BODY_LIMIT + 1 - body.size() - 2, 'x');
    body += "\"}";
    too_large.request.body() = std::move(body);
    too_large.request.prepare_payload();
    too_large.check = [](const LocalResponse& r) -> std::string {
        // The server is expected to end the connection here. drive_local then opens a new one for
        // its next request, so in the refused mix the count of connections opened grows with the
        // number of these answers.
        if (r.keep_alive()) return "the connection was kept after a refused body";
        return expect_body(r, "Failed to buffer the request body: length limit exceeded");
    };
    shots.push_back(std::move(too_large));

    Shot unknown{"unknown route", local_request(http::verb::get, "/no/such/route", port), 404, nullptr};
    unknown.request.set("x-tarnevo-local-token", token);
    unknown.check = [](const LocalResponse& r) { return expect_body(r, ""); };
    shots.push_back(std::move(unknown));

    // Differs from the shot before it in the expected status: below /local/ an unknown path must
    // answer 405, elsewhere 404, both with an empty body.
    Shot unknown_local{"unknown route below /local/",
                       local_request(http::verb::get, "/local/no-such-route", port), 405, nullptr};
    unknown_local.request.set("x-tarnevo-local-token", token);
    unknown_local.check = [](const LocalResponse& r) { return expect_body(r, ""); };
    shots.push_back(std::move(unknown_local));
    return shots;
}

// Belongs to one connection's coroutine while the load runs, so it needs no lock; api_load merges
// the tallies once the threads have been joined.
struct ConnectionTally {
    // One entry for each answer read in full, including answers that turned out wrong.
    std::vector<std::uint64_t> micros;
    // Answers that passed, by index into the mix.
    std::vector<std::uint64_t> per_shot;
    std::uint64_t connections = 0;
};

// One connection's loop: connect, then request after request (each kind in
// turn, starting at `first`) until `end`; connects again whenever the server
// ends the connection after an answer.
asio::awaitable<void> drive_local(const std::vector<Shot>& shots, std::size_t first, tcp::endpoint server,
                                  Clock::time_point end, ConnectionTally& tally, ErrorLog& errors) {
    auto ex = co_await asio::this_coro::executor;
    tally.per_shot.assign(shots.size(), 0);
    // Empty means that the next round must connect first. Each error path and each answer that
    // ends the connection resets it, so a broken stream is not used again.
    std::optional<beast::tcp_stream> stream;
    // Each read takes at most the buffer's free room: room for a whole state
    // document keeps the reads few, as a browser's are.
    beast::flat_buffer buffer;
    // Made once for the whole loop; clear() on a new connection drops leftover bytes but keeps the
    // room.
    buffer.reserve(DOWNLOAD_PIECE);
    // The time is checked only between requests, so a request under way at `end` is still finished
    // and the run can last a little longer than asked. `continue` also moves `next` on, so a
    // failed request is not repeated; its turn passes to the next kind.
    for (std::size_t next = first; Clock::now() < end; ++next) {
        if (!stream) {
            stream.emplace(ex);
            // Bytes left from the old connection would otherwise be read as the start of the first
            // answer on the new one.
            buffer.clear();
            stream->expires_after(STEP_LIMIT);
            auto [ec] = co_await stream->async_connect(server, nothrow);
            if (ec) {
                errors.add("connect: " + ec.message());
                stream.reset();
                // Waits before trying again, because a refused connection fails at once and the
                // loop would otherwise spin and fill the error count.
                asio::steady_timer pause(ex, 100ms);
                co_await pause.async_wait(nothrow);
                continue;
            }
            ++tally.connections;
        }
        const std::size_t index = next % shots.size();
        const Shot& shot = shots[index];
        // Taken after connecting, so the latency covers sending and reading the answer but not the
        // handshake.
        const auto start = Clock::now();
        // One limit for the request and its answer together. It has to be set anew each round, or
        // the deadline of an earlier step would still apply and cut off a healthy connection.
        stream->expires_after(STEP_LIMIT);
        auto [write_ec, written] = co_await http::async_write(*stream, shot.request, nothrow);
        if (write_ec) {
            errors.add(shot.name + ": sending: " + write_ec.message());
            stream.reset();
            continue;
        }
        http::response_parser<http::string_body> parser;
        // Raised above Beast's default limit for responses, so that a large state document is not
        // reported as a read error.
        parser.body_limit(64 * 1024 * 1024);
        auto [read_ec, read] = co_await http::async_read(*stream, buffer, parser, nothrow);
        if (read_ec) {
            errors.add(shot.name + ": reading the answer: " + read_ec.message());
            stream.reset();
            continue;
        }
        // Recorded before the answer is judged, so the requests per second and the quantiles
        // include wrong answers, while failed sends and reads are left out.
        tally.micros.push_back(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
        const LocalResponse response = parser.release();
        std::string wrong;
        if (response.result_int() != shot.status) {
            wrong = "status " + status_text(response.result_int()) + ", not " + status_text(shot.status);
        } else if (shot.check) {
            wrong = shot.check(response);
        }
        if (!wrong.empty()) {
            errors.add(shot.name + ": " + wrong);
        } else {
            ++tally.per_shot[index];
        }
        // Follows the answer's own word on whether the connection goes on; writing to a stream the
        // server is closing would be logged as an error.
        if (!response.keep_alive()) stream.reset();
    }
    // Ends a connection still open when the time is up. The run's figures are complete by then, so
    // a failure here does not matter.
    if (stream) {
        boost::system::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
}

// Spawns one coroutine per connection, runs them to the end, then merges their tallies. A `mix`
// other than "state" is taken as the refused one; api_command has already checked the word.
int api_load(unsigned short port, const std::string& token, const std::string& mix, std::uint64_t seconds,
             std::uint64_t connections, std::uint64_t threads) {
    const std::vector<Shot> shots = mix == "state" ? state_mix(port, token) : refused_mix(port, token);
    const tcp::endpoint server(asio::ip::address_v4::loopback(), port);
    asio::io_context io;
    ErrorLog errors;
    // Sized before spawning and not resized after, because each coroutine holds a reference to its
    // element.
    std::vector<ConnectionTally> tallies(connections);
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    for (std::uint64_t i = 0; i < connections; ++i) {
        // The strand keeps one connection's steps, its timer included, from running on two threads
        // at once, while different connections still run side by side. Passing `i` as the first
        // shot spreads the kinds: with 6 kinds, connection 0 starts at kind 0, connection 7 at
        // kind 1.
        asio::co_spawn(asio::make_strand(io), drive_local(shots, i, server, end, tallies[i], errors),
                       [&errors](std::exception_ptr e) {
                           // Without this handler an exception such as a failed allocation would
                           // vanish and the run could pass with one connection less.
                           if (e) errors.add("a connection's loop threw");
                       });
    }
    run_on_threads(io, threads);
    // Measured rather than taken from `seconds`, since the last requests may finish after the time
    // is up; the rate printed divides by this.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<std::uint64_t> micros;
    std::vector<std::uint64_t> per_shot(shots.size(), 0);
    std::uint64_t opened = 0;
    for (const auto& t : tallies) {
        micros.insert(micros.end(), t.micros.begin(), t.micros.end());
        for (std::size_t i = 0; i < t.per_shot.size(); ++i) per_shot[i] += t.per_shot[i];
        opened += t.connections;
    }
    // quantile() needs sorted input, and max is read from the back.
    std::sort(micros.begin(), micros.end());
    std::uint64_t answered_as_expected = 0;
    for (auto n : per_shot) answered_as_expected += n;
    std::printf(
        "%s mix, %llu connections, %.1f s: %llu answers, %.0f requests/s, latency p50 %.2f ms, "
        "p99 %.2f ms, max %.2f ms; errors %llu; connections opened %llu\n",
        mix.c_str(), static_cast<unsigned long long>(connections), wall,
        static_cast<unsigned long long>(micros.size()), static_cast<double>(micros.size()) / wall,
        milliseconds(quantile(micros, 0.50)), milliseconds(quantile(micros, 0.99)),
        milliseconds(micros.empty() ? 0 : micros.back()), static_cast<unsigned long long>(errors.count()),
        static_cast<unsigned long long>(opened));
    if (mix != "state") {
        std::printf("refused as expected:");
        for (std::size_t i = 0; i < shots.size(); ++i) {
            std::printf("%s %s %u %llu", i ? "," : "", shots[i].name.c_str(), shots[i].status,
                        static_cast<unsigned long long>(per_shot[i]));
        }
        std::printf("\n");
    }
    errors.print("api");
    // A run without errors fails as well if not one answer was as expected, so a run that measured
    // nothing does not pass.
    return errors.count() == 0 && answered_as_expected > 0 ? 0 : 1;
}

// ---- lan -------------------------------------------------------------------

struct LanOptions {
    // Filled by lan_command, which checks it, and then shared by reference and read-only by all
    // coroutines of the run; it must outlive them, as it does because lan_load returns only after
    // they have ended.
    tcp::endpoint server;
    // 64 characters long, checked by lan_command; it is both part of the route and the hash a
    // download must come out with.
    std::string digest;
    std::uint64_t size = 0;
    std::string cafe_id;
    std::string token;
    asio::ip::address_v4 first_source;
    // Must not be zero, as source_address takes a remainder with it.
    std::uint64_t sources = 0;
    std::uint64_t downloads = 100;
    std::uint64_t refused = 1000;
    std::uint64_t refused_at_once = 32;
    std::uint64_t threads = 3;
};

asio::ip::address_v4 source_address(const LanOptions& o, std::uint64_t i) {
    return asio::ip::address_v4(o.first_source.to_uint() + static_cast<std::uint32_t>(i % o.sources));
}

// A connection from the given source address, as a desk with that address makes it.
asio::awaitable<std::optional<beast::tcp_stream>> connect_from(asio::ip::address_v4 source,
                                                               tcp::endpoint server, ErrorLog& errors,
                                                               const std::string& what) {
    // Returns none after logging the reason under the caller's `what`, so callers just return on
    // none and must not log it a second time.
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    tcp::socket& socket = stream.socket();
    socket.open(tcp::v4(), ec);
    // The socket is opened by hand because it must be bound before connecting, and binding needs
    // an open socket. Port 0 lets the system choose a free port, so many connections can share one
    // source address.
    if (!ec) socket.bind(tcp::endpoint(source, 0), ec);
    if (ec) {
        errors.add(what + ": binding " + source.to_string() + ": " + ec.message());
        co_return std::nullopt;
    }
    stream.expires_after(STEP_LIMIT);
    auto [connect_ec] = co_await stream.async_connect(server, nothrow);
    if (connect_ec) {
        errors.add(what + ": connect from " + source.to_string() + ": " + connect_ec.message());
        co_return std::nullopt;
    }
    co_return std::optional<beast::tcp_stream>(std::move(stream));
}

http::request<http::string_body> asset_request(const LanOptions& o, http::verb method,
                                               const std::string& target) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, o.server.address().to_string());
    return request;
}

// The café and the digest are arguments, not taken from the options, so that lan_refusals can make
// proofs that are well formed but for the wrong café. The token goes in as its SHA-256 in hex, not
// as it is.
std::string proof_for(const LanOptions& o, const std::string& cafe_id, const std::string& digest) {
    return tarnevo::cas::cas_auth_digest(cafe_id, digest, host::sha256_hex(o.token));
}

struct DownloadTally {
    // Downloads with the right size and hash; lan_load needs this to equal the number asked for.
    std::atomic<std::uint64_t> identical{0};
    // Added to when a body was read to its end, even if its hash is wrong, so bytes of broken-off
    // downloads are missing from the rate.
    std::atomic<std::uint64_t> bytes{0};
    // Downloads whose answer had begun, and the most of them under way at once.
    std::atomic<std::uint64_t> under_way{0};
    // The record is kept by a compare-and-exchange loop in download(), as a plain maximum would
    // lose updates between threads.
    std::atomic<std::uint64_t> most_under_way{0};
    // Downloads whose body has begun or that ended before it did.
    std::atomic<std::uint64_t> settled{0};
    // Guards only `micros`; the other fields are atomics.
    std::mutex mutex;
    std::vector<std::uint64_t> micros;
};

// Counts a download as settled, once: when its body begins, or when it ends before that.
class Settle {
public:
    explicit Settle(std::atomic<std::uint64_t>& settled) : settled_(settled) {}
    // Covers each early co_return in download(), and an exception too. A failed download that went
    // uncounted would keep the refusal workers waiting until their time limit.
    ~Settle() { now(); }
    Settle(const Settle&) = delete;
    Settle& operator=(const Settle&) = delete;
    void now() {
        if (!done_) ++settled_;
        done_ = true;
    }

private:
    std::atomic<std::uint64_t>& settled_;
    bool done_ = false;
};

// Connects, asks for the asset with a valid proof, then reads the body piece by piece into the
// hasher, so memory use does not depend on the asset's size. Success needs the exact length and
// hash; each failure is logged once and ends this download alone.
asio::awaitable<void> download(const LanOptions& o, std::uint64_t i, DownloadTally& tally, ErrorLog& errors) {
    const std::string what = "download " + std::to_string(i);
    // Taken before connecting, so the time printed for a download includes the connection setup.
    const auto start = Clock::now();
    Settle settle(tally.settled);
    auto stream = co_await connect_from(source_address(o, i), o.server, errors, what);
    if (!stream) co_return;
    auto request = asset_request(o, http::verb::get, "/lan/asset/" + o.digest);
    request.set(tarnevo::cas::CAS_AUTH_HEADER, proof_for(o, o.cafe_id, o.digest));
    stream->expires_after(STEP_LIMIT);
    if (auto [ec, n] = co_await http::async_write(*stream, request, nothrow); ec) {
        errors.add(what + ": sending: " + ec.message());
        co_return;
    }
    // The reads go through this buffer, each at most as large as its free
    // room: left at the header's size, a body would arrive a few KiB a read.
    beast::flat_buffer buffer;
    buffer.reserve(DOWNLOAD_PIECE);
    http::response_parser<http::buffer_body> parser;
    // Lets a body one byte too long through to the length check below, while a much longer one
    // ends in an error instead of being read whole. The limit must be set before the header is
    // read, where a declared length is checked.
    parser.body_limit(o.size + 1);
    if (auto [ec, n] = co_await http::async_read_header(*stream, buffer, parser, nothrow); ec) {
        errors.add(what + ": reading the header: " + ec.message());
        co_return;
    }
    if (parser.get().result_int() != 200) {
        errors.add(what + ": status " + status_text(parser.get().result_int()));
        co_return;
    }
    // Must go up before settle.now(). A refusal worker that sees all downloads settled then also
    // sees this one as under way; the other way round, the figure at the first refusal could come
    // out too low.
    const auto now = ++tally.under_way;
    settle.now();
    // Raises the record to `now` unless another download has already set a higher one. When the
    // exchange fails, `most` is reloaded with the current value and the condition is tested again,
    // so the loop ends either by storing or by finding a record at least as high.
    for (auto most = tally.most_under_way.load(); now > most;) {
        if (tally.most_under_way.compare_exchange_weak(most, now)) break;
    }
    host::Sha256 hasher;
    std::vector<char> piece(DOWNLOAD_PIECE);
    std::uint64_t got = 0;
    bool failed = false;
    while (!parser.is_done()) {
        // Offers the whole block again for each read; the parser moves these two fields on as it
        // fills the block.
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        // The server sends as fast as we take it; a stall this long is a fault.
        stream->expires_after(STEP_LIMIT);
        auto [ec, n] = co_await http::async_read(*stream, buffer, parser, nothrow);
        // With a buffer_body this code only says that the block is full, which is the normal end
        // of a read in the middle of the body.
        if (ec == http::error::need_buffer) ec = {};
        // The size left in the body is the room not used: 262144 offered and 62144 left means
        // 200000 bytes were filled.
        const std::size_t filled = piece.size() - parser.get().body().size;
        // Hashed before the error is looked at, so the count in the error text includes the bytes
        // that came with the failed read.
        hasher.update(piece.data(), filled);
        got += filled;
        if (ec) {
            errors.add(what + ": after " + std::to_string(got) + " bytes: " + ec.message());
            failed = true;
            break;
        }
    }
    // Reached by both the finished and the broken-off download, so it pairs with the increment
    // above; the early returns before that increment must not come here.
    --tally.under_way;
    if (failed) co_return;
    tally.bytes += got;
    const std::string digest = hasher.finish_hex();
    if (got != o.size || digest != o.digest) {
        errors.add(what + ": " + std::to_string(got) + " bytes hashing to " + digest);
        co_return;
    }
    ++tally.identical;
    // Taken after the last co_await. A coroutine may resume on another thread, and a mutex must be
    // released by the thread that locked it, so no lock here may be held across a wait.
    std::lock_guard lock(tally.mutex);
    tally.micros.push_back(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
}

// A request the asset server must refuse, sent whole on a connection of its own.
struct Refusal {
    std::string name;
    std::string request;  // raw, so that malformed ones can be sent as well
    // The expected answer has this status and an empty body; refuse_one checks both.
    unsigned status = 0;
};

// Lists the kinds in a fixed order that the workers go through by index. As a rule each request is
// wrong in one way and otherwise complete, so the status shows which check refused it.
std::vector<Refusal> lan_refusals(const LanOptions& o) {
    const std::string host = "Host: " + o.server.address().to_string() + "\r\n";
    const std::string auth = std::string(tarnevo::cas::CAS_AUTH_HEADER) + ": ";
    const std::string route = "/lan/asset/" + o.digest;
    // Each header passed in must end with its own line break, since only the blank line that
    // closes the header is added here.
    const auto get = [&](const std::string& target, const std::string& headers) {
        return "GET " + target + " HTTP/1.1\r\n" + host + headers + "\r\n";
    };
    // Held by no desk, with a proof that is right for it.
    const std::string absent(64, 'e');
    // The kinds take turns by i % 9, so with the default 1000 refusals the first kind is sent 112
    // times and the others 111. The 63-digit route drops the digest's last character but carries
    // the proof for the full one. The requests with a body, an unknown route or an over-size
    // header have no proof, yet must get their own status and not 403. The filler alone is as long
    // as the header limit, so the header as a whole is over it.
    std::vector<Refusal> refusals{
        {"proof for another café", get(route, auth + proof_for(o, o.cafe_id + "-other", o.digest) + "\r\n"),
         403},
        {"proof for another token",
         get(route,
             auth + tarnevo::cas::cas_auth_digest(o.cafe_id, o.digest, host::sha256_hex("guess")) + "\r\n"),
         403},
        {"no proof", get(route, ""), 403},
        {"digest of 63 digits",
         get(route.substr(0, route.size() - 1), auth + proof_for(o, o.cafe_id, o.digest) + "\r\n"), 400},
        {"asset not held", get("/lan/asset/" + absent, auth + proof_for(o, o.cafe_id, absent) + "\r\n"), 404},
        {"unknown route", get("/lan/assets", ""), 404},
        {"POST",
         "POST " + route + " HTTP/1.1\r\n" + host + auth + proof_for(o, o.cafe_id, o.digest) +
             "\r\nContent-Length: 0\r\n\r\n",
         405},
        {"a body",
         "GET " + route + " HTTP/1.1\r\n" + host + "Content-Length: 16\r\n\r\n" + std::string(16, 'b'), 413},
        {"over-size header", get(route, "X-Filler: " + std::string(HEADER_LIMIT, 'f') + "\r\n"), 431},
    };
    return refusals;
}

struct RefusalTally {
    // Downloads under way when the refusals began and when the last was answered.
    std::optional<std::uint64_t> under_way_at_first;
    // Written once, by the completion handler of the last worker, and read after the threads are
    // joined.
    std::uint64_t under_way_at_last = 0;
    // Sized in lan_load to the number of kinds before the workers start; refuse_one indexes it
    // without a check.
    std::vector<std::uint64_t> per_kind;
    std::mutex mutex;
    std::vector<std::uint64_t> micros;
};

// Opens a new connection, sends the raw text and expects the given status without a body. Only a
// refusal as expected is counted and timed; anything else goes to the error log, so the counts per
// kind show which sort fell short.
asio::awaitable<void> refuse_one(const LanOptions& o, const Refusal& refusal, std::size_t kind,
                                 std::uint64_t i, RefusalTally& tally, ErrorLog& errors) {
    const std::string what = refusal.name + " (" + std::to_string(i) + ")";
    // The latency includes connecting, unlike in the api mode, because each refusal has a
    // connection of its own.
    const auto start = Clock::now();
    auto stream = co_await connect_from(source_address(o, i), o.server, errors, what);
    if (!stream) co_return;
    stream->expires_after(STEP_LIMIT);
    if (auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(refusal.request), nothrow); ec) {
        errors.add(what + ": sending: " + ec.message());
        co_return;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    if (auto [ec, n] = co_await http::async_read(*stream, buffer, parser, nothrow); ec) {
        errors.add(what + ": reading the answer: " + ec.message());
        co_return;
    }
    const auto& answer = parser.get();
    if (answer.result_int() != refusal.status || !answer.body().empty()) {
        errors.add(what + ": status " + status_text(answer.result_int()) + " with " +
                   std::to_string(answer.body().size()) + " body bytes, not " + status_text(refusal.status));
        co_return;
    }
    std::lock_guard lock(tally.mutex);
    ++tally.per_kind[kind];
    tally.micros.push_back(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
}

// `at_once` workers share the refusals, each sending its next when the last
// is answered. They begin once every download has begun (or failed), so the
// refusals meet a server busy with all of them.
asio::awaitable<void> refusal_worker(const LanOptions& o, const std::vector<Refusal>& refusals,
                                     std::atomic<std::uint64_t>& next, DownloadTally& downloads,
                                     RefusalTally& tally, ErrorLog& errors) {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    // Waits by looking every 10 ms, up to the step limit. When that runs out, the worker logs an
    // error and goes on all the same, so the refusals are still measured but the run fails.
    for (const auto give_up = Clock::now() + STEP_LIMIT; downloads.settled < o.downloads;) {
        if (Clock::now() > give_up) {
            errors.add("the downloads did not begin");
            break;
        }
        poll.expires_after(10ms);
        co_await poll.async_wait(nothrow);
    }
    {
        std::lock_guard lock(tally.mutex);
        // Only the first worker to get here finds it empty; the others leave its figure alone.
        if (!tally.under_way_at_first) tally.under_way_at_first = downloads.under_way.load();
    }
    // The shared counter hands each number to one worker, so each refusal is sent once whatever
    // the workers' speed. Each worker stops on drawing a number at or past the limit, which leaves
    // the counter above it at the end.
    for (std::uint64_t i = next++; i < o.refused; i = next++) {
        const std::size_t kind = i % refusals.size();
        co_await refuse_one(o, refusals[kind], kind, i, tally, errors);
    }
}

// After the load: the asset server still answers a desk of the café.
asio::awaitable<void> still_answering(const LanOptions& o, ErrorLog& errors, bool& answered) {
    auto stream = co_await connect_from(source_address(o, 0), o.server, errors, "the request after the load");
    if (!stream) co_return;
    auto request = asset_request(o, http::verb::head, "/lan/asset/" + o.digest);
    request.set(tarnevo::cas::CAS_AUTH_HEADER, proof_for(o, o.cafe_id, o.digest));
    stream->expires_after(STEP_LIMIT);
    if (auto [ec, n] = co_await http::async_write(*stream, request, nothrow); ec) {
        errors.add("the request after the load: sending: " + ec.message());
        co_return;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a HEAD answer's length describes no body that follows
    if (auto [ec, n] = co_await http::async_read(*stream, buffer, parser, nothrow); ec) {
        errors.add("the request after the load: " + ec.message());
        co_return;
    }
    const auto& answer = parser.get();
    // A missing header reads as an empty text, which cannot equal the size and so counts as a
    // failure.
    const auto length = answer[http::field::content_length];
    if (answer.result_int() != 200 || length != std::to_string(o.size)) {
        errors.add("the request after the load: status " + status_text(answer.result_int()) + ", length " +
                   std::string(length));
        co_return;
    }
    answered = true;
}

// Starts the downloads and the refusal workers together, waits for both, then sends one last
// request on the quiet server and prints the figures. The objects declared here are shared by
// reference with the coroutines and outlive them because run_on_threads returns only when they are
// done.
int lan_load(const LanOptions& o) {
    asio::io_context io;
    ErrorLog errors;
    DownloadTally downloads;
    const std::vector<Refusal> refusals = lan_refusals(o);
    RefusalTally refused;
    refused.per_kind.assign(refusals.size(), 0);
    std::atomic<std::uint64_t> next_refusal{0};
    // Each is written by the one handler that brings its counter to zero and read after the join,
    // so they need no lock.
    Clock::time_point downloads_done, refusals_done;
    std::atomic<std::uint64_t> downloads_left{o.downloads};
    // No more workers than refusals: with 10 refusals and 32 at once, 10 are started. The same
    // minimum must be used in the loop below, or the counter would not reach zero with the last
    // worker.
    std::atomic<std::uint64_t> workers_left{std::min(o.refused_at_once, o.refused)};

    const auto on_error = [&errors](std::exception_ptr e) {
        if (e) errors.add("a coroutine threw");
    };
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < o.downloads; ++i) {
        // Handlers count down on failure as well as on success, so downloads_done is set even if
        // some downloads broke off.
        asio::co_spawn(asio::make_strand(io), download(o, i, downloads, errors), [&](std::exception_ptr e) {
            on_error(e);
            if (--downloads_left == 0) downloads_done = Clock::now();
        });
    }
    for (std::uint64_t w = 0; w < std::min(o.refused_at_once, o.refused); ++w) {
        asio::co_spawn(asio::make_strand(io),
                       refusal_worker(o, refusals, next_refusal, downloads, refused, errors),
                       [&](std::exception_ptr e) {
                           on_error(e);
                           if (--workers_left == 0) {
                               refusals_done = Clock::now();
                               // Shows whether the server was still busy when the refusals ended;
                               // 0 means the downloads had finished before the last refusal.
                               refused.under_way_at_last = downloads.under_way;
                           }
                       });
    }
    run_on_threads(io, o.threads);

    // run() left the context stopped when it ran out of work; without restart() the next run()
    // would return at once and the last request would not be sent.
    io.restart();
    bool answered = false;
    asio::co_spawn(io, still_answering(o, errors, answered), on_error);
    io.run();

    const double download_seconds = std::chrono::duration<double>(downloads_done - start).count();
    std::sort(downloads.micros.begin(), downloads.micros.end());
    std::sort(refused.micros.begin(), refused.micros.end());
    // Adding up the kinds gives the refusals answered as expected, the figure compared with the
    // number asked for.
    std::uint64_t refused_ok = 0;
    for (auto n : refused.per_kind) refused_ok += n;
    const double mib = static_cast<double>(downloads.bytes.load()) / (1024.0 * 1024.0);
    std::printf(
        "downloads: %llu of %llu byte-identical (%.0f MiB each), %llu under way at once at most, "
        "all done in %.1f s (%.0f MiB/s in all), each took %.1f s to %.1f s\n",
        static_cast<unsigned long long>(downloads.identical.load()),
        static_cast<unsigned long long>(o.downloads), static_cast<double>(o.size) / (1024.0 * 1024.0),
        static_cast<unsigned long long>(downloads.most_under_way.load()), download_seconds,
        download_seconds > 0 ? mib / download_seconds : 0.0,
        downloads.micros.empty() ? 0.0 : milliseconds(downloads.micros.front()) / 1000.0,
        downloads.micros.empty() ? 0.0 : milliseconds(downloads.micros.back()) / 1000.0);
    std::printf(
        "refused: %llu of %llu as expected, the last %.1f s after the start, while %llu (at the first) "
        "to %llu (at the last) downloads were under way; latency p50 %.2f ms, p99 %.2f ms, max %.2f ms:",
        static_cast<unsigned long long>(refused_ok), static_cast<unsigned long long>(o.refused),
        std::chrono::duration<double>(refusals_done - start).count(),
        static_cast<unsigned long long>(refused.under_way_at_first.value_or(0)),
        static_cast<unsigned long long>(refused.under_way_at_last),
        milliseconds(quantile(refused.micros, 0.50)), milliseconds(quantile(refused.micros, 0.99)),
        milliseconds(refused.micros.empty() ? 0 : refused.micros.back()));
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        std::printf("%s %s %u %llu", i ? "," : "", refusals[i].name.c_str(), refusals[i].status,
                    static_cast<unsigned long long>(refused.per_kind[i]));
    }
    std::printf("\nafter the load: %s\n",
                answered ? "a HEAD with the proof answered 200 with the asset's length" : "no answer");
    errors.print("lan");
    // The four conditions must hold together. The counts are compared too, so a shortfall fails
    // the run even if nothing was logged for it.
    const bool all_good =
        errors.count() == 0 && downloads.identical == o.downloads && refused_ok == o.refused && answered;
    return all_good ? 0 : 1;
}

// ---- command line ----------------------------------------------------------

int usage() {
    std::fprintf(
        stderr,
        "usage: tarnevo_bench_load make-cache FOLDER COUNT\n"
        "       tarnevo_bench_load api --port N --token T --mix state|refused [--seconds N] "
        "[--connections N] [--threads N]\n"
        "       tarnevo_bench_load lan --server ADDR:PORT --digest D --size BYTES --cafe ID --token T "
        "--first-source ADDR --sources N [--downloads N] [--refused N] [--refused-at-once N] "
        "[--threads N]\n");
    return 2;
}

// The --name value pairs of a command line, taken one by one; what is left
// untaken at the end was not understood.
class NamedOptions {
public:
    // None when args[2] on are not such pairs.
    static std::optional<NamedOptions> parse(const std::vector<std::string>& args) {
        // The program name and the mode take the first two places, so whole pairs make the number
        // of arguments even: 2 + 2 * 3 = 8 for three options. An odd number means a name without
        // its value. main has checked that a mode is present.
        if (args.size() % 2 != 0) return std::nullopt;
        NamedOptions options;
        for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
            // emplace refuses a name already stored, so an option given twice is an error instead
            // of one value silently winning.
            if (!args[i].starts_with("--") ||
                !options.values_.emplace(args[i].substr(2), args[i + 1]).second) {
                return std::nullopt;
            }
        }
        return options;
    }

    // Hands the value over and removes it, so a second call for the same name gives the fallback.
    // For a required option the fallback stays empty, which parse_count and the empty() checks
    // then reject.
    std::string take(const std::string& name, std::string fallback = {}) {
        auto it = values_.find(name);
        if (it == values_.end()) return fallback;
        std::string value = std::move(it->second);
        values_.erase(it);
        return value;
    }

    // Only meaningful after the command has taken each option it knows; a misspelt name is still
    // here then and leads to the usage text.
    bool all_taken() const { return values_.empty(); }

private:
    std::map<std::string, std::string> values_;
};

std::optional<tcp::endpoint> parse_endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(text.substr(0, colon), ec);
    const auto port = parse_count(text.substr(colon + 1));
    // The upper bound has to be checked before the cast below, which would turn 65537 into port 1.
    if (ec || !port || *port > 65535) return std::nullopt;
    return tcp::endpoint(address, static_cast<unsigned short>(*port));
}

int api_command(NamedOptions options) {
    const auto port = parse_count(options.take("port"));
    const std::string token = options.take("token");
    const std::string mix = options.take("mix");
    const auto seconds = parse_count(options.take("seconds", "30"));
    const auto connections = parse_count(options.take("connections", "64"));
    const auto threads = parse_count(options.take("threads", "3"));
    // The options are judged in one place after all have been taken, so the port is known to be
    // there and in range before it is dereferenced and narrowed.
    if (!options.all_taken() || !port || *port > 65535 || token.empty() ||
        (mix != "state" && mix != "refused") || !seconds || !connections || !threads) {
        return usage();
    }
    return api_load(static_cast<unsigned short>(*port), token, mix, *seconds, *connections, *threads);
}

int lan_command(NamedOptions options) {
    LanOptions o;
    const auto server = parse_endpoint(options.take("server"));
    o.digest = options.take("digest");
    const auto size = parse_count(options.take("size"));
    o.cafe_id = options.take("cafe");
    o.token = options.take("token");
    boost::system::error_code ec;
    // `ec` is looked at only in the check below, and no later call may reuse it before then. A
    // missing option gives an empty text, which is no address and sets it.
    o.first_source = asio::ip::make_address_v4(options.take("first-source"), ec);
    const auto sources = parse_count(options.take("sources"));
    const auto downloads = parse_count(options.take("downloads", "100"));
    const auto refused = parse_count(options.take("refused", "1000"));
    const auto at_once = parse_count(options.take("refused-at-once", "32"));
    const auto threads = parse_count(options.take("threads", "3"));
    // Only the digest's length is checked here. lan_refusals relies on it to turn the route into
    // one with 63 digits by dropping a character.
    if (!options.all_taken() || !server || ec || o.digest.size() != 64 || !size || o.cafe_id.empty() ||
        o.token.empty() || !sources || !downloads || !refused || !at_once || !threads) {
        return usage();
    }
    o.server = *server;
    o.size = *size;
    o.sources = *sources;
    o.downloads = *downloads;
    o.refused = *refused;
    o.refused_at_once = *at_once;
    o.threads = *threads;
    return lan_load(o);
}

}  // namespace

int main(int argc, char** argv) {
    // A server that ends a connection while we still write must not end us.
    host::ignore_broken_pipe_signal();
    const auto args = host::command_line_args(argc, argv);
    const std::string mode = args.size() > 1 ? args[1] : "";
    // With the wrong number of arguments this falls through to the test below, which knows only
    // the two load modes, and so ends in the usage text.
    if (mode == "make-cache" && args.size() == 4) {
        const auto count = parse_count(args[3]);
        if (!count) return usage();
        return make_cache(host::path_from_utf8(args[2]), *count);
    }
    if (mode != "api" && mode != "lan") return usage();
    auto options = NamedOptions::parse(args);
    if (!options) return usage();
    return mode == "api" ? api_command(std::move(*options)) : lan_command(std::move(*options));
}
