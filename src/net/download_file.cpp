/*
 * Moves a body through a ring of fixed pieces: the reader asks for room, fills it and calls put,
 * while one thread hashes and another writes the same pieces independently. Three counters under
 * mutex_ track the flow, and the slower worker decides when a slot is free again. A write failure
 * stays in write_error_, ends waits and is returned by later calls. finish lets both workers catch
 * up before it closes the file and takes the digest.
 */
#include "net/download_file.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

namespace tarnevo::net {

namespace asio = boost::asio;

namespace {

using WaiterExecutor = decltype(asio::prefer(
    asio::get_associated_executor(std::declval<DownloadFile::Handler&>(), asio::system_executor()),
    asio::execution::outstanding_work.tracked));

}  // namespace

struct DownloadFile::Waiter {
    Wait what;
    Handler handler;
    // Keeps the waiter's event loop running until the workers complete it.
    WaiterExecutor executor;
};

namespace {

// Always through the waiter's executor, never inline on a worker: the waiter
// resumes where it waited.
void complete_waiter(std::unique_ptr<DownloadFile::Waiter> waiter) {
    auto ex = asio::prefer(waiter->executor, asio::execution::blocking.never);
    ex.execute([handler = std::move(waiter->handler)]() mutable { std::move(handler)(); });
}

}  // namespace

DownloadFile::DownloadFile(std::filesystem::path path) : path_(std::move(path)) {}

DownloadFile::~DownloadFile() {
    {
        // Set under the lock so that a worker between testing its predicate and going to sleep
        // cannot miss the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    // A thread that was never started is not joinable. The joins must precede the destruction of
    // the members the workers use.
    if (hashing_.joinable()) hashing_.join();
    if (writing_.joinable()) writing_.join();
}

Status DownloadFile::create() {
    if (out_) return {};
    auto created = host::WriteFile::create(path_);
    if (!created) return fail(created.error());
    out_.emplace(std::move(*created));
    return {};
}

bool DownloadFile::has_room() const {
    // With put_ 9, hashed_ 7 and written_ 4, five pieces are in flight and one of the six slots is
    // free.
    return put_ - std::min(hashed_, written_) < PIECES;
}

bool DownloadFile::ready_for(Wait what) const {
    if (write_error_) return true;
    // Woken for a single free piece, the reader would fill it and wait again,
    // a wake-up per piece; half the pieces keep it busy for a while.
    if (what == Wait::room) return put_ - std::min(hashed_, written_) <= PIECES / 2;
    return hashed_ == put_ && written_ == put_;
}

Result<std::span<char>> DownloadFile::room() {
    std::lock_guard lock(mutex_);
    if (write_error_) return fail(*write_error_);
    // An empty span is no failure; it tells the caller to wait.
    if (!has_room()) return std::span<char>();
    // Allocated with the first bytes: a failed request costs no memory.
    if (!pieces_) pieces_ = std::make_unique_for_overwrite<char[]>(PIECES * PIECE_BYTES);
    // Only put advances put_, so asking again before it gives the same slot. Piece 8 lands in slot
    // 8 % 6 = 2.
    return std::span<char>(pieces_.get() + (put_ % PIECES) * PIECE_BYTES, PIECE_BYTES);
}

template <class Ready>
void DownloadFile::block_until(Ready ready) {
    std::unique_lock lock(mutex_);
    reader_blocked_ = true;
    freed_.wait(lock, ready);
    reader_blocked_ = false;
}

Result<std::span<char>> DownloadFile::wait_room() {
    block_until([this] { return ready_for(Wait::room); });
    return room();
}

void DownloadFile::add_waiter(Wait what, Handler handler) {
    // Taken before the handler is moved into the waiter below.
    auto executor = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                 asio::execution::outstanding_work.tracked);
    auto waiter = std::make_unique<Waiter>(Waiter{what, std::move(handler), std::move(executor)});
    {
        std::lock_guard lock(mutex_);
        // Testing and storing under one lock leaves no gap in which a worker could finish the last
        // awaited piece and find no waiter to complete.
        if (!ready_for(what)) {
            waiter_ = std::move(waiter);
            return;
        }
    }
    complete_waiter(std::move(waiter));
}

Status DownloadFile::put(std::size_t size) {
    if (size == 0) return {};
    if (Status made = create(); !made) return made;
    bool wake_workers = false;
    {
        std::lock_guard lock(mutex_);
        if (write_error_) return fail(*write_error_);
        // A short piece still takes a whole slot, so its length is kept beside it.
        sizes_[put_ % PIECES] = size;
        ++put_;
        size_ += size;
        // A busy worker needs no wake-up, as it tests the counters again before it sleeps.
        wake_workers = idle_workers_ > 0;
    }
    // writing_ is started last, so once it is joinable both threads exist. New threads find the
    // piece counted above at their first test, without a notification.
    if (!writing_.joinable()) {
        // Started with the first bytes: a request that fails early starts nothing.
        try {
            if (!hashing_.joinable()) hashing_ = std::thread([this] { hash_pieces(); });
            writing_ = std::thread([this] { write_pieces(); });
        } catch (const std::system_error& error) {
            std::lock_guard lock(mutex_);
            write_error_ = std::string("cannot start a thread: ") + error.what();
            return fail(*write_error_);
        }
    }
    if (wake_workers) work_.notify_all();
    return {};
}

Result<DownloadedFile> DownloadFile::finish() {
    if (Status made = create(); !made) return Error{made.error()};
    // With nothing handed over all three counters are 0 and the wait ends at once, giving an empty
    // file and the digest of no bytes.
    block_until([this] { return ready_for(Wait::drained); });
    {
        std::lock_guard lock(mutex_);
        if (write_error_) return fail(*write_error_);
    }
    if (Status closed = out_->close(); !closed) return Error{closed.error()};
    return DownloadedFile{path_, hasher_.finish_hex(), size_};
}

// A worker is done with a piece: counts it, and wakes the reader if it waits
// and its wait is over, a waiting coroutine through its own executor.
void DownloadFile::moved_on(std::uint64_t& done_count) {
    std::unique_ptr<Waiter> done;
    bool wake_reader = false;
    {
        std::lock_guard lock(mutex_);
        ++done_count;
        // Taken out under the lock, so only one worker can complete it, and completed after the
        // lock is released.
        if (waiter_ && ready_for(waiter_->what)) done = std::move(waiter_);
        wake_reader = reader_blocked_;
    }
    if (wake_reader) freed_.notify_one();
    if (done) complete_waiter(std::move(done));
}

void DownloadFile::hash_pieces() {
    for (;;) {
        std::uint64_t piece;
        {
            std::unique_lock lock(mutex_);
            ++idle_workers_;
            work_.wait(lock, [this] { return stopping_ || hashed_ < put_; });
            --idle_workers_;
            if (stopping_) return;
            piece = hashed_;
        }
        // Read without the lock: until moved_on raises hashed_, room cannot give this slot out
        // again.
        hasher_.update(pieces_.get() + (piece % PIECES) * PIECE_BYTES, sizes_[piece % PIECES]);
        moved_on(hashed_);
    }
}

void DownloadFile::write_pieces() {
    for (;;) {
        std::uint64_t piece;
        {
            std::unique_lock lock(mutex_);
            ++idle_workers_;
            // After a write error written_ stays put, so without the error test this thread would
            // try the same piece over and over; it sleeps until the stop instead.
            work_.wait(lock, [this] { return stopping_ || (written_ < put_ && !write_error_); });
            --idle_workers_;
            if (stopping_) return;
            piece = written_;
        }
        Status written = out_->write(pieces_.get() + (piece % PIECES) * PIECE_BYTES, sizes_[piece % PIECES]);
        if (!written) {
            std::unique_ptr<Waiter> done;
            {
                std::lock_guard lock(mutex_);
                write_error_ = written.error();
                // No ready_for test is needed, since an error ends either kind of wait.
                done = std::move(waiter_);
            }
            freed_.notify_one();
            if (done) complete_waiter(std::move(done));
            continue;
        }
        moved_on(written_);
    }
}

}  // namespace tarnevo::net
