/*
 * Plays the service's HTTP side for a desk from canned state that a test may change while the
 * server runs. Plain requests reach Impl::answer on the FakeMaster's thread, while setters,
 * getters and waits run on the caller's thread, so one mutex guards the state they share and a
 * condition variable wakes a test waiting for an upload. Answers are worked out at request time,
 * so a setter affects the next request. The free functions at the end build a task whose URLs lead
 * back to these routes and pick messages out of a MasterRecord.
 */
#include "support/fake_service.hpp"

#include "host/crypto.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#include <condition_variable>
#include <mutex>

namespace tarnevo::test {

namespace {

// Keep these prefixes as arrays: answer() strips them with `sizeof - 1`, which counts the
// characters without the closing NUL, 7 for "/files/". On a pointer it would give the pointer's
// size instead.
constexpr char FILES[] = "/files/";
constexpr char UPLOADS[] = "/upload/";
// Where a desk looks for a release whose manifest names no download URL.
constexpr char DEFAULT_RELEASE_PATH[] = "/downloads/TarnevoCafe.exe";

const char DEFAULT_CAFE_STATUS[] =
    R"({"email":"owner@cafe.test","microusd":1250000,"burst_credit":0,"withdrawable_microusd":750000,)"
    R"("clearing_microusd":500000,"my_desks_online":1,"network_desks_online":12})";
const char DEFAULT_BALANCE[] = R"({"microusd":1250000,"burst_credit":0})";
// Where the boot page hands the window over: the service's web application,
// which this stand-in only names. The bridge and token stay in the address.
const char CAFE_PAGE[] =
    "<!doctype html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tarnevo service (stand-in)</title></head>\n"
    "<body><h1>Tarnevo service</h1><p>The service's web application would open here.</p></body></html>\n";

HttpAnswer json_answer(unsigned status, std::string body) {
    return HttpAnswer{status, std::move(body), "application/json"};
}

std::string error_body(const std::string& text) {
    return json::write_compact(json::Value(json::Object{{"error", text}}));
}

// A missing member and one that is not a string look the same to the caller: both give nullopt.
std::optional<std::string> member_text(const json::Value& object, std::string_view key) {
    const json::Value* member = object.find(key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return member->as_string();
}

struct Account {
    std::string password;
    std::string session;
};

}  // namespace

// The HTTP handler and the default token check both capture `this`, so an Impl must stay at one
// address; FakeService keeps it behind a unique_ptr.
struct FakeService::Impl {
    explicit Impl(std::uint16_t port) : master(port) {
        master.on_http([this](const HttpExchange& request) { return answer(request); });
    }

    // Runs with the mutex held from start to end, and the mutex is not recursive, so nothing
    // called from here may use a FakeService method that locks. The first matching route wins, and
    // nullopt becomes a 404.
    std::optional<HttpAnswer> answer(const HttpExchange& request) {
        std::unique_lock lock(mutex);
        // Recorded before any route is tried, so requests() also shows those that end in 401 or
        // 404.
        seen.push_back(request);
        changed.notify_all();
        // Without a '?' find gives npos and substr keeps the whole target; "/files/a.bin?x=1"
        // becomes "/files/a.bin".
        const std::string path = request.target.substr(0, request.target.find('?'));
        const bool read = request.method == "GET" || request.method == "HEAD";

        // Scripted answers come first and skip the token check, so they can replace even an
        // authorised route. A HEAD request finds them too.
        if (read) {
            if (auto scripted = get_answers.find(path); scripted != get_answers.end())
                return scripted->second;
        }
        if (path == "/api/health" && read) return json_answer(health, R"({"ok":true})");
        if (path == "/v1/credits/balance" && read) return authorised(request, balance);
        if (path == "/v1/cafe/status" && read) {
            // This comes before the token check, so a cleared status gives 404 whatever the token.
            if (!status) return std::nullopt;
            return authorised(request, *status);
        }
        if (path == "/api/auth/login" && request.method == "POST") return login(request.body);
        if (path == "/cafe" && read) return HttpAnswer{200, CAFE_PAGE, "text/html; charset=utf-8"};
        if (path == "/api/cafe/release" && read) return json_answer(release_status, release);
        // The rest of the path is the key: "/upload/t1.exr" is stored as "t1.exr", the name
        // wait_for_upload takes. A second PUT to the same name replaces the first body.
        if (path.starts_with(UPLOADS) && request.method == "PUT") {
            uploads[path.substr(sizeof UPLOADS - 1)] = request.body;
            changed.notify_all();
            return HttpAnswer{200, {}, {}};
        }
        if (path.starts_with(FILES) && read) {
            auto file = files.find(path.substr(sizeof FILES - 1));
            if (file == files.end()) return std::nullopt;
            return HttpAnswer{200, file->second, "application/octet-stream"};
        }
        return std::nullopt;
    }

