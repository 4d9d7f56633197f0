#pragma once
// A download's body on its way to disk. Hashing and writing each run on a
// thread of their own while the connection's reader receives the next
// pieces, so a large download runs at the pace of the slowest of the three
// (SHA-256, on one core) rather than at the pace of their sum. The pieces in
// flight are few and fixed, so memory stays small whatever the size.

#include "base/result.hpp"
#include "host/crypto.hpp"
#include "host/file_io.hpp"
#include "net/http_client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace tarnevo::net {

class DownloadFile {
public:
    // Large enough that handing a piece over costs little beside hashing it;
    // enough of them that a thread briefly off its core does not stall the
    // others. 1.5 MiB in all: a fetch may add no more than a few MiB to the
    // client's memory, and its code takes about 2 MiB of that.
    static constexpr std::size_t PIECE_BYTES = 256 * 1024;
    static constexpr std::size_t PIECES = 6;

    // What a waiter waits for: room for the next piece, or everything handed
    // over hashed and written. Either also ends when writing failed.
    enum class Wait { room, drained };

    // Nothing is made or started yet: the file is created by `create` (or by
    // the first bytes), the threads by the first piece.
    explicit DownloadFile(std::filesystem::path path);
    // Stops the threads, abandoning pieces not yet written; the file stays
    // as it is, for the caller to remove.
    ~DownloadFile();
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    // Creates (or truncates) the file unless that is done; fails with the
    // system's text.
    Status create();

    // Where the next bytes go: PIECE_BYTES of room, or none while every piece
    // is still being hashed or written. Fails, with the system's text, once
    // writing has failed.
    Result<std::span<char>> room();
    // Like `room`, waiting for room when there is none.
    Result<std::span<char>> wait_room();
    // Completes, on the caller's executor, once `room` or `finish` (as `what`
    // says) has something to give. Only one wait at a time.
    template <class Token>
    auto async_wait(Wait what, Token&& token);

    // Hands over the first `size` bytes of the room last given; creates the
    // file with the first bytes. Fails as `room` does.
    Status put(std::size_t size);

    // Waits until everything handed over is hashed and written, then closes
    // the file. The file's digest and size, or the system's text for a
    // failed create, write or close.
    Result<DownloadedFile> finish();

    struct Waiter;
    using Handler = boost::asio::any_completion_handler<void()>;
    void add_waiter(Wait what, Handler handler);

private:
    bool ready_for(Wait what) const;  // under mutex_
    bool has_room() const;            // under mutex_
    template <class Ready>
    void block_until(Ready ready);
    void moved_on(std::uint64_t& done_count);
    void hash_pieces();
    void write_pieces();

    std::filesystem::path path_;
    std::optional<host::WriteFile> out_;
    host::Sha256 hasher_;
    std::unique_ptr<char[]> pieces_;
    std::array<std::size_t, PIECES> sizes_{};
    std::uint64_t size_ = 0;

    // Pieces are numbered in the order handed over; piece n lives in slot
    // n % PIECES. The reader fills slot `put_ % PIECES` without the lock: no
    // worker touches a piece before it is handed over, and the reader gets a
    // slot back only once both workers are past it.
    // Waking a thread is a system call: each side is woken only while it
    // waits, and a waiting reader only once half the pieces are free again.
    mutable std::mutex mutex_;
    std::condition_variable work_;   // the workers wait here for pieces
    std::condition_variable freed_;  // a blocking reader waits here
    unsigned idle_workers_ = 0;
    bool reader_blocked_ = false;
    std::uint64_t put_ = 0;
    std::uint64_t hashed_ = 0;
    std::uint64_t written_ = 0;
    std::optional<std::string> write_error_;
    bool stopping_ = false;
    std::unique_ptr<Waiter> waiter_;

    std::thread hashing_;
    std::thread writing_;
};

template <class Token>
auto DownloadFile::async_wait(Wait what, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this, what](auto handler) { add_waiter(what, Handler(std::move(handler))); }, token);
}

}  // namespace tarnevo::net
