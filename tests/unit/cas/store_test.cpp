/*
 * Covers the rules that tie a cached file to its digest: building a path from a digest, reading a
 * digest back from a file name, listing a folder, and storing bytes only when their hash matches.
 * The first two work on names alone and run from tables. The listing and storing tests use a
 * temporary folder and check what is on disk afterwards.
 */
#include "cas/store.hpp"
#include "base/text.hpp"
#include "cas/digest.hpp"
#include "host/crypto.hpp"
#include "support/host_test_env.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace tarnevo {
namespace {

namespace fs = std::filesystem;

const std::string HEX_A = std::string(64, 'a');
const std::string HEX_MIXED = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Opened in binary mode so no line endings are translated and the bytes compare exactly.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CasStoreResolveTest, Table) {
    cas::CasStore store("root", "cafe", "");
    const std::string upper = ascii_upper(HEX_MIXED);
    struct Case {
        std::string digest;
        std::optional<std::string> file;
    };
    // Upper case is accepted and lowered in the file name. Apart from the rows that are too short,
    // too long or empty, the rejected names have exactly 64 bytes, for example "../" plus 61
    // letters, so it is the check of each character that must refuse them.
    const Case cases[] = {
        {HEX_MIXED, HEX_MIXED + ".bin"},
        {upper, HEX_MIXED + ".bin"},
        {HEX_A.substr(0, 63), std::nullopt},
        {HEX_A + "a", std::nullopt},
        {HEX_A.substr(0, 63) + "g", std::nullopt},
        {"", std::nullopt},
        {"../" + HEX_A.substr(0, 61), std::nullopt},
        {HEX_A.substr(0, 31) + "/" + HEX_A.substr(0, 32), std::nullopt},
        {HEX_A.substr(0, 31) + "\\" + HEX_A.substr(0, 32), std::nullopt},
        {HEX_A.substr(0, 60) + ".bin", std::nullopt},
        {HEX_A.substr(0, 63) + "\xC3", std::nullopt},
        {" " + HEX_A.substr(0, 63), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digest);
        auto path = cas::resolve_cas_path(store, c.digest);
        if (!c.file) {
            EXPECT_FALSE(path.has_value());
            continue;
        }
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(*path, fs::path("root") / *c.file);
    }
}

TEST(CasStoreDigestNameTest, StemRules) {
    struct Case {
        std::string name;
        std::optional<std::string> digest;
    };
    // Just one extension is taken off: "<digest>.bin.bin" leaves "<digest>.bin", which is no
    // digest. A leading dot does not start an extension, so the dotted name keeps all its 65
    // characters and is refused. The extension itself does not matter and may be absent.
    const Case cases[] = {
        {HEX_A + ".bin", HEX_A},
        {HEX_A, HEX_A},
        {"ABCDEF" + HEX_A.substr(6) + ".tmp", "abcdef" + HEX_A.substr(6)},
        {HEX_A + ".bin.bin", std::nullopt},
        {"." + HEX_A, std::nullopt},
        {"..", std::nullopt},
        {"scene.blend", std::nullopt},
        {"part-abcdef", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cas::digest_from_file_name(fs::path(c.name)), c.digest);
    }
}

TEST(CasStoreListTest, KeepsDigestStemsOfRegularFilesSortedWithDuplicates) {
    test::TempDir dir;
    // The first characters set the expected order: the name starting with "0" sorts before the one
    // starting with "1", although it is created later.
    const std::string low = "1" + std::string(63, 'b');
    const std::string up_lowered = "0" + std::string(63, 'c');
    dir.file(low + ".bin");
    dir.file("0" + std::string(63, 'C') + ".tmp");
    // Has the same stem as the ".bin" file above, so the digest is listed twice; duplicates are
    // not merged.
    dir.file(low + ".old");
    dir.file("scene.blend");
    dir.file("part-abc123");
    // The name would qualify, but this is a folder and must not be listed.
    dir.folder(HEX_A + ".bin");
    EXPECT_EQ(cas::list_cached_hashes(dir.path()), (std::vector<std::string>{up_lowered, low, low}));
    EXPECT_TRUE(cas::list_cached_hashes(dir.path() / "missing").empty());
}

TEST(CasStoreVerifiedTest, Table) {
    struct Case {
        std::string bytes;
        std::string expected;
        std::optional<std::string> error;  // none: stored
    };
    // Zero bytes are valid content with a digest of their own, not a failed download.
    const std::string empty_digest = host::sha256_hex("");
    const std::string abc_digest = host::sha256_hex("abc");
    const Case cases[] = {
        {"abc", abc_digest, std::nullopt},
        {"", empty_digest, std::nullopt},
        {"abd", abc_digest, "sha256 mismatch: expected " + abc_digest + ", got " + host::sha256_hex("abd")},
        {"abc", "short", "sha256 mismatch: expected short, got " + abc_digest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        test::TempDir dir;
        // Neither "deep" nor "cache" exists yet, so a successful store has to create both.
        const fs::path target = dir.path() / "deep" / "cache" / (c.expected + ".bin");
        Status st = cas::store_verified(target, c.bytes, c.expected);
        if (c.error) {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error(), *c.error);
            // Even the parent folders are absent after a mismatch, so the hash is compared before
            // anything is created on disk.
            EXPECT_FALSE(fs::exists(dir.path() / "deep"));
            continue;
        }
        ASSERT_TRUE(st.ok()) << st.error();
        EXPECT_EQ(read_all(target), c.bytes);
        // Only the final name remains: the temporary was renamed, not copied.
        EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
    }
}

TEST(CasStoreVerifiedTest, ReplacesAnExistingFile) {
    test::TempDir dir;
    const std::string digest = host::sha256_hex("new");
    // The name is right for the new bytes but the content is not, so an existing file must be
    // overwritten and not taken as already stored.
    const fs::path target = dir.file(digest + ".bin", "old");
    ASSERT_TRUE(cas::store_verified(target, "new", digest).ok());
    EXPECT_EQ(read_all(target), "new");
}

}  // namespace
}  // namespace tarnevo
