// Kills the real client with SIGKILL while it saves its settings, over and
// over, and checks after every kill what a desk would find at its next start.
// bench/run-save-kill runs it inside a private network namespace, beside the
// dev service, with the environment the client needs (LOCALAPPDATA,
// XDG_CONFIG_HOME, and a stand-in browser first on PATH that writes the boot
// page's address to BOOT-FILE).
//
//     tarnevo_bench_save_kill --client FILE --boot-file FILE --service URL
//                             [--saves N] [--seed N] [--max-delay-us N]
//
// Each round starts the client, checks that it came up signed in with the
// settings the last check found on disk, lets it finish 0 to 3 settings saves,
// sends one more and kills the client a random time after sending it: between
// 0 and --max-delay-us (by default one and a half times the median time a
// save has taken so far, so that most kills land inside a save). Then, with
// the client's own loader, config.json must load, hold the settings of the
// last answered save or of the one in flight (never a mix), and still hold
// the sign-in token; and no file of the data or configuration folder may hold
// the token in the clear. The first round signs the desk in with a random
// API key through the local API. Rounds go on until --saves saves were sent.
//
// Prints the counts; exits 1 when any check failed, 2 on a bad command line.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "host/crypto.hpp"
#include "host/file_io.hpp"
#include "host/paths.hpp"
#include "json/parse.hpp"
#include "state/config.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

constexpr auto BOOT_LIMIT = 60s;
// Longer than any answer takes; a client that stops answering is a failure.
constexpr timeval ANSWER_LIMIT{30, 0};
constexpr std::size_t ERRORS_SHOWN = 10;

std::optional<std::uint64_t> parse_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Counts {
    std::uint64_t rounds = 0;
    std::uint64_t saves_sent = 0;
    std::uint64_t saves_answered = 0;
    std::uint64_t kills = 0;
    std::uint64_t kills_before_answer = 0;      // the save in flight had not been answered
    std::uint64_t kills_leaving_temporary = 0;  // a half-written temporary file was left
    std::uint64_t in_flight_on_disk = 0;        // the unanswered save had reached config.json
    std::uint64_t loads_failed = 0;
    std::uint64_t wrong_settings = 0;
    std::uint64_t token_lost = 0;
    std::uint64_t token_in_clear = 0;
    std::uint64_t starts_wrong = 0;
    std::uint64_t other_failures = 0;
};

class Failures {
public:
    void add(std::uint64_t& counter, const std::string& what) {
        ++counter;
        if (shown_.size() < ERRORS_SHOWN) shown_.push_back(what);
    }
    void print() const {
        for (const auto& what : shown_) std::fprintf(stderr, "save-kill: %s\n", what.c_str());
    }

private:
    std::vector<std::string> shown_;
};

// The settings of save number `n`: every field it sets names the save, so a
// file that mixes two saves shows.
struct Settings {
    std::string blender_path;
    std::uint64_t idle_threshold_secs = 0;

    static Settings of_save(std::uint64_t n) {
        return {"/bench/save-kill/blender-" + std::to_string(n), 10 + n % 3000};
    }
    std::string json() const {
        return R"({"blender_path":")" + blender_path + R"(","idle_threshold_secs":)" +
               std::to_string(idle_threshold_secs) + "}";
    }
    bool matches(const tarnevo::ClientConfig& config) const {
        return config.blender_path == blender_path && config.idle_threshold_secs == idle_threshold_secs;
    }
};

class Client {
public:
    Client(std::string program, fs::path boot_file)
        : program_(std::move(program)), boot_(std::move(boot_file)) {}
    ~Client() { kill(); }

    // Starts the client and waits for its boot page's address.
    bool start(std::string& error) {
        std::error_code ec;
        fs::remove(boot_, ec);
        std::vector<char*> argv = {program_.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (boot_.parent_path() / "client.log").string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            error = "cannot start " + program_ + ": " + std::strerror(spawned);
            return false;
        }
        const auto until = Clock::now() + BOOT_LIMIT;
        while (Clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error = "the client exited before it opened its boot page";
                return false;
            }
            auto text = tarnevo::host::read_whole_file(boot_);
            if (text && read_boot(*text)) return true;
            std::this_thread::sleep_for(2ms);
        }
        error = "the client did not open its boot page within a minute";
        return false;
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // A whole request and its answer; none when the connection failed.
    std::optional<http::response<http::string_body>> call(http::verb method, const std::string& target,
                                                          const std::string& body) {
        auto socket = send(method, target, body);
        if (!socket) return std::nullopt;
        return receive(*socket);
    }

    // Sends the request and leaves its answer to `receive`.
    std::optional<tcp::socket> send(http::verb method, const std::string& target, const std::string& body) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ec);
        if (ec) return std::nullopt;
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &ANSWER_LIMIT, sizeof ANSWER_LIMIT);
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        request.set("x-tarnevo-local-token", token_);
        if (!body.empty()) request.set(http::field::content_type, "application/json");
        request.body() = body;
        request.prepare_payload();
        http::write(socket, request, ec);
        if (ec) return std::nullopt;
        return socket;
    }

    static std::optional<http::response<http::string_body>> receive(tcp::socket& socket) {
        boost::system::error_code ec;
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response, ec);
        if (ec) return std::nullopt;
        return response;
    }

