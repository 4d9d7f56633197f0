#include "state/app_state.hpp"

#include "host/paths.hpp"
#include "net/http_client.hpp"
#include "support/host_test_env.hpp"

#include <gtest/gtest.h>

namespace tarnevo {
namespace {

HardwareInfo no_hardware(const std::filesystem::path&) {
    return HardwareInfo{};
}

Result<std::shared_ptr<net::HttpClient>> no_client(const net::HttpClientSettings*) {
    return fail("no TLS configuration could be built");
}

Result<std::shared_ptr<net::HttpClient>> only_the_defaults(const net::HttpClientSettings* settings) {
    if (settings != nullptr) return fail("the configured client could not be built");
    return net::make_http_client(nullptr);
}

// The state build fails as a value that start-up reports; it does not end
// the process from inside the library.
TEST(BuildAppStateTest, AMissingHttpClientIsAFailureToReport) {
    const struct {
        const char* name;
        StateSources sources;
        std::optional<std::string> error;
    } cases[] = {
        {"no client at all", {no_hardware, no_client}, "Client::new(): no TLS configuration could be built"},
        {"the defaults stand in for the configured client", {no_hardware, only_the_defaults}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::ScopedEnv data("LOCALAPPDATA", dir.path().string());
        // The GPU sample finds no tools, so it neither runs any nor takes long.
        test::ScopedEnv path("PATH", dir.folder("empty").string());

        auto built = build_app_state(c.sources);
        if (c.error) {
            ASSERT_FALSE(built.ok());
            EXPECT_EQ(built.error(), *c.error);
        } else {
            ASSERT_TRUE(built.ok()) << built.error();
            EXPECT_NE((*built)->http_client, nullptr);
        }
    }
}

#ifdef _WIN32
// With no absolute folder for its data the client stops with the message the
// installer gives too, rather than keep its data under the folder it was
// started from (or the Windows folder).
TEST(BuildAppStateTest, NoUsableDataFolderIsAFailureToReport) {
    test::ScopedEnv local("LOCALAPPDATA", "relC"), tmp("TMP", "relC"), temp("TEMP", ""),
        profile("USERPROFILE", "relC\\profile");
    auto built = build_app_state({no_hardware, only_the_defaults});
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), host::DATA_DIR_MISSING);
    EXPECT_FALSE(std::filesystem::exists("relC"));
}
#endif

}  // namespace
}  // namespace tarnevo
