#include "engine/self_update.hpp"

#include "base/notify_wait.hpp"
#include "base/powershell.hpp"
#include "base/process_wait_script.hpp"
#include "base/sleep.hpp"
#include "base/text.hpp"
#include "engine/preemption.hpp"
#include "host/atomic_file.hpp"
#include "host/folders.hpp"
#include "host/os_error.hpp"
#include "host/paths.hpp"
#include "json/parse.hpp"
#include "net/http_client.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <initializer_list>
#include <system_error>
#include <type_traits>

namespace tarnevo::engine {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::use_awaitable;

namespace {

// Filled with the staged file, then the executable twice.
constexpr std::string_view UPDATE_SWAP_SCRIPT =
    "Start-Sleep -Milliseconds 900; for ($i=0; $i -lt 20; $i++) { try { Move-Item -LiteralPath '{}' "
    "-Destination '{}' -Force -ErrorAction Stop; break } catch { Start-Sleep -Milliseconds 300 } }; "
    "Start-Process -FilePath '{}'";

// The rest of the swap for sh, after the wait for the old client ($1): $2
// is the staged file, $3 the executable. The download arrives without the
// execute bits the running program has.
constexpr std::string_view SWAP_SH_AFTER_WAIT = R"(sleep 0.9
chmod a+x "$2" 2>/dev/null
i=0
while [ "$i" -lt 20 ]; do
  mv -f -- "$2" "$3" 2>/dev/null && break
  sleep 0.3
  i=$((i+1))
done
exec "$3"
)";

constexpr std::string_view NO_RELEASE =
    "No downloadable TarnevoCafe.exe release is staged on the server yet.";
constexpr std::string_view NO_DIGEST = "Release manifest missing sha256 digest";
constexpr std::string_view BAD_DIGEST = "Invalid SHA-256 digest in release manifest";
constexpr std::string_view TOO_SMALL = "Downloaded update binary is unexpectedly small \u2014 aborting.";
constexpr std::string_view DIGEST_MISMATCH = "SHA-256 verification failed \u2014 update aborted.";
constexpr std::string_view UPDATE_RUNNING = "Another update is already in progress.";
constexpr std::string_view UPDATE_INSTALLED =
    "An update has already been installed; the client is restarting to finish it.";

// `pattern` with each "{}" replaced by the next value.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    auto value = values.begin();
    for (;;) {
        const auto slot = pattern.find("{}");
        if (slot == std::string_view::npos || value == values.end()) break;
        out += pattern.substr(0, slot);
        out += *value++;
        pattern.remove_prefix(slot + 2);
    }
    out += pattern;
    return out;
}

std::string quoted_path(const fs::path& path) {
    return powershell_quote(host::path_to_utf8(path));
}

// The path as the system names it: sh gets the bytes, never a text reading
// of them. (A template, so that only the branch of this platform's paths is
// compiled.)
template <class Path>
std::string path_argument(const Path& path) {
    if constexpr (std::is_same_v<typename Path::value_type, char>) {
        return path.native();
    } else {
        return host::path_to_utf8(path);
    }
}

