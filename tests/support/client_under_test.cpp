#include "support/client_under_test.hpp"

#include "host/app_window.hpp"
#include "host/crypto.hpp"
#include "json/parse.hpp"
#include "support/files.hpp"
#include "support/process_watch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace tarnevo::test {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

std::string built_path(const char* path) {
#ifdef _WIN32
    if (path[0] == '/') return std::string("Z:") + path;
#endif
    return path;
}

namespace {

// What the stand-in browser recorded; none while there is no whole record to read.
std::optional<BootInfo> read_browser_log(const fs::path& log) {
    BootInfo info;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) info.browser_args.push_back(line);
    if (info.browser_args.empty()) return std::nullopt;
    const std::string prefix = "--app=http://127.0.0.1:";
    const std::string& app = info.browser_args[0];
    if (!app.starts_with(prefix)) return std::nullopt;
    auto slash = app.find("/boot?token=", prefix.size());
    if (slash == std::string::npos) return std::nullopt;
    info.port = static_cast<unsigned short>(std::stoi(app.substr(prefix.size(), slash - prefix.size())));
    info.token = app.substr(slash + std::string("/boot?token=").size());
    return info;
}

// Reads what the stand-in browser recorded once it can be read; none when the
// client ended or the time ran out first. The log can be there a moment before
// it can be opened: on Windows the stand-in's rename still holds it open with
// delete access, and an open that does not share deletion is refused.
std::optional<BootInfo> wait_for_browser(const fs::path& log, ChildProcess& client) {
    std::optional<BootInfo> info;
    wait_until([&] { return (info = read_browser_log(log)) || client.wait(0ms); }, 120s);
    return info;
}

std::string recorded_by_browser(const fs::path& log) {
    std::ifstream recorded(log);
    return std::string((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
}

}  // namespace

ClientUnderTest::ClientUnderTest() {
    root_ = fs::temp_directory_path() / ("tarnevo-e2e-" + host::uuid_v4_hex());
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "config");
    log_ = root_ / "browser.log";
    // The stand-in browser is started where it was built: the client tries
    // it before any browser the machine has, and nothing is copied anywhere.
    env_ = {{"LOCALAPPDATA", (root_ / "data").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"TARNEVO_FAKE_BROWSER_LOG", log_.string()},
            {host::TEST_BROWSER_ENV, built_path(TARNEVO_FAKE_BROWSER_EXE)}};
#ifndef _WIN32
    // No display, so no idle time: the desk always has a player at it, the
    // same on every machine the tests run on (unless a test gives it one).
    env_["DISPLAY"] = "";
#endif
}

ClientUnderTest::~ClientUnderTest() {
    process_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
}

bool ClientUnderTest::start(const std::vector<std::string>& args) {
    // A start after a quit keeps the data folder; the address it waits for is
    // the one this start records, not the last one's.
    if (!forget_boot()) return false;
    const std::string program = program_.empty() ? built_path(TARNEVO_CLIENT_EXE) : program_;
    process_ = std::make_unique<ChildProcess>(program, args, env_);
    if (!process_->started()) {
        ADD_FAILURE() << "the client did not start";
        return false;
    }
    auto boot = wait_for_browser(log_, *process_);
    if (!boot) {
        const auto status = process_->wait(0ms);
        ADD_FAILURE() << "the client never opened its boot page ("
                      << (status ? "it exited with " + std::to_string(*status)
                                 : std::string("it is still running"))
                      << "); the browser recorded: " << recorded_by_browser(log_);
        return false;
    }
    boot_ = std::move(*boot);
    return true;
}

bool ClientUnderTest::forget_boot() {
    std::error_code ec;
    if (!fs::remove(log_, ec) && ec) {
        ADD_FAILURE() << "the last start's browser log stays: " << ec.message();
        return false;
    }
    return true;
}

bool ClientUnderTest::wait_for_new_boot(std::chrono::milliseconds limit) {
    std::optional<BootInfo> boot;
    if (!wait_until([&] { return (boot = read_browser_log(log_)).has_value(); }, limit)) {
        ADD_FAILURE() << "no client opened its boot page; the browser recorded: "
                      << recorded_by_browser(log_);
        return false;
    }
    boot_ = std::move(*boot);
    return true;
}

fs::path ClientUnderTest::data_folder() const {
    return root_ / "data" / "TarnevoCafe";
}

HttpReply ClientUnderTest::call(http::verb method, const std::string& target, const std::string& body) {
    std::vector<std::pair<std::string, std::string>> headers = {{"x-tarnevo-local-token", boot_.token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return http_request(boot_.port, method, target, headers, body);
}

std::future<std::optional<HttpReply>> ClientUnderTest::call_later(http::verb method,
                                                                  const std::string& target) {
    return std::async(std::launch::async, [this, method, target]() -> std::optional<HttpReply> {
        try {
            return call(method, target);
        } catch (...) {
            return std::nullopt;
        }
    });
}

std::vector<std::string> ClientUnderTest::update_part_files() const {
    return names_starting_with(data_folder(), "TarnevoCafe.new.exe.part-");
}

json::Value ClientUnderTest::state() {
    auto reply = call(http::verb::get, "/local/state");
    auto parsed = json::parse(reply.body());
    if (reply.result() != http::status::ok || !parsed || !parsed.value().is_object()) {
        ADD_FAILURE() << "no state: " << reply.body();
        return json::Value(json::Object{});
    }
    return std::move(parsed.value());
}

void expect_signed_in_as(ClientUnderTest& client, std::string_view cafe, std::string_view desk) {
    const json::Value state = client.state();
    const json::Value* signed_in = state.find("signed_in");
    const json::Value* config = state.find("config");
    ASSERT_TRUE(signed_in && config);
    EXPECT_TRUE(signed_in->is_bool() && signed_in->as_bool());
    const json::Value* cafe_id = config->find("cafe_id");
    const json::Value* desk_id = config->find("desk_id");
    ASSERT_TRUE(cafe_id && desk_id && cafe_id->is_string() && desk_id->is_string());
    EXPECT_EQ(cafe_id->as_string(), cafe);
    EXPECT_EQ(desk_id->as_string(), desk);
}

std::optional<int> ClientUnderTest::quit() {
    call(http::verb::post, "/local/quit");
    return process_->wait(60s);
}

}  // namespace tarnevo::test
