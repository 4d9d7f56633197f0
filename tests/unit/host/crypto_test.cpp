/*
 * Checks the hashing, identifier and secret-sealing helpers. Digests and identifier bits are
 * compared with fixed results, while sealing is judged by behaviour: seal, open, compare, then
 * damage the blob and expect a refusal. The sealing tests share a fixture that points
 * XDG_CONFIG_HOME at a temporary folder, because outside Windows the key is a file that
 * protect_secret creates there on first use. Tests that look at this file therefore have to seal
 * something first.
 */
#include "host/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

#include "host/paths.hpp"
#include "support/host_test_env.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tarnevo::host {
namespace {

using test::ScopedEnv;
using test::TempDir;

// The third input is 56 bytes long. With one padding byte and the 8-byte length it needs 65 bytes,
// one more than a block holds, so the padding spills into a second block.
TEST(Sha256Test, MatchesKnownVectors) {
    const struct {
        std::string input;
        std::string digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(UuidTest, SetsVersionAndVariantBits) {
    // The version sits in the high half of byte 6 and the variant in the top two bits of byte 8.
    // So 0xFF turns into 0x4F and 0xBF, 0x00 into 0x40 and 0x80, and the other bits stay as given.
    std::array<std::uint8_t, 16> all_ones;
    all_ones.fill(0xFF);
    EXPECT_EQ(uuid_v4_hex_from(all_ones), "ffffffffffff4fffbfffffffffffffff");
    EXPECT_EQ(uuid_v4_hex_from({}), "00000000000040008000000000000000");

    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = uuid_v4_hex();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_EQ(id[12], '4') << id;
        // Digit 16 is the high half of byte 8. Its top two bits are fixed at 10, which leaves 8,
        // 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

// Keeps the POSIX key file inside a temp folder; Windows protects with the
// (throwaway) test user's own key.
class ProtectTest : public ::testing::Test {
protected:
    // Has to stand before xdg_, whose initializer uses the path: members are built in the order of
    // their declaration.
    TempDir config_;
    ScopedEnv xdg_{"XDG_CONFIG_HOME", path_to_utf8(config_.path())};
};

TEST_F(ProtectTest, RoundTripsSecrets) {
    // The explicit length of 12 keeps the zero byte and what follows it; a plain literal would end
    // after "bytes".
    for (const std::string& secret : {std::string("tarnevo_sk_live_0123456789"), std::string(),
                                      std::string("bytes\0inside", 12), std::string(5000, 's')}) {
        const auto sealed = protect_secret(secret);
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        // An empty string is found at position 0 of any blob, so this check would fail for the
        // empty secret.
        if (!secret.empty()) {
            EXPECT_EQ(sealed->find(secret), std::string::npos);
        }
        const auto opened = unprotect_secret(*sealed);
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ(*opened, secret);
    }
}

TEST_F(ProtectTest, RefusesChangedOrForeignBlobs) {
    const auto sealed = protect_secret("tarnevo_sk_secret");
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    // Starts with an empty blob, unrelated bytes and a blob cut by one byte. The loop below adds a
    // single flipped bit at the start, in the middle and at the end.
    std::vector<std::string> bad = {std::string(), std::string(40, '\x5a'),
                                    sealed->substr(0, sealed->size() - 1)};
    for (const std::size_t at : {std::size_t{0}, sealed->size() / 2, sealed->size() - 1}) {
        std::string flipped = *sealed;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
        bad.push_back(flipped);
    }
    for (const auto& blob : bad) EXPECT_FALSE(unprotect_secret(blob).ok()) << blob.size() << " bytes";
}

#ifndef _WIN32
TEST_F(ProtectTest, PosixKeyIsPrivateAndPerUser) {
    const auto sealed = protect_secret("tarnevo_sk_secret");
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    const auto key_file = config_.path() / "TarnevoCafe" / "credential.key";
    struct stat info {};
    ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);

    // Another user's configuration means another key: the blob does not open.
    TempDir other;
    ScopedEnv other_user("XDG_CONFIG_HOME", path_to_utf8(other.path()));
    // Sealing creates the second user's key first, so the opening below fails because of a
    // different key and not a missing one.
    ASSERT_TRUE(protect_secret("their own").ok());
    EXPECT_FALSE(unprotect_secret(*sealed).ok());
}

TEST_F(ProtectTest, PosixRefusesAKeyOthersCanRead) {
    ASSERT_TRUE(protect_secret("x").ok());
    const auto key_file = config_.path() / "TarnevoCafe" / "credential.key";
    // The key itself is still intact; the wider permission alone must make the next seal fail.
    std::filesystem::permissions(key_file, std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    EXPECT_FALSE(protect_secret("x").ok());
}

// The uninstall removes the key; the folder goes only with nothing else in it.
TEST_F(ProtectTest, PosixRemovingTheKeyLeavesTheFolderOnlyToOthers) {
    const auto folder = config_.path() / "TarnevoCafe";
    // In the first round a second file keeps the folder alive; in the second the key is alone, so
    // both go.
    for (const bool other_file : {true, false}) {
        ASSERT_TRUE(protect_secret("x").ok());
        if (other_file) config_.file(folder / "uninstall-entry");
        remove_credential_key();
        EXPECT_FALSE(std::filesystem::exists(folder / "credential.key"));
        EXPECT_EQ(std::filesystem::exists(folder / "uninstall-entry"), other_file);
        EXPECT_EQ(std::filesystem::exists(folder), other_file);
        // Clears the first round's file for the second. When the path is already gone, remove
        // returns false and does not throw.
        std::filesystem::remove(folder / "uninstall-entry");
    }
    remove_credential_key();  // nothing there: nothing to do
    EXPECT_FALSE(std::filesystem::exists(folder));
}
#endif

}  // namespace
}  // namespace tarnevo::host
