// The dev service: the Tarnevo service's routes and scheduler on loopback,
// enough to sign a desk in and watch it render.
//
//   tarnevo_dev_service [--port N] [--port-file FILE] [--scene FILE]
//                       [--release FILE [--release-version TEXT]]
//
// It takes API keys that start with "tarnevo_sk" and an e-mail sign-in of its
// dev account (printed at start), hands every desk that reports itself free a
// render task for the sample scene (the bytes of --scene, else a small
// stand-in), takes the upload and checks its hash against the desk's answer.
// With --release it offers the bytes of FILE as the client release (version
// TEXT, "dev" unless given) that a desk installs on POST /local/update.
// What happens is printed line by line.

#include "support/fake_service.hpp"

#include "host/crypto.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tarnevo::test {

void report_server_failure(const std::string& what) {
    std::cerr << "dev service: " << what << std::endl;
}

}  // namespace tarnevo::test

namespace {

using tarnevo::test::FakeService;
using tarnevo::test::ReplyToDesk;
namespace json = tarnevo::json;

constexpr char SCENE_NAME[] = "sample.blend";
constexpr char DEV_EMAIL[] = "dev@tarnevo.test";
constexpr char DEV_PASSWORD[] = "tarnevo-dev";
// The key of a desk signed in by e-mail, as the service hands out sessions.
constexpr char DEV_SESSION[] = "tarnevo_session_dev";
constexpr char STAND_IN_SCENE[] = "stand-in scene for the dev service\n";

std::string text_of(const json::Value& object, std::string_view key) {
    const json::Value* member = object.find(key);
    return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

void say(const std::string& line) {
    std::cout << line << std::endl;
}

// Every call comes from the fake master's one thread.
class Scheduler {
public:
    Scheduler(FakeService& service, const std::string& scene)
        : service_(service), scene_sha256_(tarnevo::host::sha256_hex(scene)) {}

    void on_message(const std::string& text, const ReplyToDesk& reply) {
        auto parsed = json::parse(text);
        if (!parsed || !parsed.value().is_object()) return;
        const json::Value message = std::move(parsed.value());
        const std::string type = text_of(message, "t");
        if (type == "master_hello") {
            on_hello(message, reply);
        } else if (type == "desk_state") {
            const std::string desk = text_of(message, "desk_id");
            const std::string state = text_of(message, "state");
            say("desk " + desk + " is " + state);
            if (state == "free") hand_task(desk, reply);
        } else if (type == "render_result") {
            on_result(message);
        } else if (type == "render_fail") {
            const std::string desk = text_of(message, "desk_id");
            say("desk " + desk + " failed " + text_of(message, "task_id") + ": " +
                text_of(message, "reason"));
            outstanding_.erase(desk);
        }
    }

private:
    void on_hello(const json::Value& hello, const ReplyToDesk& reply) {
        const json::Value* desks = hello.find("desks");
        if (desks == nullptr || !desks->is_array() || desks->as_array().empty()) return;
        const json::Value& desk = desks->as_array().front();
        const std::string desk_id = text_of(desk, "desk_id");
        const std::string key = text_of(hello, "key");
        if (!service_.accepts(key)) {
            say("refused desk " + desk_id +
                ": its key is neither a tarnevo_sk key nor the dev account's session");
            service_.master().close();
            return;
        }
        signed_in_.insert(desk_id);
        outstanding_.erase(desk_id);  // a task of an earlier connection is not coming back
        const std::string state = text_of(desk, "state");
        const char* how = key == DEV_SESSION ? "signed in by e-mail" : "signed in with an API key";
        say("desk " + desk_id + " of cafe " + text_of(hello, "cafe_id") + " connected, " + how + " (" +
            state + ")");
        if (state == "free") hand_task(desk_id, reply);
    }

    void hand_task(const std::string& desk, const ReplyToDesk& reply) {
        if (!signed_in_.contains(desk) || outstanding_.contains(desk)) return;
        const std::string id = "sample-" + std::to_string(next_task_++);
        outstanding_[desk] = id;
        json::Object task{
            {"t", "render_task"},
            {"task_id", id},
            {"attempt", 1},
            {"desk_id", desk},
            {"scene_url", service_.file_url(SCENE_NAME)},
            {"scene_sha256", scene_sha256_},
            {"output_put_url", service_.upload_url(id + ".exr")},
            {"output_key", "renders/" + id + ".exr"},
            {"frame", 1},
            {"samples", 16},
            {"res_x", 320},
            {"res_y", 180},
        };
        reply(json::write_compact(json::Value(std::move(task))));
        say("sent " + id + " to desk " + desk);
    }

    void on_result(const json::Value& result) {
        const std::string desk = text_of(result, "desk_id");
        const std::string id = text_of(result, "task_id");
        outstanding_.erase(desk);
        const std::string reported = text_of(result, "output_sha256");
        auto upload = service_.wait_for_upload(id + ".exr", std::chrono::milliseconds(0));
        const bool matches = upload && tarnevo::host::sha256_hex(*upload) == reported;
        say("desk " + desk + " rendered " + id + ": " + std::to_string(upload ? upload->size() : 0) +
            " bytes uploaded, " + (matches ? "hash verified" : "hash does NOT match the upload"));
    }

    FakeService& service_;
    std::string scene_sha256_;
    std::set<std::string> signed_in_;
    std::map<std::string, std::string> outstanding_;  // desk -> task
    unsigned next_task_ = 1;
};

int usage() {
    std::cerr << "usage: tarnevo_dev_service [--port N] [--port-file FILE] [--scene FILE]"
                 " [--release FILE [--release-version TEXT]]\n";
    return 2;
}

bool read_file(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << path << "\n";
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long port = 0;
    std::string port_file;
    std::string scene = STAND_IN_SCENE;
    std::optional<std::string> release;
    std::string release_version = "dev";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--port") {
            try {
                port = std::stoul(value);
            } catch (const std::exception&) {
                return usage();
            }
            if (port > 65535) return usage();
        } else if (arg == "--port-file") {
            port_file = value;
        } else if (arg == "--scene") {
            if (!read_file(value, scene)) return 1;
        } else if (arg == "--release") {
            if (!read_file(value, release.emplace())) return 1;
        } else if (arg == "--release-version") {
            release_version = value;
        } else {
            return usage();
        }
    }

    FakeService service(static_cast<std::uint16_t>(port));
    service.serve_file(SCENE_NAME, scene);
    service.add_account(DEV_EMAIL, DEV_PASSWORD, DEV_SESSION);
    if (release) service.offer_release(release_version, std::move(*release));
    Scheduler scheduler(service, scene);
    service.master().on_text([&scheduler](const std::string& text, const ReplyToDesk& reply) {
        scheduler.on_message(text, reply);
    });

    say("Dev service: " + service.base_url() + " (sign in with any API key that starts with tarnevo_sk)");
    say(std::string("Dev account for e-mail sign-in: ") + DEV_EMAIL + ", password " + DEV_PASSWORD);
    if (release) say("Offering release " + release_version + " at /api/cafe/release");
    if (!port_file.empty()) {
        // Written under another name and renamed, so a reader never sees half of it.
        const std::string part = port_file + ".part";
        std::ofstream(part) << service.port() << "\n";
        if (std::rename(part.c_str(), port_file.c_str()) != 0) return 1;
    }

    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([](const boost::system::error_code&, int) {});
    io.run();
    say("Dev service stopped.");
    return 0;
}
