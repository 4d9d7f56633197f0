/*
 * Reads and writes files through raw Windows handles, each owned by one movable object. Opening
 * yields either an object with a valid handle or an error text; moving or closing leaves CLOSED
 * behind, so no handle is closed twice. A writer that needs its data on disk calls write, then
 * sync, then close.
 */
#include "host/file_io.hpp"

#include "host/os_error.hpp"

#include <windows.h>

#include <utility>

namespace tarnevo::host {

namespace {

// CreateFileW reports failure as INVALID_HANDLE_VALUE, which is turned into an error before an
// object exists, so 0 is free to mean "no handle".
constexpr std::intptr_t CLOSED = 0;

HANDLE as_handle(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

void close_handle(std::intptr_t native) {
    if (native != CLOSED) ::CloseHandle(as_handle(native));
}

// ReadFile and WriteFile take 32-bit lengths.
DWORD clamp_length(std::size_t size) {
    return size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
}

}  // namespace

// Others may read, rename or delete the file while it is open, but not open it for writing; a
// writer already there makes the open fail.
Result<ReadFile> ReadFile::open(const std::filesystem::path& path) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open, so only files get through.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_os_error_text());
    // A path may also name a device or a pipe, which would never end or could block a read.
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        return fail(os_error_text(ERROR_INVALID_FUNCTION));
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h, &size)) {
        // Taken before CloseHandle, which may overwrite the last error.
        auto error = last_os_error_text();
        ::CloseHandle(h);
        return fail(std::move(error));
    }
    return ReadFile(reinterpret_cast<std::intptr_t>(h), static_cast<std::uint64_t>(size.QuadPart));
}

ReadFile::ReadFile(ReadFile&& other) noexcept
    : native_(std::exchange(other.native_, CLOSED)), size_(other.size_) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
    // The inner exchange empties `other` first, the outer one installs its handle and returns the
    // old one to close. On self-move the old one is then CLOSED, so nothing is lost.
    close_handle(std::exchange(native_, std::exchange(other.native_, CLOSED)));
    size_ = other.size_;
    return *this;
}

ReadFile::~ReadFile() {
    close_handle(native_);
}

// One call may deliver less than `capacity`, at most 1 GiB; success with 0 bytes for a nonzero
// capacity means end of file.
Result<std::size_t> ReadFile::read(void* buffer, std::size_t capacity) {
    DWORD got = 0;
    if (!::ReadFile(as_handle(native_), buffer, clamp_length(capacity), &got, nullptr)) {
        return fail(last_os_error_text());
    }
    return static_cast<std::size_t>(got);
}

Result<WriteFile> WriteFile::create(const std::filesystem::path& path, bool /*program*/) {
    // CREATE_ALWAYS empties an existing file at once, before anything is written.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_os_error_text());
    return WriteFile(reinterpret_cast<std::intptr_t>(h));
}

WriteFile::WriteFile(WriteFile&& other) noexcept : native_(std::exchange(other.native_, CLOSED)) {}

WriteFile& WriteFile::operator=(WriteFile&& other) noexcept {
    close_handle(std::exchange(native_, std::exchange(other.native_, CLOSED)));
    return *this;
}

WriteFile::~WriteFile() {
    close_handle(native_);
}

Status WriteFile::write(const void* data, std::size_t size) {
    auto* cursor = static_cast<const char*>(data);
    // Goes on until all is written: 2.5 GiB takes at least three calls, of 1, 1 and 0.5 GiB. On an
    // error, earlier pieces stay in the file.
    while (size > 0) {
        DWORD put = 0;
        if (!::WriteFile(as_handle(native_), cursor, clamp_length(size), &put, nullptr)) {
            return fail(last_os_error_text());
        }
        cursor += put;
        size -= put;
    }
    return {};
}

Status WriteFile::sync() {
    if (!::FlushFileBuffers(as_handle(native_))) return fail(last_os_error_text());
    return {};
}

Status WriteFile::close() {
    // Cleared before closing, so the destructor never retries, even after a failure. A second
    // close does nothing and succeeds. The destructor drops close errors; only this method reports
    // them.
    const std::intptr_t native = std::exchange(native_, CLOSED);
    if (native != CLOSED && !::CloseHandle(as_handle(native))) return fail(last_os_error_text());
    return {};
}

}  // namespace tarnevo::host
