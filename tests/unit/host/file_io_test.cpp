/*
 * Checks that read_whole_file returns a regular file byte for byte and gives an error with the
 * system's code for other things. One table sends files, a folder and a missing path through the
 * same checks, with links and a device added outside Windows. A separate test covers a FIFO, where
 * a careless open would hang instead of failing.
 */
#include "host/file_io.hpp"

#include "support/fifo.hpp"
#include "support/host_test_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnevo::host {
namespace {

using test::TempDir;

TEST(ReadWholeFileTest, ReadsRegularFilesOnly) {
    TempDir temp;
    // The explicit length keeps the zero byte. The carriage return and line feed would expose a
    // read in text mode, where Windows turns the pair into one line feed.
    const std::string binary("a\0b\r\n\xff", 6);
    struct Case {
        std::string name;
        std::filesystem::path path;
        std::optional<std::string> content;  // none: the read fails
    };
    // The big file has 204803 bytes, an odd number, so a reader with even-sized chunks ends on a
    // partial one that must be kept.
    std::vector<Case> cases = {
        {"a file", temp.file("plain.bin", binary), binary},
        {"an empty file", temp.file("empty.bin", ""), ""},
        {"a file larger than one read", temp.file("big.bin", std::string(200 * 1024 + 3, 'z')),
         std::string(200 * 1024 + 3, 'z')},
        {"a folder", temp.folder("folder.bin"), std::nullopt},
        {"a missing file", temp.path() / "missing.bin", std::nullopt},
    };
#ifndef _WIN32
    std::filesystem::create_symlink(temp.path() / "plain.bin", temp.path() / "link.bin");
    cases.push_back({"a link to a file", temp.path() / "link.bin", binary});
    // This device opens without trouble but never ends, so it has to be refused by its type and
    // not by reading it.
    cases.push_back({"a device", "/dev/zero", std::nullopt});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_whole_file(c.path);
        ASSERT_EQ(read.ok(), c.content.has_value());
        if (read) {
            EXPECT_EQ(*read, *c.content);
        } else {
            EXPECT_NE(read.error().find(" (os error "), std::string::npos) << read.error();
        }
    }
    auto missing = read_whole_file(temp.path() / "missing.bin");
    ASSERT_FALSE(missing);
#ifdef _WIN32
    // Windows words its messages in the system's language, so just the code is compared.
    EXPECT_TRUE(missing.error().ends_with(" (os error 2)")) << missing.error();
#else
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
#endif
}

#ifndef _WIN32
TEST(ReadWholeFileTest, FifoFailsWithoutWaitingForAWriter) {
    TempDir temp;
    const auto fifo = temp.path() / "pipe.bin";
    ASSERT_TRUE(test::make_fifo(fifo));
    // The callback fills this optional, so an empty one afterwards shows that the read did not
    // return.
    std::optional<Result<std::string>> read;
    EXPECT_TRUE(test::finishes_without_a_writer(fifo, [&] { read.emplace(read_whole_file(fifo)); }))
        << "opening the FIFO waited for a writer";
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
}
#endif

}  // namespace
}  // namespace tarnevo::host
