// Feeds arbitrary bytes to the LAN asset server as one connection would
// carry them: the HTTP reader with the server's limits, then the router with
// its digest and proof checks, over a store that holds one asset. A file may
// only ever be handed out for GET or HEAD of that asset with its one proof.
#include "check.hpp"

#include "cas/fetch.hpp"
#include "cas/lan_server.hpp"
#include "host/crypto.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

const std::string CAFE = "my-cafe";
// The SHA-256 of the token "test".
const std::string KEY = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string ASSET = tarnevo::host::sha256_hex("asset");
const std::string PROOF = tarnevo::cas::cas_auth_digest(CAFE, ASSET, KEY);

fs::path make_store_folder() {
    std::string pattern = (fs::temp_directory_path() / "tarnevo-fuzz-lan-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    const fs::path root = pattern;
    std::ofstream(root / (ASSET + ".bin"), std::ios::binary) << "asset";
    static const fs::path removed_at_exit = root;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(removed_at_exit, ignored);
    });
    return root;
}

tarnevo::cas::CasStore& store() {
    static tarnevo::cas::CasStore the_store(make_store_folder(), CAFE, KEY);
    return the_store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The server's reader: its header limit, and no body at all.
    http::request_parser<http::string_body> parser;
    parser.body_limit(0);
    parser.header_limit(tarnevo::net::MAX_HEADER_BYTES);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    tarnevo::net::IncomingRequest in;
    if (ec == http::error::header_limit) {
        in.header_too_large = true;
    } else if (ec || !parser.is_header_done() || parser.chunked() ||
               parser.content_length().value_or(0) > 0) {
        // Refused or still incomplete before any route sees it.
        return 0;
    } else {
        in.message = parser.release();
    }

    tarnevo::net::Reply reply = tarnevo::cas::route_lan_request(store(), in);
    const unsigned status = reply.message.result_int();
    FUZZ_CHECK(status == 200 || status == 400 || status == 403 || status == 404 || status == 405 ||
               status == 431);
    FUZZ_CHECK(reply.message.body().empty());
    FUZZ_CHECK(reply.file.has_value() == (status == 200));
    if (reply.file) {
        const http::verb method = in.message.method();
        FUZZ_CHECK(method == http::verb::get || method == http::verb::head);
        const auto proof = in.message.find(tarnevo::cas::CAS_AUTH_HEADER);
        FUZZ_CHECK(proof != in.message.end() && proof->value() == PROOF);
        FUZZ_CHECK(reply.file->size() == 5);
    }
    return 0;
}