    // A missing Authorization header becomes an empty string, which fails the prefix test and gets
    // 401. The scheme must be spelled "Bearer " exactly, with its one space.
    HttpAnswer authorised(const HttpExchange& request, const std::string& body) {
        const std::string prefix = "Bearer ";
        const std::string credential = request.header("Authorization").value_or("");
        if (!credential.starts_with(prefix) || !accepted(credential.substr(prefix.size()))) {
            return json_answer(401, error_body("invalid token"));
        }
        return json_answer(200, body);
    }

    // A body that is not a JSON object gets 400. A missing e-mail, an unknown account and a wrong
    // password share one 401.
    HttpAnswer login(const std::string& body) {
        auto parsed = json::parse(body);
        if (!parsed || !parsed.value().is_object()) return json_answer(400, error_body("bad request"));
        const json::Value credentials = std::move(parsed.value());
        const auto email = member_text(credentials, "email");
        const auto password = member_text(credentials, "password");
        auto account = email ? accounts.find(*email) : accounts.end();
        // The order matters: `account` may be end(), so that is tested before its password is
        // read. Past this check `email` is known to hold a value.
        if (account == accounts.end() || !password || *password != account->second.password) {
            return json_answer(401, error_body("invalid e-mail or password"));
        }
        return json_answer(200, json::write_compact(json::Value(
                                    json::Object{{"email", *email}, {"session", account->second.session}})));
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Called with the mutex held.
    std::function<bool(const std::string&)> accepted = [this](const std::string& token) {
        // Reads `accounts` without locking, because the caller already holds the mutex. Sessions
        // are looked up at each call, so accounts added later count at once.
        if (token.starts_with("tarnevo_sk")) return true;
        for (const auto& [email, account] : accounts) {
            if (account.session == token) return true;
        }
        return false;
    };
    unsigned health = 200;
    std::optional<std::string> status = std::string(DEFAULT_CAFE_STATUS);
    std::string balance = DEFAULT_BALANCE;
    std::map<std::string, Account> accounts;
    std::map<std::string, std::string> files;
    std::string release = R"({"available":false})";
    unsigned release_status = 200;
    std::map<std::string, HttpAnswer> get_answers;
    std::map<std::string, std::string> uploads;
    std::vector<HttpExchange> seen;

    // Last, so its thread stops before the state its handler reads goes away.
    FakeMaster master;
};

FakeService::FakeService(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}
// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
FakeService::~FakeService() = default;

std::uint16_t FakeService::port() const {
    return impl_->master.port();
}

std::string FakeService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

FakeMaster& FakeService::master() {
    return impl_->master;
}

// Replaces the default check entirely: sessions from add_account pass only if the new function
// takes them. It runs under the mutex, so it must not call back into this object's locking
// methods, and it must not be empty, since calling an empty std::function throws.
void FakeService::accept_tokens(std::function<bool(const std::string&)> accepted) {
    std::lock_guard lock(impl_->mutex);
    impl_->accepted = std::move(accepted);
}

bool FakeService::accepts(const std::string& token) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted(token);
}

void FakeService::health_status(unsigned status) {
    std::lock_guard lock(impl_->mutex);
    impl_->health = status;
}

void FakeService::cafe_status(std::optional<std::string> body) {
    std::lock_guard lock(impl_->mutex);
    impl_->status = std::move(body);
}

void FakeService::credits_balance(std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->balance = std::move(body);
}

// Adding the same e-mail again replaces both password and session, so the default check stops
// taking the old session unless another account has it.
void FakeService::add_account(std::string email, std::string password, std::string session) {
    std::lock_guard lock(impl_->mutex);
    impl_->accounts[std::move(email)] = Account{std::move(password), std::move(session)};
}

void FakeService::serve_file(const std::string& name, std::string bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->files[name] = std::move(bytes);
}

void FakeService::release_manifest(std::string body, unsigned status) {
    std::lock_guard lock(impl_->mutex);
    impl_->release = std::move(body);
    impl_->release_status = status;
}

// The hash is taken while `bytes` is still whole, before the move into the answer. The mutex is
// not held here because both calls below lock it themselves.
void FakeService::offer_release(const std::string& version, std::string bytes) {
    json::Object manifest{{"available", true}, {"version", version}, {"sha256", host::sha256_hex(bytes)}};
    release_manifest(json::write_compact(json::Value(std::move(manifest))));
    answer_get(DEFAULT_RELEASE_PATH, HttpAnswer{200, std::move(bytes), "application/octet-stream"});
}

// `path` must match exactly and carry no query, since answer() cuts the query off before the
// lookup.
void FakeService::answer_get(std::string path, HttpAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->get_answers[std::move(path)] = std::move(answer);
}

// The name goes in unescaped, so it should need no URL escaping; with "a?b" the lookup would see
// only "a".
std::string FakeService::file_url(const std::string& name) const {
    return base_url() + FILES + name;
}

std::string FakeService::upload_url(const std::string& name) const {
    return base_url() + UPLOADS + name;
}

std::vector<HttpExchange> FakeService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

// Waiting releases the mutex, which lets the server thread store the upload. A body that has
// already arrived is returned at once, and it stays stored, so a later call can get it again.
std::optional<std::string> FakeService::wait_for_upload(const std::string& name,
                                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->uploads.contains(name); }))
        return std::nullopt;
    return impl_->uploads.at(name);
}

