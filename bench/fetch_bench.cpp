// Fetching one large asset: from a desk's LAN asset server and from nginx
// standing in for the internet source, each fetch in a fresh process so its
// peak memory is its own; beside them the hashing and serving figures that
// bound what a fetch can reach. bench/run-fetch-bench starts the two servers
// and runs all of this in a private network namespace.
//
//     tarnevo_bench_fetch make FOLDER SIZE_MIB         FOLDER/<sha256>.bin; prints the digest
//     tarnevo_bench_fetch free-port                    a loopback port nothing listens on
//     tarnevo_bench_fetch serve ROOT CAFE_ID AUTH_HASH serves ROOT on 127.0.0.1; prints the port
//     tarnevo_bench_fetch fetch ROOT DIGEST CAFE_ID AUTH_HASH (--peer ADDR | --url URL)
//                                                      one fetch; prints "<µs> <peak RSS KiB>
//                                                      <RSS before the fetch KiB> <source>"
//     tarnevo_bench_fetch measure --asset FILE --lan ADDR --nginx URL --cafe ID --auth HASH
//                                 --work FOLDER [--runs N] [--fetcher FILE]
//                                 [--peer-asset FILE --peers N --lan-pid PID --nginx-pid PID]
//
// --fetcher runs the fetches with that build of this program (one built from
// an earlier commit, for a figure from before a change). With --peer-asset,
// N curl processes at once take that asset from each server, as N desks
// fetching from one neighbour would, and the servers' CPU time (the PIDs are
// theirs) is taken beside the time.

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/describe.hpp"
#include "cas/fetch.hpp"
#include "cas/lan_server.hpp"
#include "cas/store.hpp"
#include "host/command_line.hpp"
#include "host/crypto.hpp"
#include "host/file_io.hpp"
#include "host/paths.hpp"
#include "host/process.hpp"
#include "host/socket_private.hpp"
#include "json/write.hpp"
#include "net/http_client.hpp"
#include "net/listener.hpp"
#include "state/app_state.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace host = tarnevo::host;
using asio::ip::tcp;
using tarnevo::describe;

constexpr std::size_t MIB = 1024 * 1024;
constexpr std::size_t WRITE_BLOCK = 8 * MIB;
constexpr std::uint64_t SEED = 0x7a3e'5c19'b2d4'8f61ULL;
// The piece size of the download's hashing (the HTTP client's body chunk).
constexpr std::size_t HASH_PIECE = 256 * 1024;
constexpr std::size_t HASH_BUFFER = 256 * MIB;
constexpr std::uint64_t DEFAULT_RUNS = 3;
constexpr std::uint64_t DEFAULT_PEERS = 100;
constexpr auto CHILD_LIMIT = std::chrono::milliseconds(10min);

// What the report holds each measurement against.
constexpr double RSS_LIMIT_MIB = 64;
constexpr double HASH_SHARE_MIN = 0.80;
constexpr double SERVE_RATIO_MAX = 1.5;
// A fetch against the one-core host::Sha256 figure, and what it may add to
// the memory of the process that runs it.
constexpr double FETCH_SHARE_MIN = 0.80;
constexpr double FETCH_GROWTH_MAX_MIB = 4;
// Many peers at once: our server's time per byte against nginx's.
constexpr double CONCURRENT_RATIO_MAX = 1.0;

// xorshift64*: fast enough that making the asset costs little beside writing it.
class Xorshift {
public:
    explicit Xorshift(std::uint64_t seed) : state_(seed) {}
    void fill(std::vector<std::uint64_t>& words) {
        for (auto& word : words) {
            state_ ^= state_ >> 12;
            state_ ^= state_ << 25;
            state_ ^= state_ >> 27;
            word = state_ * 0x2545'F491'4F6C'DD1DULL;
        }
    }

private:
    std::uint64_t state_;
};

std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

std::optional<double> parse_number(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// A field of /proc/self/status in KiB: "VmRSS" now, "VmHWM" its peak so far.
// (getrusage's peak is no use here: Linux carries it over from the parent
// across fork and exec, so a child started by a large parent reports that.)
long status_kib(std::string_view field) {
    auto status = host::read_whole_file("/proc/self/status");
    if (!status) return -1;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
        const auto words = split_words(line.substr(field.size() + 1));
        const auto kib = words.empty() ? std::nullopt : parse_number(words[0]);
        if (kib) return static_cast<long>(*kib);
    }
    return -1;
}

