#pragma once
// The self-update: on request the desk downloads the release the service
// offers, checks it against the digest the service names, stages it in the
// data folder and restarts into it through a hidden script that outlives the
// client.

#include "api/frame.hpp"
#include "base/result.hpp"
#include "host/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnevo::api {

inline constexpr std::uint64_t MIN_UPDATE_BYTES = 1024;
inline constexpr std::chrono::milliseconds UPDATE_DOWNLOAD_TIMEOUT = std::chrono::seconds(120);
inline constexpr std::chrono::milliseconds UPDATE_EXIT_DELAY = std::chrono::milliseconds(300);
inline constexpr std::string_view STAGED_UPDATE_NAME = "TarnevoCafe.new.exe";
inline constexpr std::string_view DEFAULT_DOWNLOAD_PATH = "/downloads/TarnevoCafe.exe";
// A download is written beside the staged file under a name of its own,
// "TarnevoCafe.new.exe.part-" and 8 lower-case hex digits, until it passes
// its checks.
inline constexpr std::string_view UPDATE_PART_MARK = ".part-";
inline constexpr std::size_t UPDATE_PART_ID_LENGTH = 8;

// What the update touches outside the client, so that a test can run it
// without replacing its own program.
struct UpdateHost {
    std::filesystem::path data_folder;  // where the release is staged
    std::function<std::optional<std::filesystem::path>()> current_exe;
    std::function<Status(const host::HiddenScript&)> start_script;
    long long process_id = 0;  // the process the swap waits for
    std::chrono::milliseconds download_timeout = UPDATE_DOWNLOAD_TIMEOUT;
};

// The running client's own.
UpdateHost system_update_host();

// What a release manifest asks for, read by the service's rules: the version
// text, the expected digest (trimmed, lower case) and the download URL, a
// relative one already joined to `base`.
struct ReleasePlan {
    std::string version;
    std::string sha256;
    std::string download_url;
};

// Fails with the text the update answers: a body that is not JSON, no
// release available, a digest missing or not 64 characters long.
Result<ReleasePlan> read_release_manifest(std::string_view body, std::string_view base);

// Removes the part files of downloads that never finished (the client was
// killed during one) from `data_folder`; no other file.
void remove_update_parts(const std::filesystem::path& data_folder);

// The swap, in both platforms' languages: once process `pid` has ended (at
// most 60 s), move `staged` over `exe` (20 tries, 300 ms apart), then start
// `exe` without arguments whether or not the move succeeded.
host::HiddenScript update_swap_script(long long pid, const std::filesystem::path& staged,
                                      const std::filesystem::path& exe);

// Downloads, verifies and stages the release, ends the running task and
// starts the swap; yields the version text or the failure text. One runs at
// a time, and none after one has succeeded.
boost::asio::awaitable<Result<std::string>> apply_self_update(AppState& state, const UpdateHost& host);

// POST /local/update: {"ok":true,"version":...} once the swap is under way,
// with the client's shutdown 300 ms later; else 400 with the failure. A
// shutdown while it runs cancels the update, and no swap starts.
boost::asio::awaitable<Response> handle_local_update(const HandlerState& st, const IncomingRequest& in);

}  // namespace tarnevo::api
