#pragma once
// Plain file handles for data too large to hold in memory: assets streamed to
// disk while they download and streamed from disk to LAN peers.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tarnevo::host {

// A file opened for reading. On Windows others may still delete or rename it
// while it is open, so serving an asset never blocks the cache's clean-up.
class ReadFile {
public:
    static Result<ReadFile> open(const std::filesystem::path& path);

    ReadFile(ReadFile&& other) noexcept;
    ReadFile& operator=(ReadFile&& other) noexcept;
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    ~ReadFile();

    // The size when opened; only regular files open, and opening never blocks.
    std::uint64_t size() const { return size_; }
    // Reads up to `capacity` bytes at the current position; 0 at the end.
    Result<std::size_t> read(void* buffer, std::size_t capacity);
    // The descriptor or handle, for zero-copy sends.
    std::intptr_t native() const { return native_; }

private:
    ReadFile(std::intptr_t native, std::uint64_t size) : native_(native), size_(size) {}
    std::intptr_t native_;
    std::uint64_t size_;
};

// A new file opened for writing; an existing one of that name is truncated.
class WriteFile {
public:
    // A `program` may be run once written (on POSIX: executable by all, as
    // installed programs are; Windows needs nothing for that).
    static Result<WriteFile> create(const std::filesystem::path& path, bool program = false);

    WriteFile(WriteFile&& other) noexcept;
    WriteFile& operator=(WriteFile&& other) noexcept;
    WriteFile(const WriteFile&) = delete;
    WriteFile& operator=(const WriteFile&) = delete;
    ~WriteFile();

    // Writes all of it or fails.
    Status write(const void* data, std::size_t size);
    // Returns once what was written is on the disk, not only in the system's cache.
    Status sync();
    // Closes now so a failure to flush is reported; the destructor ignores it.
    Status close();

private:
    explicit WriteFile(std::intptr_t native) : native_(native) {}
    std::intptr_t native_;
};

// The whole content of a regular file. Anything else (a folder, a pipe, a
// device) fails with a system error text instead of being read, and opening
// never waits for a writer.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tarnevo::host