// Clock ticks (user and system) used so far by the process `pid`, its threads
// and its children.
double tree_cpu_ticks(long pid) {
    double ticks = 0;
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        if (auto stat = host::read_whole_file(task.path() / "stat")) {
            // After the command's name, which may hold spaces: utime and stime are fields 14 and 15.
            const auto words = split_words(stat->substr(stat->rfind(')') + 1));
            if (words.size() > 13) {
                ticks += parse_number(words[11]).value_or(0) + parse_number(words[12]).value_or(0);
            }
        }
        if (auto children = host::read_whole_file(task.path() / "children")) {
            for (const auto& child : split_words(*children)) {
                if (auto child_pid = parse_number(child))
                    ticks += tree_cpu_ticks(static_cast<long>(*child_pid));
            }
        }
    }
    return ticks;
}

// A server's cost in CPU seconds, whatever else runs beside it.
double tree_cpu_seconds(long pid) {
    return tree_cpu_ticks(pid) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

tarnevo::Result<std::string> hash_file(const fs::path& path) {
    auto file = host::ReadFile::open(path);
    if (!file) return tarnevo::fail(path.string() + ": " + file.error());
    host::Sha256 hasher;
    std::vector<char> piece(WRITE_BLOCK);
    for (;;) {
        auto got = file->read(piece.data(), piece.size());
        if (!got) return tarnevo::fail(path.string() + ": " + got.error());
        if (*got == 0) break;
        hasher.update(piece.data(), *got);
    }
    return hasher.finish_hex();
}

// ---- make ------------------------------------------------------------------

int make_asset(const fs::path& folder, std::uint64_t size_mib) {
    const fs::path part = folder / "asset.part";
    auto out = host::WriteFile::create(part);
    if (!out) {
        std::fprintf(stderr, "make: %s\n", out.error().c_str());
        return 1;
    }
    Xorshift random(SEED);
    host::Sha256 hasher;
    std::vector<std::uint64_t> block(WRITE_BLOCK / sizeof(std::uint64_t));
    for (std::uint64_t left = size_mib * MIB; left > 0;) {
        random.fill(block);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, WRITE_BLOCK));
        hasher.update(block.data(), n);
        if (auto written = out->write(block.data(), n); !written) {
            std::fprintf(stderr, "make: %s\n", written.error().c_str());
            return 1;
        }
        left -= n;
    }
    if (auto closed = out->close(); !closed) {
        std::fprintf(stderr, "make: %s\n", closed.error().c_str());
        return 1;
    }
    const std::string digest = hasher.finish_hex();
    std::error_code ec;
    fs::rename(part, folder / (digest + ".bin"), ec);
    if (ec) {
        std::fprintf(stderr, "make: %s\n", ec.message().c_str());
        return 1;
    }
    // Written back now, so that the disk is quiet while the fetches are timed.
    ::sync();
    std::printf("%s\n", digest.c_str());
    return 0;
}

// ---- free-port -------------------------------------------------------------

// Bound and released at once; nothing else in the private namespace takes it meanwhile.
int free_port() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::printf("%u\n", static_cast<unsigned>(probe.local_endpoint().port()));
    return 0;
}

// ---- serve -----------------------------------------------------------------

