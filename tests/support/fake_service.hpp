#pragma once
// The Tarnevo service as a desk sees it, on one loopback port: the HTTP
// routes the client calls and the master WebSocket at /ws/master (the
// FakeMaster it holds). Each route answers from what the test scripted and
// every plain HTTP request is recorded. Besides the service's own routes it
// serves files under /files/ (scenes) and takes PUT uploads under /upload/
// (task outputs), standing in for the storage a task's URLs point at, and a
// small page at /cafe where the boot page hands the window over.
//
// The same code is the dev service of `tools/dev-service`, so it must not
// depend on the test framework.

#include "support/fake_master.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::test {

class FakeService {
public:
    // Listens on 127.0.0.1:`port`; 0 lets the system choose.
    explicit FakeService(std::uint16_t port = 0);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // http://127.0.0.1:<port>
    FakeMaster& master();

    // --- scripting -------------------------------------------------------
    // Which bearer tokens the authorised routes take; by default any that
    // starts with "tarnevo_sk" and the session of every account added below,
    // as the service takes the sessions it issued. Others get 401.
    void accept_tokens(std::function<bool(const std::string&)> accepted);
    // Whether the authorised routes take `token` now.
    bool accepts(const std::string& token) const;
    void health_status(unsigned status);  // /api/health; 200 by default
    // /v1/cafe/status: the JSON body, or nothing for a 404. By default a
    // small café with one desk online.
    void cafe_status(std::optional<std::string> body);
    void credits_balance(std::string body);  // /v1/credits/balance
    // /api/auth/login: an account that signs in with this password and gets
    // `session`. Without one every login answers 401.
    void add_account(std::string email, std::string password, std::string session);
    // GET /files/<name> answers with `bytes`.
    void serve_file(const std::string& name, std::string bytes);

    // GET /api/cafe/release answers `body` with `status`; until this is
    // called, 200 with a manifest that offers nothing.
    void release_manifest(std::string body, unsigned status = 200);
    // Offers `bytes` as release `version`: the manifest names their SHA-256
    // and no download URL, so the client takes the default path, which
    // serves them.
    void offer_release(const std::string& version, std::string bytes);
    // GET `path` (the target without its query) answers `answer`, ahead of
    // every other route.
    void answer_get(std::string path, HttpAnswer answer);

    std::string file_url(const std::string& name) const;
    std::string upload_url(const std::string& name) const;

    // --- what arrived ----------------------------------------------------
    std::vector<HttpExchange> requests() const;
    // The body of the last PUT to /upload/<name>, once it has arrived.
    std::optional<std::string> wait_for_upload(const std::string& name,
                                               std::chrono::milliseconds timeout = MASTER_WAIT) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A render task (frame 3, 64x36, 2 samples) for the scene served as
// `scene_name`, its output going to upload `task_id`.exr.
std::string render_task_json(const FakeService& service, const std::string& task_id,
                             const std::string& scene_name);

// The string member `key` of a JSON object text; empty when there is none.
std::string string_member(const std::string& json_text, std::string_view key);

// The desk's text messages of type `type`, in arrival order.
std::vector<std::string> messages_of_type(const MasterRecord& record, std::string_view type);

}  // namespace tarnevo::test