// For task "t1" the output key is "out/t1.exr" but the upload is stored as "t1.exr", so a test
// waits for that name. The URLs carry the service's current port.
std::string render_task_json(const FakeService& service, const std::string& task_id,
                             const std::string& scene_name) {
    json::Object task{
        {"t", "render_task"},
        {"task_id", task_id},
        {"attempt", 1},
        {"frame", 3},
        {"res_x", 64},
        {"res_y", 36},
        {"samples", 2},
        {"output_key", "out/" + task_id + ".exr"},
        {"scene_url", service.file_url(scene_name)},
        {"output_put_url", service.upload_url(task_id + ".exr")},
    };
    return json::write_compact(json::Value(std::move(task)));
}

// Text that does not parse, a missing member, a member of another type and an empty string all
// give "".
std::string string_member(const std::string& json_text, std::string_view key) {
    auto parsed = json::parse(json_text);
    if (!parsed) return {};
    const json::Value value = std::move(parsed.value());
    return member_text(value, key).value_or("");
}

// Messages that do not parse or have no string "t" compare as "", so they are left out for any
// non-empty `type`.
std::vector<std::string> messages_of_type(const MasterRecord& record, std::string_view type) {
    std::vector<std::string> found;
    for (const auto& text : record.texts) {
        if (string_member(text, "t") == type) found.push_back(text);
    }
    return found;
}

}  // namespace tarnevo::test
