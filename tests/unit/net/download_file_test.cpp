// A download's file: what is handed over piece by piece comes out whole and
// hashed, through the blocking reader (WinHTTP's) and the coroutine one (the
// Linux client's), and a write that fails stops the reader instead of
// leaving it waiting for room.

#include "net/download_file.hpp"

#include "host/crypto.hpp"
#include "host/socket_private.hpp"
#include "support/async.hpp"
#include "support/fifo.hpp"
#include "support/files.hpp"
#include "support/host_test_env.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::TempDir;

std::string patterned(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return out;
}

// Called when the reader finds no room and is about to wait for it.
using OnWait = std::function<void()>;

// Hands `body` over in pieces of at most `step` bytes, waiting for room as WinHTTP's reader does.
Result<DownloadedFile> feed_blocking(DownloadFile& file, std::string_view body, std::size_t step,
                                     const OnWait& on_wait) {
    for (std::size_t at = 0; at < body.size();) {
        auto room = file.room();
        if (room && room->empty()) {
            if (on_wait) on_wait();
            room = file.wait_room();
        }
        if (!room) return Error{room.error()};
        const std::size_t n = std::min({step, room->size(), body.size() - at});
        std::memcpy(room->data(), body.data() + at, n);
        if (Status put = file.put(n); !put) return Error{put.error()};
        at += n;
    }
    return file.finish();
}

// The same as the Linux client's reader does it, never blocking its thread.
asio::awaitable<Result<DownloadedFile>> feed_async(DownloadFile& file, std::string_view body,
                                                   std::size_t step, const OnWait& on_wait) {
    for (std::size_t at = 0; at < body.size();) {
        auto room = file.room();
        if (!room) co_return Error{room.error()};
        if (room->empty()) {
            if (on_wait) on_wait();
            co_await file.async_wait(DownloadFile::Wait::room, asio::use_awaitable);
            continue;
        }
        const std::size_t n = std::min({step, room->size(), body.size() - at});
        std::memcpy(room->data(), body.data() + at, n);
        if (Status put = file.put(n); !put) co_return Error{put.error()};
        at += n;
    }
    co_await file.async_wait(DownloadFile::Wait::drained, asio::use_awaitable);
    co_return file.finish();
}

Result<DownloadedFile> feed(bool blocking, DownloadFile& file, std::string_view body, std::size_t step,
                            const OnWait& on_wait = {}) {
    if (blocking) return feed_blocking(file, body, step, on_wait);
    return test::run_async(feed_async(file, body, step, on_wait));
}

TEST(DownloadFileTest, WritesAndHashesWhatIsHandedOver) {
    struct Case {
        std::string name;
        std::size_t size;
        std::size_t step;
    };
    const std::size_t ring = DownloadFile::PIECES * DownloadFile::PIECE_BYTES;
    const std::vector<Case> cases = {
        {"nothing", 0, DownloadFile::PIECE_BYTES},
        {"one byte", 1, DownloadFile::PIECE_BYTES},
        {"exactly one piece", DownloadFile::PIECE_BYTES, DownloadFile::PIECE_BYTES},
        {"the ring over and over in uneven pieces", 3 * ring + 17, 100'003},
        {"full pieces around the ring", 2 * ring, DownloadFile::PIECE_BYTES},
    };
    for (const bool blocking : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (blocking ? ", blocking" : ", coroutine"));
            TempDir dir;
            const auto path = dir.path() / "part-abc123";
            const std::string body = patterned(c.size);
            DownloadFile file(path);
            auto done = feed(blocking, file, body, c.step);

            ASSERT_TRUE(done.ok()) << done.error();
            EXPECT_EQ(done->path, path);
            EXPECT_EQ(done->size, body.size());
            EXPECT_EQ(done->sha256, host::sha256_hex(body));
            EXPECT_EQ(test::read_file(path), body);
        }
    }
}

TEST(DownloadFileTest, AFileThatCannotBeMadeFailsTheFirstBytesAndTheEnd) {
    TempDir dir;
    DownloadFile file(dir.path() / "no-such-folder" / "part-abc123");
    auto room = file.room();
    ASSERT_TRUE(room.ok()) << room.error();
    EXPECT_FALSE(file.put(1).ok());
    EXPECT_FALSE(file.finish().ok());
    EXPECT_FALSE(file.create().ok());
}

#ifndef _WIN32
// A full disk is a write that fails as soon as the file was made; /dev/full
// behind the part file's name stands in for it.
TEST(DownloadFileTest, AFullDiskFailsTheDownload) {
    const std::string body = patterned(4 * DownloadFile::PIECES * DownloadFile::PIECE_BYTES);
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "coroutine");
        TempDir dir;
        const auto path = dir.path() / "part-abc123";
        std::filesystem::create_symlink("/dev/full", path);
        DownloadFile file(path);
        auto done = feed(blocking, file, body, DownloadFile::PIECE_BYTES);

        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error(), "No space left on device (os error 28)");
    }
}

// A write that fails while the reader waits for room must end the wait. A
// FIFO behind the part file's name holds the writer until the reader has
// filled every piece and waits; closing it then fails the write.
TEST(DownloadFileTest, AWriteFailingWhileTheReaderWaitsEndsTheWait) {
    // As the client does: a write to a closed pipe is a failure, not the end of the process.
    host::ignore_broken_pipe_signal();
    const std::string body = patterned(4 * DownloadFile::PIECES * DownloadFile::PIECE_BYTES);
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "coroutine");
        TempDir dir;
        const auto path = dir.path() / "part-abc123";
        ASSERT_TRUE(test::make_fifo(path));
        // Opened first, so that the file's own open does not wait for a reader.
        const int drain = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(drain, 0);
        std::promise<void> waiting;
        std::atomic<bool> told{false};
        const OnWait on_wait = [&] {
            if (!told.exchange(true)) waiting.set_value();
        };
        DownloadFile file(path);
        auto fed = std::async(std::launch::async,
                              [&] { return feed(blocking, file, body, DownloadFile::PIECE_BYTES, on_wait); });
        ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready);
        ::close(drain);
        auto done = fed.get();

        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error(), "Broken pipe (os error 32)");
    }
}
#endif

}  // namespace
}  // namespace tarnevo::net
