/*
 * Saves client settings with save_config and loads them with read_config_file, mostly through one
 * config.json in a temporary folder. Loading is strict about the known fields but gives up just
 * the benchmark or the token when that part alone cannot be read. The token is plain in memory and
 * protected on disk, so the tests look at the raw file text as well as the loaded config. Saves
 * are also run from several threads and against paths or keys that cannot be used.
 */
#include "state/config.hpp"
#include "host/crypto.hpp"
#include "host/env.hpp"
#include "state/app_state.hpp"
#include "support/fifo.hpp"
#include "support/files.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace tarnevo {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder. Members are initialised in the order they are declared, so temp_
// must stay ahead of dir_, and dir_ ahead of path_ and xdg_, which are built from it.
class ConfigFileTest : public ::testing::Test {
protected:
    // The temporary stream closes at the end of the statement, so the text is on file before a
    // test reads it. Binary mode keeps bytes such as \r\n unchanged on Windows.
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string read() { return test::read_file(path_); }
    // Sets the config directly, without the mutex, since no other thread can have the new state
    // yet. Nothing is written until the test calls save_config.
    std::shared_ptr<AppState> state_with(ClientConfig config) {
        auto state = test::make_state(dir_);
        state->inner.config = std::move(config);
        return state;
    }

    test::TempDir temp_;
    const fs::path dir_ = temp_.path();
    const fs::path path_ = dir_ / "config.json";
    // Keeps the credential key of the POSIX build out of the real home.
    test::ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_ / "xdg").string()};
};

// Not JSON until valid_with fills in IDLE. The placeholder stands without quotes so that a row can
// put in a number, a quoted string or a malformed value.
const char* VALID = R"({
  "api_url": "https://tarnevo.studio",
  "auth_token": "",
  "auth_mode": "",
  "email": "",
  "cafe_id": "my-cafe",
  "desk_id": "DESK-07",
  "master_id": "pc-0a1b2c3d",
  "blender_path": "C:\\Blender\\blender.exe",
  "idle_threshold_secs": IDLE,
  "dedicated_mode": false,
  "ceiling_w": 350,
  "idle_fallback_enabled": true,
  "benchmark": null
})";

std::string valid_with(const std::string& idle) {
    std::string text = VALID;
    // The search is case-sensitive, so it passes over the lower-case idle_threshold_secs key and
    // finds the four-letter placeholder.
    text.replace(text.find("IDLE"), 4, idle);
    return text;
}

TEST(DefaultDeskIdTest, KeepsAllowedCharactersUpTo24) {
    // The two bytes C3 89 are one accented letter in UTF-8, and both are dropped.
    EXPECT_EQ(default_desk_id("CAF\xc3\x89-PC_07"), "CAF-PC_07");
    // The input has 30 characters; the cut after 24 leaves a to x.
    EXPECT_EQ(default_desk_id("abcdefghijklmnopqrstuvwxyz0123"), "abcdefghijklmnopqrstuvwx");
    EXPECT_EQ(default_desk_id("\xc3\x89 . !"), "DESK-01");
    EXPECT_EQ(default_desk_id(""), "DESK-01");
}

TEST(DefaultConfigTest, FreshValues) {
    // Both configs use the same computer name, so the differing master_id values checked at the
    // end cannot come from it.
    ClientConfig a = default_config("PC 1", "");
    ClientConfig b = default_config("PC 1", "/usr/bin/blender");
    EXPECT_EQ(a.api_url, "https://tarnevo.studio");
    EXPECT_EQ(a.cafe_id, "my-cafe");
    EXPECT_EQ(a.desk_id, "PC1");
    EXPECT_EQ(a.idle_threshold_secs, 180u);
    EXPECT_EQ(a.ceiling_w, 350u);
    EXPECT_TRUE(a.idle_fallback_enabled);
    EXPECT_FALSE(a.dedicated_mode);
    EXPECT_TRUE(a.auth_token.empty() && a.auth_mode.empty() && a.email.empty());
    EXPECT_FALSE(a.benchmark);
    EXPECT_EQ(b.blender_path, "/usr/bin/blender");
    // Three characters of "pc-" and eight lower-case hex digits make 11. The digit search below
    // starts at index 3 because the prefix itself is not hex.
    ASSERT_EQ(a.master_id.size(), 11u);
    EXPECT_TRUE(a.master_id.starts_with("pc-"));
    EXPECT_EQ(a.master_id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
    EXPECT_NE(a.master_id, b.master_id);
}

TEST_F(ConfigFileTest, SavedDefaultsHaveTheDocumentedShape) {
    auto state = state_with(default_config("DESK", ""));
    save_config(*state);
    const std::string text = read();
    // Must stop the test here, because back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Thirteen fields, one to a line, and the two braces make 15. Stopping on a different count
    // also keeps the indexes below in range.
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[0], "{");
    EXPECT_EQ(lines[1], "  \"api_url\": \"https://tarnevo.studio\",");
    EXPECT_EQ(lines[9], "  \"idle_threshold_secs\": 180,");
    EXPECT_EQ(lines[13], "  \"benchmark\": null");
    EXPECT_EQ(lines[14], "}");
}