private:
    bool read_boot(const std::string& address) {
        const std::string prefix = "http://127.0.0.1:";
        const auto boot = address.find("/boot?token=");
        if (!address.starts_with(prefix) || boot == std::string::npos) return false;
        auto port = parse_number(address.substr(prefix.size(), boot - prefix.size()));
        if (!port) return false;
        port_ = static_cast<unsigned short>(*port);
        token_ = address.substr(boot + std::string("/boot?token=").size());
        while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
        return !token_.empty();
    }

    std::string program_;
    fs::path boot_;
    pid_t pid_ = -1;
    asio::io_context io_;
    unsigned short port_ = 0;
    std::string token_;
};

// Files under `folder` whose bytes contain `secret`.
std::vector<fs::path> files_holding(const fs::path& folder, const std::string& secret) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
        auto bytes = tarnevo::host::read_whole_file(it->path());
        if (bytes && bytes->find(secret) != std::string::npos) found.push_back(it->path());
    }
    return found;
}

bool temporary_left(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("config.json.tmp-")) return true;
    }
    return false;
}

std::uint64_t median(std::vector<std::uint64_t> samples) {
    if (samples.empty()) return 0;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

// The state document's member `key` of `config`, or of the top level when `in_config` is false.
const tarnevo::json::Value* state_member(const tarnevo::json::Value& state, std::string_view key,
                                         bool in_config) {
    const tarnevo::json::Value* object = in_config ? state.find("config") : &state;
    return object == nullptr ? nullptr : object->find(key);
}

int usage() {
    std::fprintf(stderr,
                 "usage: tarnevo_bench_save_kill --client FILE --boot-file FILE --service URL"
                 " [--saves N] [--seed N] [--max-delay-us N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string client_program, service;
    fs::path boot_file;
    std::uint64_t saves = 1000, seed = 1, max_delay_us = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--client") {
            client_program = value;
        } else if (arg == "--boot-file") {
            boot_file = value;
        } else if (arg == "--service") {
            service = value;
        } else if (auto n = parse_number(value); n && arg == "--saves") {
            saves = *n;
        } else if (n && arg == "--seed") {
            seed = *n;
        } else if (n && arg == "--max-delay-us") {
            max_delay_us = *n;
        } else {
            return usage();
        }
    }
    if (client_program.empty() || boot_file.empty() || service.empty() || saves == 0) return usage();

    const auto found_data_folder = tarnevo::host::data_dir();
    if (!found_data_folder) return usage();
    const fs::path data_folder = *found_data_folder;
    const fs::path config_path = data_folder / "config.json";
    const auto config_home = std::getenv("XDG_CONFIG_HOME");
    if (config_home == nullptr) return usage();
    const fs::path key_folder = fs::path(config_home) / "TarnevoCafe";

    std::mt19937_64 random(seed);
    const std::string api_key = "tarnevo_sk_" + tarnevo::host::uuid_v4_hex() + tarnevo::host::uuid_v4_hex();
    Counts counts;
    Failures failures;
    std::vector<std::uint64_t> save_us;
    std::vector<std::uint64_t> delays_us;
    // What the last check found on disk: the next start must come up with it.
    std::optional<Settings> on_disk;
    Client client(client_program, boot_file);

    while (counts.saves_sent < saves) {
        const std::string round = "round " + std::to_string(counts.rounds + 1);
        ++counts.rounds;
        std::string error;
        if (!client.start(error)) {
            failures.add(counts.other_failures, round + ": " + error);
            break;
        }
        if (counts.rounds == 1) {
            const std::string sign_in = R"({"api_url":")" + service + R"(","api_key":")" + api_key +
                                        R"(","cafe_id":"save-kill","desk_id":"SAVE-KILL"})";
            auto answer = client.call(http::verb::post, "/local/login/key", sign_in);
            if (!answer || answer->result() != http::status::ok) {
                failures.add(counts.other_failures,
                             round + ": the sign-in failed: " + (answer ? answer->body() : "no answer"));
                break;
            }
            auto signed_in = tarnevo::read_config_file(config_path);
            if (!signed_in || signed_in->auth_token != api_key) {
                failures.add(counts.other_failures, round + ": the sign-in saved no token");
                break;
            }
            on_disk = Settings{signed_in->blender_path, signed_in->idle_threshold_secs};
        }
        // The start came up signed in, with the settings found on disk.
        if (auto state = client.call(http::verb::get, "/local/state", {}); !state) {
            failures.add(counts.starts_wrong, round + ": no state after the start");
        } else if (auto parsed = tarnevo::json::parse(state->body()); !parsed) {
            failures.add(counts.starts_wrong, round + ": the state is no JSON");
        } else {
            const auto* signed_in = state_member(parsed.value(), "signed_in", false);
            const auto* path = state_member(parsed.value(), "blender_path", true);
            if (signed_in == nullptr || !signed_in->is_bool() || !signed_in->as_bool()) {
                failures.add(counts.starts_wrong, round + ": the client started signed out");
            }
            if ((path == nullptr || !path->is_string() || path->as_string() != on_disk->blender_path)) {
                failures.add(counts.starts_wrong, round + ": the client started without the saved settings");
            }
        }

        std::optional<Settings> answered;
        const std::uint64_t finished = std::uniform_int_distribution<std::uint64_t>(0, 3)(random);
        bool broken = false;
        for (std::uint64_t i = 0; i < finished && counts.saves_sent < saves - 1; ++i) {
            const Settings settings = Settings::of_save(++counts.saves_sent);
            const auto started = Clock::now();
            auto answer = client.call(http::verb::post, "/local/settings", settings.json());
            if (!answer || answer->result() != http::status::ok) {
                failures.add(counts.other_failures, round + ": a save was not answered");
                broken = true;
                break;
            }
            save_us.push_back(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count()));
            ++counts.saves_answered;
            answered = settings;
        }
        if (broken) break;

        const Settings in_flight = Settings::of_save(++counts.saves_sent);
        const std::uint64_t limit = max_delay_us != 0 ? max_delay_us : median(save_us) * 3 / 2;
        const std::uint64_t delay = std::uniform_int_distribution<std::uint64_t>(0, limit)(random);
        delays_us.push_back(delay);
        auto socket = client.send(http::verb::post, "/local/settings", in_flight.json());
        if (!socket) {
            failures.add(counts.other_failures, round + ": the last save could not be sent");
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        client.kill();
        ++counts.kills;
        const auto answer = Client::receive(*socket);
        const bool in_flight_answered = answer && answer->result() == http::status::ok;
        if (in_flight_answered) {
            ++counts.saves_answered;
        } else {
            ++counts.kills_before_answer;
        }
        if (temporary_left(data_folder)) ++counts.kills_leaving_temporary;

        // What the next start will load: the save in flight once it was
        // answered, else that one or the last one answered before it.
        const Settings before = answered ? *answered : *on_disk;
        auto loaded = tarnevo::read_config_file(config_path);
        if (!loaded) {
            failures.add(counts.loads_failed, round + ": config.json does not load");
        } else {
            if (loaded->auth_token != api_key)
                failures.add(counts.token_lost, round + ": the token was lost");
            if (in_flight.matches(*loaded)) {
                if (!in_flight_answered) ++counts.in_flight_on_disk;
                on_disk = in_flight;
            } else if (!in_flight_answered && before.matches(*loaded)) {
                on_disk = before;
            } else {
                failures.add(counts.wrong_settings,
                             round + ": config.json holds " + loaded->blender_path + ", not " +
                                 in_flight.blender_path +
                                 (in_flight_answered ? "" : " or " + before.blender_path));
                on_disk = Settings{loaded->blender_path, loaded->idle_threshold_secs};
            }
        }
        for (const fs::path& folder : {data_folder, key_folder}) {
            for (const fs::path& file : files_holding(folder, api_key)) {
                failures.add(counts.token_in_clear,
                             round + ": the token stands in the clear in " + file.string());
            }
        }
    }

    failures.print();
    std::sort(delays_us.begin(), delays_us.end());
    std::printf("save-kill: seed %llu, %llu rounds, %llu saves sent, %llu answered\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(counts.rounds),
                static_cast<unsigned long long>(counts.saves_sent),
                static_cast<unsigned long long>(counts.saves_answered));
    std::printf(
        "save-kill: a save takes %.2f ms (median); kills %.2f ms after the last save was sent (median, max "
        "%.2f)\n",
        static_cast<double>(median(save_us)) / 1000.0, static_cast<double>(median(delays_us)) / 1000.0,
        delays_us.empty() ? 0.0 : static_cast<double>(delays_us.back()) / 1000.0);
    std::printf(
        "save-kill: %llu kills: %llu before the save was answered (of which %llu had reached config.json),"
        " %llu leaving a temporary file\n",
        static_cast<unsigned long long>(counts.kills),
        static_cast<unsigned long long>(counts.kills_before_answer),
        static_cast<unsigned long long>(counts.in_flight_on_disk),
        static_cast<unsigned long long>(counts.kills_leaving_temporary));
    std::printf(
        "save-kill: loads failed %llu, wrong settings %llu, token lost %llu, token in the clear %llu,"
        " starts without the saved settings %llu, other failures %llu\n",
        static_cast<unsigned long long>(counts.loads_failed),
        static_cast<unsigned long long>(counts.wrong_settings),
        static_cast<unsigned long long>(counts.token_lost),
        static_cast<unsigned long long>(counts.token_in_clear),
        static_cast<unsigned long long>(counts.starts_wrong),
        static_cast<unsigned long long>(counts.other_failures));
    const bool clean = counts.loads_failed + counts.wrong_settings + counts.token_lost +
                           counts.token_in_clear + counts.starts_wrong + counts.other_failures ==
                       0;
    return clean ? 0 : 1;
}