// Serves until SIGTERM or SIGINT, on as many threads as the desk would run.
int serve(const fs::path& root, const std::string& cafe_id, const std::string& auth_hash) {
    // Whatever becomes of the script, the server does not outlive it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // As the client does: a reader that goes mid-body ends only its connection.
    tarnevo::host::ignore_broken_pipe_signal();
    asio::io_context io;
    asio::signal_set signals(io, SIGTERM, SIGINT);
    auto listener = tarnevo::net::open_listener(io.get_executor(), {asio::ip::address_v4::loopback(), 0},
                                                tarnevo::net::PortRebind::at_once);
    if (!listener) {
        std::fprintf(stderr, "serve: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(listener->local_endpoint().port()));
    std::fflush(stdout);

    auto store = std::make_shared<tarnevo::cas::CasStore>(root, cafe_id, auth_hash);
    auto stop = [&signals]() -> asio::awaitable<void> { co_await signals.async_wait(asio::use_awaitable); };
    asio::co_spawn(asio::make_strand(io), tarnevo::cas::serve_lan_assets(store, std::move(*listener), stop()),
                   [](std::exception_ptr error) {
                       if (error) std::fprintf(stderr, "serve: %s\n", describe(error).c_str());
                   });
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    io.run();
    for (auto& t : threads) t.join();
    return 0;
}

// ---- fetch -----------------------------------------------------------------

// One fetch into an empty store at ROOT, with the desk's default client
// settings. The time covers cas_fetch_asset alone, not the process start.
int fetch_once(const fs::path& root, const std::string& digest, const std::string& cafe_id,
               const std::string& auth_hash, const std::optional<std::string>& peer, const std::string& url) {
    const tarnevo::net::HttpClientSettings settings;
    auto client = tarnevo::net::make_http_client(&settings);
    if (!client) {
        std::fprintf(stderr, "fetch: %s\n", client.error().c_str());
        return 1;
    }
    tarnevo::cas::CasStore store(root, cafe_id, auth_hash);
    if (peer) store.peers.emplace(*peer, tarnevo::cas::LanPeer{*peer, {digest}, tarnevo::unix_now()});

    asio::io_context io;
    std::optional<tarnevo::Result<tarnevo::cas::FetchedAsset>> result;
    std::exception_ptr escaped;
    // Result has no empty state, which co_spawn needs of a value it hands on.
    auto body = [&]() -> asio::awaitable<void> {
        result.emplace(co_await tarnevo::cas::cas_fetch_asset(**client, store, digest, url));
    };
    // What the process holds with its client made and nothing fetched yet.
    const long before_kib = status_kib("VmRSS");
    const auto start = Clock::now();
    asio::co_spawn(io, body(), [&](std::exception_ptr error) { escaped = error; });
    io.run();
    const auto took = Clock::now() - start;
    const long peak_kib = status_kib("VmHWM");

    if (escaped) {
        std::fprintf(stderr, "fetch: %s\n", describe(escaped).c_str());
        return 1;
    }
    if (!*result) {
        std::fprintf(stderr, "fetch: %s\n", result->error().c_str());
        return 1;
    }
    std::printf("%lld %ld %ld %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()),
                peak_kib, before_kib, std::string((*result)->source).c_str());
    return 0;
}

// ---- measure ---------------------------------------------------------------

struct Options {
    fs::path asset;
    std::string lan_addr;   // ip:port of our LAN asset server
    std::string nginx_url;  // the asset's URL on nginx
    std::string cafe_id;
    std::string auth_hash;
    fs::path work;  // the fetching stores go here
    std::uint64_t runs = DEFAULT_RUNS;
    fs::path fetcher;     // the program that fetches; this one when empty
    fs::path peer_asset;  // taken by many peers at once; none when empty
    std::uint64_t peers = DEFAULT_PEERS;
    long lan_pid = 0;  // the servers' processes, for their CPU time
    long nginx_pid = 0;
};

struct Sample {
    double seconds = 0;
    // Fetches only: the process's peak, and how far above its memory before
    // the fetch that peak is.
    double peak_rss_mib = 0;
    double growth_mib = 0;
    double server_cpu_seconds = 0;  // many peers only
};

// The median time of the runs and the highest peak memory of any of them.
struct Figure {
    double seconds = 0;
    double peak_rss_mib = 0;
    double growth_mib = 0;
    double server_cpu_seconds = 0;  // the median
};

Figure summarize(std::vector<Sample> samples) {
    std::sort(samples.begin(), samples.end(),
              [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
    Figure figure{samples[samples.size() / 2].seconds, 0, 0, 0};
    for (const Sample& s : samples) {
        figure.peak_rss_mib = std::max(figure.peak_rss_mib, s.peak_rss_mib);
        figure.growth_mib = std::max(figure.growth_mib, s.growth_mib);
    }
    std::sort(samples.begin(), samples.end(),
              [](const Sample& a, const Sample& b) { return a.server_cpu_seconds < b.server_cpu_seconds; });
    figure.server_cpu_seconds = samples[samples.size() / 2].server_cpu_seconds;
    return figure;
}

// Runs the fetch in a child process, checks what it left and clears the store.
tarnevo::Result<Sample> measure_fetch(const Options& options, const std::string& digest,
                                      const std::string& name, std::vector<std::string> source_args,
                                      std::string_view expected_source) {
    const fs::path root = options.work / ("store-" + name);
    std::error_code ec;
    fs::remove_all(root, ec);
    // Starts every fetch with nothing of the last one waiting to be written back.
    ::sync();
    std::vector<std::string> args{"fetch", root.string(), digest, options.cafe_id, options.auth_hash};
    args.insert(args.end(), source_args.begin(), source_args.end());
    const fs::path fetcher = options.fetcher.empty() ? *host::current_exe_path() : options.fetcher;
    auto run = host::run_captured(fetcher.string(), args, CHILD_LIMIT);
    if (!run) return tarnevo::fail(name + " fetch: " + run.error());
    if (run->exit_code != 0) return tarnevo::fail(name + " fetch failed: " + run->err);
    const auto words = split_words(run->out);
    const bool complete = words.size() == 4;
    const auto micros = complete ? parse_number(words[0]) : std::nullopt;
    const auto peak_kib = complete ? parse_number(words[1]) : std::nullopt;
    const auto before_kib = complete ? parse_number(words[2]) : std::nullopt;
    if (!micros || !peak_kib || !before_kib || *peak_kib < 0 || *before_kib < 0)
        return tarnevo::fail(name + " fetch printed: " + run->out);
    if (words[3] != expected_source) return tarnevo::fail(name + " fetch came from " + words[3]);

    auto fetched = hash_file(root / (digest + ".bin"));
    if (!fetched) return tarnevo::fail(fetched.error());
    if (*fetched != digest) return tarnevo::fail(name + " fetch stored content hashing to " + *fetched);
    fs::remove_all(root, ec);
    return Sample{*micros / 1e6, *peak_kib / 1024, (*peak_kib - *before_kib) / 1024};
}

// curl's own timing, from the connection to the last byte; the body goes to /dev/null.
tarnevo::Result<Sample> measure_curl(const std::string& url, const std::vector<std::string>& headers,
                                     std::uint64_t size, std::vector<std::string> args = {}) {
    for (std::string arg :
         {"-s", "-o", "/dev/null", "--noproxy", "*", "-w", "%{http_code} %{size_download} %{time_total}"}) {
        args.push_back(std::move(arg));
    }
    for (const auto& header : headers) {
        args.push_back("-H");
        args.push_back(header);
    }
    args.push_back(url);
    auto run = host::run_captured("curl", args, CHILD_LIMIT);
    if (!run) return tarnevo::fail("curl: " + run.error());
    const auto words = split_words(run->out);
    if (run->exit_code != 0 || words.size() != 3 || words[0] != "200" || words[1] != std::to_string(size)) {
        return tarnevo::fail("curl " + url + ": exit " + std::to_string(run->exit_code) + ", " + run->out);
    }
    const auto took = parse_number(words[2]);
    if (!took) return tarnevo::fail("curl printed: " + run->out);
    return Sample{*took, 0};
}

// `peers` curl processes started together, each taking the whole asset; the
// time from the first start to the last end, and the CPU time the server
// (process `server_pid`) spent meanwhile. Each comes from an address of its
// own (127.0.0.2 on), as desks do: our server takes few connections from one
// address.
tarnevo::Result<Sample> measure_peers(const std::string& url, const std::vector<std::string>& headers,
                                      std::uint64_t size, std::uint64_t peers, long server_pid) {
    std::vector<std::optional<tarnevo::Result<Sample>>> results(peers);
    std::vector<std::thread> threads;
    const double cpu_before = tree_cpu_seconds(server_pid);
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < peers; ++i) {
        const std::string from =
            "127.0." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256);
        threads.emplace_back([&, i, from] {
            results[i].emplace(measure_curl(url, headers, size, {"--interface", from}));
        });
    }
    for (auto& t : threads) t.join();
    const auto took = Clock::now() - start;
    const double cpu = tree_cpu_seconds(server_pid) - cpu_before;
    for (const auto& result : results) {
        if (!*result)
            return tarnevo::fail("one of " + std::to_string(peers) + " peers: " + (*result).error());
    }
    return Sample{seconds(took), 0, 0, cpu};
}

tarnevo::Result<Sample> measure_sha256sum(const fs::path& asset, const std::string& digest) {
    const auto start = Clock::now();
    auto run = host::run_captured("sha256sum", {asset.string()}, CHILD_LIMIT);
    const auto took = Clock::now() - start;
    if (!run) return tarnevo::fail("sha256sum: " + run.error());
    if (run->exit_code != 0 || !run->out.starts_with(digest))
        return tarnevo::fail("sha256sum: " + run->out + run->err);
    return Sample{seconds(took), 0};
}

// The best of `runs` passes of host::Sha256 over one buffer in the download's piece size.
double measure_host_hash_mib_s(std::uint64_t runs) {
    std::vector<std::uint64_t> buffer(HASH_BUFFER / sizeof(std::uint64_t));
    Xorshift(SEED).fill(buffer);
    const auto* bytes = reinterpret_cast<const char*>(buffer.data());
    double best = 0;
    for (std::uint64_t run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        host::Sha256 hasher;
        for (std::size_t at = 0; at < HASH_BUFFER; at += HASH_PIECE) hasher.update(bytes + at, HASH_PIECE);
        hasher.finish_hex();
        best = std::max(best, static_cast<double>(HASH_BUFFER / MIB) / seconds(Clock::now() - start));
    }
    return best;
}

// One core, as `openssl speed` runs without -multi. Its figure is in 1000s of bytes per second.
tarnevo::Result<double> measure_openssl_mib_s() {
    auto run =
        host::run_captured("openssl", {"speed", "-evp", "sha256", "-bytes", "16384", "-seconds", "3"}, 60s);
    if (!run) return tarnevo::fail("openssl: " + run.error());
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
        const auto words = split_words(line);
        if (words.size() != 2 || words[0] != "sha256" || !words[1].ends_with('k')) continue;
        const auto thousands = parse_number(std::string_view(words[1]).substr(0, words[1].size() - 1));
        if (thousands) return *thousands * 1000 / MIB;
    }
    return tarnevo::fail("openssl speed printed no sha256 figure: " + run->out + run->err);
}

struct Measured {
    std::uint64_t size = 0;
    std::uint64_t runs = 0;
    Figure lan_fetch, url_fetch, curl_lan, curl_nginx, sha256sum;
    // Many peers at once, when asked for.
    std::uint64_t peers = 0;
    std::uint64_t peer_size = 0;
    Figure peers_lan, peers_nginx;
    double host_hash_mib_s = 0;
    double openssl_mib_s = 0;
};

tarnevo::Result<Measured> measure_all(const Options& options) {
    Measured m;
    m.runs = options.runs;
    const std::string digest = options.asset.stem().string();
    std::error_code ec;
    m.size = fs::file_size(options.asset, ec);
    if (ec) return tarnevo::fail(options.asset.string() + ": " + ec.message());

    // Warms the page cache, so every source reads the asset from memory.
    if (auto warm = hash_file(options.asset); !warm || *warm != digest) {
        return tarnevo::fail("the asset does not hash to its name");
    }
    const std::string proof_header =
        std::string(tarnevo::cas::CAS_AUTH_HEADER) + ": " +
        tarnevo::cas::cas_auth_digest(options.cafe_id, digest, options.auth_hash);
    const std::string lan_url = "http://" + options.lan_addr + "/lan/asset/" + digest;

    std::vector<Sample> lan_fetch, url_fetch, curl_lan, curl_nginx, sha256sum;
    // Interleaved, so that a slow spell of the machine touches every source alike.
    for (std::uint64_t run = 0; run < options.runs; ++run) {
        auto lan = measure_fetch(options, digest, "lan", {"--peer", options.lan_addr}, "lan_peer");
        if (!lan) return tarnevo::fail(lan.error());
        lan_fetch.push_back(*lan);
        auto url = measure_fetch(options, digest, "url", {"--url", options.nginx_url}, "wan");
        if (!url) return tarnevo::fail(url.error());
        url_fetch.push_back(*url);
        auto ours = measure_curl(lan_url, {proof_header}, m.size);
        if (!ours) return tarnevo::fail(ours.error());
        curl_lan.push_back(*ours);
        auto theirs = measure_curl(options.nginx_url, {}, m.size);
        if (!theirs) return tarnevo::fail(theirs.error());
        curl_nginx.push_back(*theirs);
        auto summed = measure_sha256sum(options.asset, digest);
        if (!summed) return tarnevo::fail(summed.error());
        sha256sum.push_back(*summed);
    }
    m.lan_fetch = summarize(lan_fetch);
    m.url_fetch = summarize(url_fetch);
    m.curl_lan = summarize(curl_lan);
    m.curl_nginx = summarize(curl_nginx);
    m.sha256sum = summarize(sha256sum);

    if (!options.peer_asset.empty()) {
        const std::string peer_digest = options.peer_asset.stem().string();
        m.peers = options.peers;
        m.peer_size = fs::file_size(options.peer_asset, ec);
        if (ec) return tarnevo::fail(options.peer_asset.string() + ": " + ec.message());
        if (auto warm = hash_file(options.peer_asset); !warm || *warm != peer_digest) {
            return tarnevo::fail("the peers' asset does not hash to its name");
        }
        const std::string peer_proof =
            std::string(tarnevo::cas::CAS_AUTH_HEADER) + ": " +
            tarnevo::cas::cas_auth_digest(options.cafe_id, peer_digest, options.auth_hash);
        const std::string lan_peer_url = "http://" + options.lan_addr + "/lan/asset/" + peer_digest;
        // nginx serves its folder: the peers' asset lies beside the other.
        std::string nginx_peer_url = options.nginx_url;
        nginx_peer_url.replace(nginx_peer_url.rfind('/') + 1, std::string::npos, peer_digest + ".bin");
        std::vector<Sample> lan, nginx;
        for (std::uint64_t run = 0; run < options.runs; ++run) {
            auto ours = measure_peers(lan_peer_url, {peer_proof}, m.peer_size, m.peers, options.lan_pid);
            if (!ours) return tarnevo::fail("LAN server: " + ours.error());
            lan.push_back(*ours);
            auto theirs = measure_peers(nginx_peer_url, {}, m.peer_size, m.peers, options.nginx_pid);
            if (!theirs) return tarnevo::fail("nginx: " + theirs.error());
            nginx.push_back(*theirs);
        }
        m.peers_lan = summarize(lan);
        m.peers_nginx = summarize(nginx);
    }

    m.host_hash_mib_s = measure_host_hash_mib_s(options.runs);
    auto openssl = measure_openssl_mib_s();
    if (!openssl) return tarnevo::fail(openssl.error());
    m.openssl_mib_s = *openssl;
    return m;
}

double round3(double x) {
    return std::round(x * 1000) / 1000;
}

void report(const Measured& m) {
    const double mib = static_cast<double>(m.size) / MIB;
    std::printf(
        "Asset of %.0f MiB over 127.0.0.1; median of %llu runs. A fetch's time is that of\n"
        "cas_fetch_asset alone (download, hash, write to disk); curl's is its own total.\n"
        "Peak RSS is the fetching process's; growth, that peak above its RSS just before the fetch.\n\n",
        mib, static_cast<unsigned long long>(m.runs));
    std::printf("%-44s %10s %10s %14s %12s\n", "", "time s", "MiB/s", "peak RSS MiB", "growth MiB");
    const auto row = [&](const char* name, const Figure& f, double size_mib, bool with_rss) {
        std::printf("%-44s %10.3f %10.1f", name, f.seconds, size_mib / f.seconds);
        if (with_rss) std::printf(" %14.1f %12.1f", f.peak_rss_mib, f.growth_mib);
        std::printf("\n");
    };
    row("cas_fetch_asset from the LAN peer", m.lan_fetch, mib, true);
    row("cas_fetch_asset from the nginx URL", m.url_fetch, mib, true);
    row("curl from our LAN asset server", m.curl_lan, mib, false);
    row("curl from nginx", m.curl_nginx, mib, false);
    row("sha256sum (warm cache)", m.sha256sum, mib, false);
    std::printf("%-44s %10s %10.1f\n", "host::Sha256, 256 MiB in 256 KiB pieces", "", m.host_hash_mib_s);
    std::printf("%-44s %10s %10.1f\n", "openssl speed sha256, one core", "", m.openssl_mib_s);
    const double peers_mib = static_cast<double>(m.peers * m.peer_size) / MIB;
    char peers_lan_name[64];
    char peers_nginx_name[64];
    std::snprintf(peers_lan_name, sizeof peers_lan_name, "%llu curl at once from our LAN server, all",
                  static_cast<unsigned long long>(m.peers));
    std::snprintf(peers_nginx_name, sizeof peers_nginx_name, "%llu curl at once from nginx, all",
                  static_cast<unsigned long long>(m.peers));
    if (m.peers > 0) {
        std::printf("(each of the %llu takes an asset of %.0f MiB)\n",
                    static_cast<unsigned long long>(m.peers), static_cast<double>(m.peer_size) / MIB);
        row(peers_lan_name, m.peers_lan, peers_mib, false);
        row(peers_nginx_name, m.peers_nginx, peers_mib, false);
        const double gib = peers_mib / 1024;
        std::printf("%-44s %10.3f\n", "  our server's CPU s per GiB served",
                    m.peers_lan.server_cpu_seconds / gib);
        std::printf("%-44s %10.3f\n", "  nginx's CPU s per GiB served",
                    m.peers_nginx.server_cpu_seconds / gib);
    }

    const double hash_share = m.host_hash_mib_s / m.openssl_mib_s;
    const double lan_share = mib / m.lan_fetch.seconds / m.host_hash_mib_s;
    const double url_share = mib / m.url_fetch.seconds / m.host_hash_mib_s;
    const double serve_ratio = m.curl_lan.seconds / m.curl_nginx.seconds;
    const double peers_ratio = m.peers > 0 ? m.peers_lan.seconds / m.peers_nginx.seconds : 0;
    const double peers_cpu_ratio =
        m.peers > 0 ? m.peers_lan.server_cpu_seconds / m.peers_nginx.server_cpu_seconds : 0;
    const bool lan_rss_ok = m.lan_fetch.peak_rss_mib < RSS_LIMIT_MIB;
    const bool url_rss_ok = m.url_fetch.peak_rss_mib < RSS_LIMIT_MIB;
    const bool lan_growth_ok = m.lan_fetch.growth_mib <= FETCH_GROWTH_MAX_MIB;
    const bool url_growth_ok = m.url_fetch.growth_mib <= FETCH_GROWTH_MAX_MIB;
    const bool lan_share_ok = lan_share >= FETCH_SHARE_MIN;
    const bool url_share_ok = url_share >= FETCH_SHARE_MIN;
    const bool hash_ok = hash_share >= HASH_SHARE_MIN;
    const bool serve_ok = serve_ratio <= SERVE_RATIO_MAX;
    const bool peers_ok = peers_ratio <= CONCURRENT_RATIO_MAX;
    const bool peers_cpu_ok = peers_cpu_ratio <= CONCURRENT_RATIO_MAX;
    const auto verdict = [](bool ok) { return ok ? "PASS" : "FAIL"; };
    std::printf("\n");
    std::printf("%s  the LAN fetch at %.1f%% of host::Sha256's one-core speed (>= %.0f%%)\n",
                verdict(lan_share_ok), lan_share * 100, FETCH_SHARE_MIN * 100);
    std::printf("%s  the URL fetch at %.1f%% of host::Sha256's one-core speed (>= %.0f%%)\n",
                verdict(url_share_ok), url_share * 100, FETCH_SHARE_MIN * 100);
    std::printf(
        "%s  peak RSS of the LAN fetch %.1f MiB (< %.0f), %.1f MiB above the process before it (<= %.0f)\n",
        verdict(lan_rss_ok && lan_growth_ok), m.lan_fetch.peak_rss_mib, RSS_LIMIT_MIB, m.lan_fetch.growth_mib,
        FETCH_GROWTH_MAX_MIB);
    std::printf(
        "%s  peak RSS of the URL fetch %.1f MiB (< %.0f), %.1f MiB above the process before it (<= %.0f)\n",
        verdict(url_rss_ok && url_growth_ok), m.url_fetch.peak_rss_mib, RSS_LIMIT_MIB, m.url_fetch.growth_mib,
        FETCH_GROWTH_MAX_MIB);
    std::printf("%s  host::Sha256 at %.1f%% of openssl's one-core figure (>= %.0f%%)\n", verdict(hash_ok),
                hash_share * 100, HASH_SHARE_MIN * 100);
    std::printf("%s  LAN serving takes %.2fx nginx's time (<= %.1fx)\n", verdict(serve_ok), serve_ratio,
                SERVE_RATIO_MAX);
    if (m.peers > 0) {
        std::printf("%s  LAN serving to %llu peers at once takes %.2fx nginx's time (<= %.1fx)\n",
                    verdict(peers_ok), static_cast<unsigned long long>(m.peers), peers_ratio,
                    CONCURRENT_RATIO_MAX);
        std::printf("%s  LAN serving to %llu peers at once takes %.2fx nginx's CPU per byte (<= %.1fx)\n",
                    verdict(peers_cpu_ok), static_cast<unsigned long long>(m.peers), peers_cpu_ratio,
                    CONCURRENT_RATIO_MAX);
    }
    std::printf("\n");

    tarnevo::json::Writer json;
    json.begin_object();
    json.key("size_bytes");
    json.u64(m.size);
    json.key("runs");
    json.u64(m.runs);
    const auto figure = [&](const char* name, const Figure& f, double size_mib, bool with_rss) {
        json.key(name);
        json.begin_object();
        json.key("seconds");
        json.f64(round3(f.seconds));
        json.key("mib_per_s");
        json.f64(round3(size_mib / f.seconds));
        if (with_rss) {
            json.key("peak_rss_mib");
            json.f64(round3(f.peak_rss_mib));
            json.key("growth_mib");
            json.f64(round3(f.growth_mib));
        }
        json.end_object();
    };
    figure("lan_fetch", m.lan_fetch, mib, true);
    figure("url_fetch", m.url_fetch, mib, true);
    figure("curl_lan", m.curl_lan, mib, false);
    figure("curl_nginx", m.curl_nginx, mib, false);
    figure("sha256sum", m.sha256sum, mib, false);
    if (m.peers > 0) {
        json.key("peers");
        json.u64(m.peers);
        json.key("peer_size_bytes");
        json.u64(m.peer_size);
        figure("peers_lan", m.peers_lan, peers_mib, false);
        figure("peers_nginx", m.peers_nginx, peers_mib, false);
        json.key("peers_ratio");
        json.f64(round3(peers_ratio));
        json.key("peers_lan_server_cpu_s");
        json.f64(round3(m.peers_lan.server_cpu_seconds));
        json.key("peers_nginx_server_cpu_s");
        json.f64(round3(m.peers_nginx.server_cpu_seconds));
        json.key("peers_cpu_ratio");
        json.f64(round3(peers_cpu_ratio));
    }
    json.key("host_sha256_mib_per_s");
    json.f64(round3(m.host_hash_mib_s));
    json.key("openssl_sha256_mib_per_s");
    json.f64(round3(m.openssl_mib_s));
    json.key("lan_fetch_share");
    json.f64(round3(lan_share));
    json.key("url_fetch_share");
    json.f64(round3(url_share));
    json.key("hash_share");
    json.f64(round3(hash_share));
    json.key("serve_ratio");
    json.f64(round3(serve_ratio));
    json.key("targets");
    json.begin_object();
    json.key("lan_fetch_share");
    json.boolean(lan_share_ok);
    json.key("url_fetch_share");
    json.boolean(url_share_ok);
    json.key("lan_fetch_rss");
    json.boolean(lan_rss_ok && lan_growth_ok);
    json.key("url_fetch_rss");
    json.boolean(url_rss_ok && url_growth_ok);
    json.key("hash_share");
    json.boolean(hash_ok);
    json.key("serve_ratio");
    json.boolean(serve_ok);
    if (m.peers > 0) {
        json.key("peers_ratio");
        json.boolean(peers_ok);
        json.key("peers_cpu_ratio");
        json.boolean(peers_cpu_ok);
    }
    json.end_object();
    json.end_object();
    std::printf("%s\n", json.text().c_str());
}

int usage() {
    std::fprintf(
        stderr,
        "usage: tarnevo_bench_fetch make FOLDER SIZE_MIB\n"
        "       tarnevo_bench_fetch free-port\n"
        "       tarnevo_bench_fetch serve ROOT CAFE_ID AUTH_HASH\n"
        "       tarnevo_bench_fetch fetch ROOT DIGEST CAFE_ID AUTH_HASH (--peer ADDR | --url URL)\n"
        "       tarnevo_bench_fetch measure --asset FILE --lan ADDR --nginx URL --cafe ID --auth HASH "
        "--work FOLDER [--runs N] [--fetcher FILE]\n"
        "                           [--peer-asset FILE --peers N --lan-pid PID --nginx-pid PID]\n");
    return 2;
}

int measure(const std::vector<std::string>& args) {
    Options options;
    bool ok = args.size() % 2 == 0;
    for (std::size_t i = 2; ok && i + 1 < args.size(); i += 2) {
        const std::string& name = args[i];
        const std::string& value = args[i + 1];
        if (name == "--asset") {
            options.asset = host::path_from_utf8(value);
        } else if (name == "--lan") {
            options.lan_addr = value;
        } else if (name == "--nginx") {
            options.nginx_url = value;
        } else if (name == "--cafe") {
            options.cafe_id = value;
        } else if (name == "--auth") {
            options.auth_hash = value;
        } else if (name == "--work") {
            options.work = host::path_from_utf8(value);
        } else if (name == "--runs" && parse_count(value)) {
            options.runs = *parse_count(value);
        } else if (name == "--fetcher") {
            options.fetcher = host::path_from_utf8(value);
        } else if (name == "--peer-asset") {
            options.peer_asset = host::path_from_utf8(value);
        } else if (name == "--peers" && parse_count(value)) {
            options.peers = *parse_count(value);
        } else if (name == "--lan-pid" && parse_count(value)) {
            options.lan_pid = static_cast<long>(*parse_count(value));
        } else if (name == "--nginx-pid" && parse_count(value)) {
            options.nginx_pid = static_cast<long>(*parse_count(value));
        } else {
            ok = false;
        }
    }
    if (!ok || options.asset.empty() || options.lan_addr.empty() || options.nginx_url.empty() ||
        options.cafe_id.empty() || options.auth_hash.empty() || options.work.empty() ||
        (!options.peer_asset.empty() && (options.lan_pid == 0 || options.nginx_pid == 0))) {
        return usage();
    }
    auto measured = measure_all(options);
    if (!measured) {
        std::fprintf(stderr, "measure: %s\n", measured.error().c_str());
        return 1;
    }
    report(*measured);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = host::command_line_args(argc, argv);
    const std::string mode = args.size() > 1 ? args[1] : "";
    if (mode == "make" && args.size() == 4) {
        const auto size_mib = parse_count(args[3]);
        if (!size_mib) return usage();
        return make_asset(host::path_from_utf8(args[2]), *size_mib);
    }
    if (mode == "free-port" && args.size() == 2) return free_port();
    if (mode == "serve" && args.size() == 5) return serve(host::path_from_utf8(args[2]), args[3], args[4]);
    if (mode == "fetch" && args.size() == 8 && (args[6] == "--peer" || args[6] == "--url")) {
        const bool from_peer = args[6] == "--peer";
        return fetch_once(host::path_from_utf8(args[2]), args[3], args[4], args[5],
                          from_peer ? std::optional(args[7]) : std::nullopt, from_peer ? "" : args[7]);
    }
    if (mode == "measure") return measure(args);
    return usage();
}