TEST_F(ConfigFileTest, ValidityTable) {
    struct Case {
        const char* name;
        std::string text;
        bool loads;
    };
    // Has its keys in alphabetical order, no white space and no benchmark: key order is free, and
    // benchmark is the field that may be missing.
    const std::string sorted_installer =
        R"({"api_url":"https://x","auth_mode":"api_key","auth_token":"tok","blender_path":"","cafe_id":"c",)"
        R"("ceiling_w":350,"dedicated_mode":false,"desk_id":"d","email":"Fleet Paired","idle_fallback_enabled":true,)"
        R"("idle_threshold_secs":180,"master_id":"pc-1"})";
    // The array form has no keys, so position decides the field, in the same order as in VALID.
    // The twelve values end before benchmark, which may follow as a thirteenth.
    const std::string array12 = R"(["u","","","","c","d","m","",180,false,350,true])";
    // Rows that add a key drop the opening brace of the valid text with substr(1) and supply their
    // own in front. Known keys may not repeat, but unknown ones may, at the top level or nested.
    // Idle seconds must be an integer literal that fits 64 bits: 18446744073709551615 loads and
    // one more does not, and 180.0 is refused although its value is whole.
    const std::vector<Case> cases = {
        {"valid", valid_with("180"), true},
        {"idle 5", valid_with("5"), true},
        {"idle u64 max", valid_with("18446744073709551615"), true},
        {"idle above u64", valid_with("18446744073709551616"), false},
        {"idle 180.0", valid_with("180.0"), false},
        {"idle 1e3", valid_with("1e3"), false},
        {"idle -1", valid_with("-1"), false},
        {"idle string", valid_with("\"180\""), false},
        {"bom", "\xef\xbb\xbf" + valid_with("180"), false},
        {"trailing text", valid_with("180") + " x", false},
        {"trailing white space", valid_with("180") + " \r\n\t", true},
        {"unknown key", R"({"zzz":[1,{"a":null}],)" + valid_with("180").substr(1), true},
        {"duplicate key", R"({"email":"a",)" + valid_with("180").substr(1), false},
        {"repeats inside an unknown key", R"({"zzz":{"a":1,"a":2},"zzz":0,)" + valid_with("180").substr(1),
         true},
        {"missing ceiling_w",
         R"({"api_url":"u","auth_token":"t","auth_mode":"","email":"","cafe_id":"c",)"
         R"("desk_id":"d","master_id":"m","blender_path":"","idle_threshold_secs":1,)"
         R"("dedicated_mode":false,"idle_fallback_enabled":true})",
         false},
        {"ceiling_w above u32", R"({"ceiling_w":4294967296,)" + valid_with("180").substr(1), false},
        {"null text", R"({"email":null,)" + valid_with("180").substr(1), false},
        // A benchmark that does not read is dropped; the rest of the file loads.
        {"benchmark empty object",
         [] {
             std::string t = valid_with("180");
             // The 17 characters replaced are the quoted key (11), the colon and space (2) and
             // null (4). A different count would damage the JSON around it.
             t.replace(t.find("\"benchmark\": null"), 17, "\"benchmark\": {}");
             return t;
         }(),
         true},
        {"benchmark a string",
         [] {
             std::string t = valid_with("180");
             t.replace(t.find("\"benchmark\": null"), 17, "\"benchmark\": \"x\"");
             return t;
         }(),
         true},
        {"installer file", sorted_installer, true},
        {"array of 12", array12, true},
        {"array of 13", array12.substr(0, array12.size() - 1) + ",null]", true},
        {"array of 11", R"(["u","","","","c","d","m","",180,false,350])", false},
        {"array of 14", array12.substr(0, array12.size() - 1) + ",null,1]", false},
        {"not utf-8", R"({"zz":")" + std::string("\xff") + R"(",)" + valid_with("180").substr(1), false},
        {"empty file", "", false},
        {"a number", "7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the file of the row before, so rows do not affect each other.
        write(c.text);
        auto loaded = read_config_file(path_);
        EXPECT_EQ(loaded.has_value(), c.loads);
    }
    // The table shows only whether a file loads, so a valid one is written again to check the
    // values read from it.
    write(valid_with("5"));
    auto five = read_config_file(path_);
    ASSERT_TRUE(five);
    EXPECT_EQ(five->idle_threshold_secs, 5u);
    // The doubled backslashes in the JSON text come back as single ones.
    EXPECT_EQ(five->blender_path, "C:\\Blender\\blender.exe");
    EXPECT_EQ(five->desk_id, "DESK-07");
    EXPECT_FALSE(read_config_file(dir_ / "missing.json"));
}

#ifndef _WIN32
TEST_F(ConfigFileTest, AnythingButARegularFileGivesTheDefaults) {
    fs::create_directory(path_);
    // Starts out filled, so the check for an empty result cannot pass merely because the variable
    // was never assigned.
    std::optional<ClientConfig> from_folder = default_config("DESK", "");
    EXPECT_NO_THROW(from_folder = read_config_file(path_));
    EXPECT_FALSE(from_folder) << "a folder";

    // The FIFO needs the same path, so the folder has to go first.
    fs::remove(path_);
    ASSERT_TRUE(test::make_fifo(path_));
    std::optional<ClientConfig> from_fifo = default_config("DESK", "");
    // Opening a FIFO for reading normally blocks until something opens it for writing, which would
    // hang the client while it loads its settings.
    EXPECT_TRUE(test::finishes_without_a_writer(path_, [&] { from_fifo = read_config_file(path_); }))
        << "loading waited for a writer of the FIFO";
    EXPECT_FALSE(from_fifo) << "a FIFO";
}
#endif

TEST_F(ConfigFileTest, ABenchmarkFigureThatIsNotFiniteCostsOnlyTheBenchmark) {
    ClientConfig config = default_config("DESK", "");
    config.auth_token = "tarnevo_sk_kept";
    config.auth_mode = "api_key";
    config.cafe_id = "cafe-kept";
    config.benchmark = BenchmarkReport{};
    // JSON has no infinity, so this figure is saved as null, which does not read back as a number.
    config.benchmark->evict_p99_ms = std::numeric_limits<double>::infinity();
    save_config(*state_with(config));
    EXPECT_NE(read().find("\"evict_p99_ms\": null"), std::string::npos) << read();

    std::optional<ClientConfig> loaded = read_config_file(path_);
    ASSERT_TRUE(loaded);
    // Loading drops the whole benchmark, so it is cleared from the expected config; the comparison
    // then proves that the token, the cafe id and the other fields survived.
    config.benchmark.reset();
    EXPECT_EQ(*loaded, config);

    // The array form's benchmark element is read the same way.
    write(R"(["u","tok","","","c","d","m","",180,false,350,true,{"score":"high"}])");
    loaded = read_config_file(path_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->auth_token, "tok");
    EXPECT_FALSE(loaded->benchmark);
}

TEST_F(ConfigFileTest, TokenIsStoredProtectedAndReadBack) {
    ClientConfig config = default_config("DESK", "");
    config.auth_token = "tarnevo_sk_secret_value";
    // The config is put in after the state was made, so the store can learn of this token only
    // through the save below.
    auto state = state_with(config);
    save_config(*state);
    const std::string text = read();
    EXPECT_EQ(text.find("tarnevo_sk_secret_value"), std::string::npos);
    EXPECT_NE(text.find("\"auth_token\": \"enc:v1:"), std::string::npos);
    auto loaded = read_config_file(path_);
    ASSERT_TRUE(loaded);
    // The loaded token is the plain one again; callers of read_config_file do not see the
    // protected form.
    EXPECT_EQ(*loaded, config);

    // The store's proof key follows the plain token.
    EXPECT_EQ(state->cas->auth_hash, host::sha256_hex("tarnevo_sk_secret_value"));
    EXPECT_EQ(state->cas->cafe_id, "my-cafe");
}

TEST_F(ConfigFileTest, PlainTokenIsReadAndProtectedAtNextSave) {
    std::string text = valid_with("180");
    // The 16 characters are the quoted key (12), the colon and space (2) and the empty quotes (2).
    text.replace(text.find("\"auth_token\": \"\""), 16, "\"auth_token\": \"plain-token\"");
    write(text);
    auto loaded = read_config_file(path_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->auth_token, "plain-token");
    auto state = state_with(*loaded);
    save_config(*state);
    EXPECT_EQ(read().find("plain-token"), std::string::npos);
    // Protecting the token on disk must not change what the next load returns.
    EXPECT_EQ(read_config_file(path_)->auth_token, "plain-token");
}

TEST_F(ConfigFileTest, UnopenableProtectedTokenCountsAsEmpty) {
    // Each value has the enc:v1: marker but nothing after it that can be opened. The marked text
    // must not be passed on as if it were a plain token, and the other settings still load.
    for (const char* stored : {"enc:v1:AAAA", "enc:v1:not base64!", "enc:v1:"}) {
        std::string text = valid_with("180");
        text.replace(text.find("\"auth_token\": \"\""), 16,
                     std::string("\"auth_token\": \"") + stored + "\"");
        write(text);
        auto loaded = read_config_file(path_);
        ASSERT_TRUE(loaded) << stored;
        EXPECT_EQ(loaded->auth_token, "") << stored;
    }
}

TEST_F(ConfigFileTest, ConcurrentSavesLeaveTheLastOneWhole) {
    auto state = state_with(default_config("DESK", ""));
    std::vector<std::thread> savers;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run. The state is captured by reference and outlives them, as they are joined below.
        savers.emplace_back([&state, i] {
            for (int round = 0; round < 10; ++round) {
                {
                    // Guards the edit alone and is released before the save, so another thread may
                    // change cafe_id in between and this save may write that newer value.
                    std::lock_guard lock(state->mutex);
                    state->inner.config.cafe_id = "cafe-" + std::to_string(i) + "-" + std::to_string(round);
                }
                save_config(*state);
            }
        });
    }
    for (auto& t : savers) t.join();
    auto loaded = read_config_file(path_);
    ASSERT_TRUE(loaded);
    std::lock_guard lock(state->mutex);
    // Which thread finishes last is open, so the file is compared with memory instead of a fixed
    // name. An older save landing after a newer one would show up here.
    EXPECT_EQ(loaded->cafe_id, state->inner.config.cafe_id);
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << "temporary file left";
    }
}

#ifndef _WIN32
TEST_F(ConfigFileTest, TokenThatCannotBeProtectedIsNeverWrittenInTheClear) {
    // A key file that others may read is refused, so nothing can be protected.
    const fs::path key = dir_ / "xdg" / "TarnevoCafe" / "credential.key";
    fs::create_directories(key.parent_path());
    std::ofstream(key, std::ios::binary) << std::string(32, 'k');
    // Replaces the permissions with 0604: read and write for the owner, read for others.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    ClientConfig config = default_config("DESK", "");
    config.auth_token = "tarnevo_sk_do_not_leak";
    auto state = state_with(config);
    save_config(*state);
    // The save is given up as a whole: no file appears, not even one with the token left out.
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(state->inner.config.auth_token, "tarnevo_sk_do_not_leak") << "memory keeps it";
}
#endif

TEST_F(ConfigFileTest, FailedSaveIsIgnored) {
    auto state = state_with(default_config("DESK", ""));
    // Points the save at a folder that does not exist. The call must return without throwing, and
    // the last check shows that it does not create the path either.
    state->config_path = dir_ / "no-such-folder" / "config.json";
    save_config(*state);
    EXPECT_FALSE(fs::exists(state->config_path));
}

}  // namespace
}  // namespace tarnevo
