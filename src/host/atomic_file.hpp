#pragma once

#include "base/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <utility>

namespace tarnevo::host {

// Replaces `target` whole with `bytes`: the data goes to a uniquely named file
// in the same folder first, reaches the disk, and is then renamed over the
// target, so a reader or a concurrent writer never sees a partial file and a
// power loss leaves either the old content or the new one.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// `target`'s next content, whole and on the disk under a temporary sibling's
// name, that only commit() puts in place: whatever fails before that (a full
// disk, for one) leaves the target as it was. Dropped uncommitted, the
// temporary file goes. write_file_atomically is write() and commit() at once.
class PreparedFile {
public:
    // A `program` may be run once in place (WriteFile::create).
    static Result<PreparedFile> write(const std::filesystem::path& target, std::string_view bytes,
                                      bool program = false);

    PreparedFile(PreparedFile&& other) noexcept;
    PreparedFile& operator=(PreparedFile&& other) noexcept;
    PreparedFile(const PreparedFile&) = delete;
    PreparedFile& operator=(const PreparedFile&) = delete;
    ~PreparedFile();

    const std::filesystem::path& target() const { return target_; }
    // Renames the temporary file over the target (replace_file). Once that
    // has succeeded the file is the target's; a failure keeps it here.
    Status commit();

private:
    PreparedFile(std::filesystem::path target, std::filesystem::path temp)
        : target_(std::move(target)), temp_(std::move(temp)) {}
    void discard();

    std::filesystem::path target_;
    std::filesystem::path temp_;  // empty once committed or moved from
};

// How long a temporary file of write_file_atomically stays untouched
// before it counts as abandoned. A save writes a few kilobytes at once, so a
// younger one may be another process's save in progress (two clients may
// share a data folder).
inline constexpr std::chrono::minutes SAVE_ABANDONED_AFTER{10};

// Removes the temporary files of `target` that a process killed inside
// write_file_atomically left behind, and nothing else: only those untouched
// for longer than SAVE_ABANDONED_AFTER.
void remove_abandoned_temporaries(const std::filesystem::path& target);

// A file to write `target`'s next content into before it is renamed over
// it: `target`'s path with `mark` and `id_length` fresh lower-case hex
// digits appended ("config.json.tmp-0123456789ab").
std::filesystem::path temporary_sibling(const std::filesystem::path& target, std::string_view mark,
                                        std::size_t id_length);

// Removes the regular files named as temporary_sibling names them, and
// nothing else: no folder, no link, no name that differs in any way; of those
// only the ones last written longer than `untouched_for` ago (another process
// may be writing a younger one). A read-only one goes too.
void remove_temporary_siblings(const std::filesystem::path& target, std::string_view mark,
                               std::size_t id_length,
                               std::chrono::milliseconds untouched_for = std::chrono::milliseconds(0));

// Removes the file `path`; a read-only one loses that attribute first, since
// Windows refuses to remove it otherwise.
void remove_file_even_read_only(const std::filesystem::path& path);

// Renames `from` over `to`, replacing an existing file.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the renames already done inside `folder` survive a power loss. On
// Windows replace_file writes its rename through, so there is nothing to do.
Status sync_folder(const std::filesystem::path& folder);

}  // namespace tarnevo::host
