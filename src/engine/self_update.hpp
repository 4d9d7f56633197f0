#pragma once
// The self-update: on request the desk downloads the release the service
// offers, checks it against the digest the service names, stages it in the
// data folder and restarts into it through a hidden script that outlives the
// client.

#include "base/notify.hpp"
#include "base/result.hpp"
#include "host/process.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnevo::engine {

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
// A download writes its part file for at most UPDATE_DOWNLOAD_TIMEOUT, so a
// part file untouched for longer belongs to no download that still runs, in
// this client or in another one on the same data folder. Twice that leaves
// room for the checks and the rename after the last byte and for file times
// kept coarsely.
inline constexpr std::chrono::milliseconds UPDATE_PART_ABANDONED_AFTER = 2 * UPDATE_DOWNLOAD_TIMEOUT;
inline constexpr std::string_view UPDATE_CANCELLED = "The update was cancelled: the client is shutting down.";

// What the update touches outside the client, so that a test can run it
// without replacing its own program.
struct UpdateHost {
    std::filesystem::path data_folder;  // where the release is staged
    std::function<std::optional<std::filesystem::path>()> current_exe;
    std::function<Status(const host::HiddenScript&)> start_script;
    long long process_id = 0;  // the process the swap waits for
    std::chrono::milliseconds download_timeout = UPDATE_DOWNLOAD_TIMEOUT;
};

// The running client's own, staging in the data folder the state was built on.
UpdateHost system_update_host(const AppState& state);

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
// killed during one) from `data_folder`: those untouched for longer than
// UPDATE_PART_ABANDONED_AFTER, read-only ones too; no other file.
void remove_update_parts(const std::filesystem::path& data_folder);

// The swap, in both platforms' languages: once process `pid` has ended (at
// most 60 s), move `staged` over `exe` (20 tries, 300 ms apart), then start
// `exe` without arguments whether or not the move succeeded.
host::HiddenScript update_swap_script(long long pid, const std::filesystem::path& staged,
                                      const std::filesystem::path& exe);

// Downloads, verifies and stages the release, ends the running task and
// starts the swap; yields the version text or the failure text. One runs at
// a time, and none after one has succeeded. When `shutdown` is given and has
// fired by the time the download ends, nothing is staged or swapped.
boost::asio::awaitable<Result<std::string>> apply_self_update(AppState& state, const UpdateHost& host,
                                                              const ShutdownNotify* shutdown = nullptr);

// apply_self_update, cancelled where it stands when `shutdown` fires first
// (a quit, Ctrl-C or uninstall): the download stops, its part file goes and
// no swap starts; the failure is then UPDATE_CANCELLED. It does not start at
// all once `shutdown` has fired, whenever its request came in. The server's
// drain waits for the request that runs it, and an update that ran on would
// install a release the owner has just told the client not to.
boost::asio::awaitable<Result<std::string>> apply_self_update_until_shutdown(AppState& state,
                                                                             const UpdateHost& host,
                                                                             ShutdownNotify& shutdown);

// The update exit task: fires `shutdown` UPDATE_EXIT_DELAY after it starts,
// long enough for the reply of the request that started it to leave.
boost::asio::awaitable<void> exit_after_update(std::shared_ptr<ShutdownNotify> shutdown);

}  // namespace tarnevo::engine