const std::string* member_string(const json::Value& manifest, std::string_view key) {
    const json::Value* member = manifest.find(key);
    return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Holds the update stage for one update: back to none when it fails, so
// the next request may try again.
class UpdateTurn {
public:
    explicit UpdateTurn(AppState& state) : state_(state) {}
    UpdateTurn(const UpdateTurn&) = delete;
    UpdateTurn& operator=(const UpdateTurn&) = delete;
    ~UpdateTurn() {
        if (taken_) state_.update_stage = installed_ ? UpdateStage::installed : UpdateStage::none;
    }

    // None when this request may run; else why not.
    std::optional<std::string_view> take() {
        UpdateStage expected = UpdateStage::none;
        taken_ = state_.update_stage.compare_exchange_strong(expected, UpdateStage::running);
        if (taken_) return std::nullopt;
        return expected == UpdateStage::running ? UPDATE_RUNNING : UPDATE_INSTALLED;
    }
    void installed() { installed_ = true; }

private:
    AppState& state_;
    bool taken_ = false;
    bool installed_ = false;
};

// The manifest's base: the configured service URL without trailing slashes.
std::string release_base(AppState& state) {
    std::string base;
    {
        std::lock_guard lock(state.mutex);
        base = state.inner.config.api_url;
    }
    while (base.ends_with('/')) base.pop_back();
    return base;
}

boost::asio::awaitable<Result<ReleasePlan>> fetch_release_plan(net::HttpClient& client,
                                                               std::string_view base) {
    net::HttpRequest request;
    request.url = std::string(base) + "/api/cafe/release";
    request.secure_only = true;
    const std::string url = request.url;
    auto response = co_await client.request(std::move(request));
    if (!response) co_return fail("Failed to reach release server (" + url + "): " + response.error());
    if (!net::is_2xx(response->status)) {
        co_return fail("Release manifest returned HTTP " + std::to_string(response->status));
    }
    if (response->body_error) co_return fail("Invalid release manifest JSON: " + *response->body_error);
    co_return read_release_manifest(response->body, base);
}

// Downloads the release into a file of its own in the data folder, hashing
// it on the way, and gives it the staged name only once size and digest
// hold: a failed, altered or cancelled download leaves the data folder as it
// was.
boost::asio::awaitable<Status> download_and_stage(AppState& state, const UpdateHost& host,
                                                  const ReleasePlan& plan, const fs::path& staged,
                                                  const ShutdownNotify* shutdown) {
    // A failure here shows as the write's own below.
    (void)host::create_folder_tree(host.data_folder);
    // Each abandoned part file is as large as its release. Another client on
    // this data folder may be downloading meanwhile; its file is young.
    remove_update_parts(host.data_folder);
    const fs::path part = host::temporary_sibling(staged, UPDATE_PART_MARK, UPDATE_PART_ID_LENGTH);
    // The client removes what it wrote when the body fails; this covers the
    // rest, a download cancelled by the shutdown among them.
    struct RemovePart {
        const fs::path& part;
        ~RemovePart() { remove_quietly(part); }
    } remove_part{part};

    net::HttpRequest request;
    request.url = plan.download_url;
    request.timeout = host.download_timeout;
    request.secure_only = true;
    auto response = co_await state.http_client->download(std::move(request), part);
    // The last chance to heed a shutdown before the staging and the swap;
    // with nothing left to await after this, none can come in between. A
    // shutdown whose cancellation is still on its way here counts too.
    const boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none ||
        (shutdown != nullptr && shutdown->fired())) {
        co_return fail(std::string(UPDATE_CANCELLED));
    }
    if (!response) co_return fail("Update download failed: " + response.error());
    if (!net::is_2xx(response->status)) {
        co_return fail("Update download returned HTTP " + std::to_string(response->status));
    }
    if (response->body_error) co_return fail("Failed reading update payload: " + *response->body_error);
    if (response->write_error) co_return fail("Could not write staged update: " + *response->write_error);
    const net::DownloadedFile& file = *response->file;
    if (file.size < MIN_UPDATE_BYTES) co_return fail(std::string(TOO_SMALL));
    if (file.sha256 != plan.sha256) {
        append_log(state, "warn", "OTA SHA-256 mismatch: expected " + plan.sha256 + ", got " + file.sha256);
        co_return fail(std::string(DIGEST_MISMATCH));
    }
    if (Status moved = host::replace_file(part, staged); !moved) {
        co_return fail("Could not write staged update: " + moved.error());
    }
    co_return Status{};
}

}  // namespace

UpdateHost system_update_host(const AppState& state) {
    return UpdateHost{
        .data_folder = data_folder(state),
        .current_exe = [] { return host::current_exe_path(); },
        .start_script = [](const host::HiddenScript& script) { return host::start_hidden_script(script); },
        .process_id = host::current_process_id(),
    };
}

