#include "host/atomic_file.hpp"

#include "host/crypto.hpp"
#include "host/file_io.hpp"
#include "host/paths.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

namespace tarnevo::host {

namespace {

// A temporary file is named after its target: "config.json.tmp-" and 12 hex digits.
constexpr std::string_view TEMP_MARK = ".tmp-";
constexpr std::size_t TEMP_ID_LENGTH = 12;

bool is_temporary_of(std::string_view name, std::string_view target_name, std::string_view mark,
                     std::size_t id_length) {
    if (name.size() != target_name.size() + mark.size() + id_length) return false;
    if (!name.starts_with(target_name)) return false;
    name.remove_prefix(target_name.size());
    if (!name.starts_with(mark)) return false;
    name.remove_prefix(mark.size());
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status write_durably(const std::filesystem::path& path, std::string_view bytes, bool program) {
    auto file = WriteFile::create(path, program);
    if (!file) return fail(file.error());
    if (Status written = file->write(bytes.data(), bytes.size()); !written) return written;
    if (Status synced = file->sync(); !synced) return synced;
    return file->close();
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    auto folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    auto prepared = PreparedFile::write(target, bytes);
    if (!prepared) return fail(prepared.error());
    return prepared->commit();
}

Result<PreparedFile> PreparedFile::write(const std::filesystem::path& target, std::string_view bytes,
                                         bool program) {
    PreparedFile prepared(target, temporary_sibling(target, TEMP_MARK, TEMP_ID_LENGTH));
    // Without the flush before the rename, a power loss can leave the new
    // name pointing at data that never reached the disk: an empty file.
    if (Status saved = write_durably(prepared.temp_, bytes, program); !saved) return fail(saved.error());
    return prepared;
}

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

PreparedFile& PreparedFile::operator=(PreparedFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temp_ = std::exchange(other.temp_, {});
    }
    return *this;
}

PreparedFile::~PreparedFile() {
    discard();
}

void PreparedFile::discard() {
    if (temp_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(temp_, ignored);
    temp_.clear();
}

Status PreparedFile::commit() {
    if (Status replaced = replace_file(temp_, target_); !replaced) return replaced;
    temp_.clear();
    // The new content is in place whatever this answers; a failure only means
    // the rename may not survive a power loss, which a report could not mend.
    (void)sync_folder(folder_of(target_));
    return {};
}

void remove_abandoned_temporaries(const std::filesystem::path& target) {
    remove_temporary_siblings(target, TEMP_MARK, TEMP_ID_LENGTH, SAVE_ABANDONED_AFTER);
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target, std::string_view mark,
                                        std::size_t id_length) {
    auto temp = target;
    temp += std::string(mark) + uuid_v4_hex().substr(0, id_length);
    return temp;
}

void remove_file_even_read_only(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::remove(path, ec) || !ec) return;
    // Only after a refusal: POSIX removes a read-only file anyway, and the
    // change of mode follows a link that may have taken the file's place.
    std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ec);
    if (!ec) std::filesystem::remove(path, ec);
}

void remove_temporary_siblings(const std::filesystem::path& target, std::string_view mark,
                               std::size_t id_length, std::chrono::milliseconds untouched_for) {
    const std::string target_name = path_to_utf8(target.filename());
    std::error_code ec;
    std::filesystem::directory_iterator entries(folder_of(target), ec);
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        const auto& entry = *entries;
        std::error_code kind_error;
        // Only a file this helper could have made: never a folder or a link of that name.
        if (!entry.is_regular_file(kind_error) || entry.is_symlink(kind_error)) continue;
        if (!is_temporary_of(path_to_utf8(entry.path().filename()), target_name, mark, id_length)) continue;
        // The file's own time, not the listing's: Windows may update a
        // listing's times late while the file is being written.
        std::error_code time_error;
        const auto written = std::filesystem::last_write_time(entry.path(), time_error);
        if (time_error || std::filesystem::file_time_type::clock::now() - written <= untouched_for) continue;
        remove_file_even_read_only(entry.path());
    }
}

}  // namespace tarnevo::host
