// The fetch chain against a loopback server standing in for the internet.

#include "cas/fetch.hpp"
#include "core/app_state.hpp"
#include "host/crypto.hpp"
#include "net/http_client.hpp"
#include "support/async.hpp"
#include "support/host_test_env.hpp"
#include "support/raw_http_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tarnevo {
namespace {

using boost::asio::ip::tcp;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The internet path once aborted the process: g++ 12 mishandled the request
// built inside the co_await.
TEST(CasFetch, StoresAnAssetFromTheUrlUnderItsDigest) {
    const std::string asset = "the bytes of a small asset";
    test::RawHttpServer server(
        [&](const test::RawRequest&, tcp::socket& s) { test::write_raw(s, test::http_answer(200, asset)); });
    test::TempDir dir;
    CasStore store(dir.path() / "cas", "cafe", "proof-key");
    const HttpClientSettings settings;
    auto client = net::make_http_client(&settings);
    ASSERT_TRUE(client.ok());

    const std::string digest = host::sha256_hex(asset);
    auto fetched = test::run_async(cas::cas_fetch_asset(**client, store, digest, server.url("/asset.bin")));

    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_EQ(fetched->source, "wan");
    EXPECT_EQ(fetched->path, dir.path() / "cas" / (digest + ".bin"));
    EXPECT_EQ(read_file(fetched->path), asset);
    EXPECT_EQ(store.wan_downloads, 1u);
}

}  // namespace
}  // namespace tarnevo