Result<ReleasePlan> read_release_manifest(std::string_view body, std::string_view base) {
    auto parsed = json::parse(body);
    if (!parsed) return fail("Invalid release manifest JSON: " + parsed.error().reason);
    const json::Value& manifest = parsed.value();

    const json::Value* available = manifest.find("available");
    if (available == nullptr || !available->is_bool() || !available->as_bool()) {
        return fail(std::string(NO_RELEASE));
    }
    ReleasePlan plan;
    const std::string* version = member_string(manifest, "version");
    plan.version = version ? *version : "unknown";

    const std::string* digest = member_string(manifest, "sha256");
    if (digest == nullptr) return fail(std::string(NO_DIGEST));
    plan.sha256 = ascii_lower(trim_unicode_ws(*digest));
    if (plan.sha256.size() != 64) return fail(std::string(BAD_DIGEST));

    const std::string* given = member_string(manifest, "download_url");
    const std::string url = given ? *given : std::string(DEFAULT_DOWNLOAD_PATH);
    // Only a lower-case scheme makes a URL absolute; anything else, a
    // capitalised scheme included, is a path below the service.
    const bool absolute = url.starts_with("http://") || (url.size() >= 8 && url.starts_with("https://"));
    plan.download_url = absolute ? url : std::string(base) + url;
    return plan;
}

void remove_update_parts(const fs::path& data_folder) {
    host::remove_temporary_siblings(data_folder / STAGED_UPDATE_NAME, UPDATE_PART_MARK, UPDATE_PART_ID_LENGTH,
                                    UPDATE_PART_ABANDONED_AFTER);
}

host::HiddenScript update_swap_script(long long pid, const fs::path& staged, const fs::path& exe) {
    const std::string id = std::to_string(pid);
    const std::string staged_text = quoted_path(staged);
    const std::string exe_text = quoted_path(exe);
    host::HiddenScript script;
    // Windows cannot replace a running program, and a restart that came
    // before the old client let go of its ports would fail: the swap first
    // waits for the old process.
    script.powershell =
        powershell_wait_for_process(pid) + fill(UPDATE_SWAP_SCRIPT, {staged_text, exe_text, exe_text});
    script.sh = sh_wait_for_process(1) + std::string(SWAP_SH_AFTER_WAIT);
    script.sh_args = {id, path_argument(staged), path_argument(exe)};
    return script;
}

boost::asio::awaitable<Result<std::string>> apply_self_update(AppState& state, const UpdateHost& host,
                                                              const ShutdownNotify* shutdown) {
    UpdateTurn turn(state);
    if (auto refused = turn.take()) co_return fail(std::string(*refused));

    const std::string base = release_base(state);
    auto plan = co_await fetch_release_plan(*state.http_client, base);
    if (!plan) co_return Error{plan.error()};

    append_log(
        state, "info",
        "Downloading Tarnevo Cafe Engine v" + plan->version + " from " + plan->download_url + "\u2026");
    const fs::path staged = host.data_folder / STAGED_UPDATE_NAME;
    if (Status ready = co_await download_and_stage(state, host, *plan, staged, shutdown); !ready) {
        co_return Error{ready.error()};
    }

    const auto exe = host.current_exe();
    if (!exe) co_return fail("current_exe failed: " + host::last_os_error_text());

    preempt_active_job(state, PreemptReason::ota_update);
    append_log(state, "ok",
               "Verified OTA v" + plan->version + " (sha256=" + plan->sha256.substr(0, 12) +
                   "\u2026). Swapping binary and restarting\u2026");

    if (Status started = host.start_script(update_swap_script(host.process_id, staged, *exe)); !started) {
        co_return fail("Could not launch OTA swap trampoline: " + started.error());
    }
    turn.installed();
    co_return std::move(plan->version);
}

boost::asio::awaitable<Result<std::string>> apply_self_update_until_shutdown(AppState& state,
                                                                             const UpdateHost& host,
                                                                             ShutdownNotify& shutdown) {
    // A request that came in while the client was already shutting down
    // (its body was still arriving at the quit) is not started at all.
    if (shutdown.fired()) co_return fail(std::string(UPDATE_CANCELLED));
    auto outcome = co_await (apply_self_update(state, host, &shutdown) || shutdown.async_wait(use_awaitable));
    if (outcome.index() == 1) co_return fail(std::string(UPDATE_CANCELLED));
    co_return std::move(std::get<0>(outcome));
}

boost::asio::awaitable<void> exit_after_update(std::shared_ptr<ShutdownNotify> shutdown) {
    co_await sleep_for(UPDATE_EXIT_DELAY);
    shutdown->notify_all();
}

}  // namespace tarnevo::engine
