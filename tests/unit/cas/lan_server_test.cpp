/*
 * Tests how one cached asset is served to other machines, without opening a socket. The fixture
 * writes the asset under its own SHA-256 name and builds a store over that folder; proof then
 * derives the value a rightful caller would present. Some tests call serve_lan_asset directly with
 * a digest and a proof, others pass a whole request through route_lan_request by way of send. In
 * both cases the status must match and a file may be handed back only with status 200.
 */
#include "cas/lan_server.hpp"

#include "base/text.hpp"
#include "cas/fetch.hpp"
#include "host/crypto.hpp"
#include "support/host_test_env.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tarnevo::cas {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using http::verb;

const std::string CAFE = "my-cafe";
const std::string PROOF_KEY = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Escapes each byte, including those that need no escape, so "a" becomes "%61". The loop variable
// is unsigned because a negative char would be widened and print more than two digits; the buffer
// holds the percent sign, two digits and the terminating NUL.
std::string percent_encoded(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
    }
    return out;
}

// Larger than one read so a short read would show; NUL and high bytes so a text-mode open would too.
std::string asset_content() {
    std::string content;
    // The i / 256 term shifts the pattern from block to block: byte 0 is 0 and byte 256 is 1.
    // Without it each block of 256 bytes would be the same, and a repeated or swapped block could
    // go unnoticed.
    for (int i = 0; i < 70000; ++i) content += static_cast<char>((i * 7 + i / 256) & 0xFF);
    return content;
}

// Reads until a read returns zero bytes, which marks the end. The 70000-byte asset does not fit
// the 16384-byte buffer, so several reads are needed. A read error fails the test and returns what
// was gathered so far.
std::string read_all(host::ReadFile& file) {
    std::string out;
    std::vector<char> buffer(16384);
    for (;;) {
        auto n = file.read(buffer.data(), buffer.size());
        if (!n) {
            ADD_FAILURE() << n.error();
            return out;
        }
        if (*n == 0) return out;
        out.append(buffer.data(), *n);
    }
}

class LanServerTest : public ::testing::Test {
protected:
    // Runs after the members are built, so content and digest are ready. The file lands in the
    // folder that root_ names, under the digest plus ".bin".
    void SetUp() override { dir_.file(fs::path("cas") / (digest_ + ".bin"), content_); }

    // Built from the constants and not from the current state of store_, so these proofs go stale
    // when a test changes the store's key or café id.
    std::string proof(std::string_view digest) const { return cas_auth_digest(CAFE, digest, PROOF_KEY); }

    // A proof of nullopt sends no header at all, while an empty string sends the header with an
    // empty value.
    net::Reply send(verb method, const std::string& target, const std::optional<std::string>& proof) {
        net::IncomingRequest in;
        in.message.method(method);
        in.message.target(target);
        // Beast writes the HTTP version as a two-digit number, so 11 is HTTP/1.1.
        in.message.version(11);
        if (proof) in.message.set(CAS_AUTH_HEADER, *proof);
        return route_lan_request(store_, in);
    }

    void expect_refused(const net::Reply& reply, unsigned status) {
        EXPECT_EQ(reply.message.result_int(), status);
        EXPECT_TRUE(reply.message.body().empty());
        EXPECT_FALSE(reply.file.has_value());
    }

    // The order of these members matters, since they are initialised from top to bottom: root_
    // needs dir_, store_ needs root_, and digest_ needs content_.
    test::TempDir dir_;
    const fs::path root_ = dir_.folder("cas");
    CasStore store_{root_, CAFE, PROOF_KEY};
    const std::string content_ = asset_content();
    const std::string digest_ = host::sha256_hex(content_);
};

TEST_F(LanServerTest, ServeTable) {
    // For this store and the two below, the table presents a proof computed from the same café id
    // and key that the store holds. The proofs therefore match, and only a separate check on those
    // values can give the 403.
    CasStore no_cafe{root_, "", PROOF_KEY};
    CasStore no_key{root_, CAFE, ""};
    // Signed out: the proof key is the hash of the empty token, which anyone can compute.
    const std::string empty_token_key = host::sha256_hex("");
    CasStore signed_out{root_, CAFE, empty_token_key};
    const std::string missing = std::string(64, 'd');
    // Guards the "not held" row, which needs a digest different from that of the stored asset.
    ASSERT_NE(missing, digest_);
    struct Case {
        const char* name;
        CasStore* store;
        std::string digest;
        std::optional<std::string> proof;
        unsigned status;
    };
    // Badly formed digests come with a proof computed over that same text, so their 400 is not
    // caused by a wrong proof. The proof itself is compared exactly: upper case, an extra byte or
    // a trailing space gives 403. Asking for the asset in upper case still works, because both the
    // proof and the file name use the lower-case digest.
    const Case cases[] = {
        {"63 characters", &store_, digest_.substr(1), proof(digest_.substr(1)), 400},
        {"a 'g'", &store_, "g" + digest_.substr(1), proof("g" + digest_.substr(1)), 400},
        {"65 characters", &store_, digest_ + "0", proof(digest_ + "0"), 400},
        {"no cafe id", &no_cafe, digest_, cas_auth_digest("", digest_, PROOF_KEY), 403},
        {"no proof key", &no_key, digest_, cas_auth_digest(CAFE, digest_, ""), 403},
        {"signed out, with the proof of the empty token", &signed_out, digest_,
         cas_auth_digest(CAFE, digest_, empty_token_key), 403},
        {"no proof", &store_, digest_, std::nullopt, 403},
        {"empty proof", &store_, digest_, "", 403},
        {"proof in upper case", &store_, digest_, ascii_upper(proof(digest_)), 403},
        {"proof with a control byte", &store_, digest_, proof(digest_) + "\x01", 403},
        {"proof with a high byte", &store_, digest_, proof(digest_) + "\x80", 403},
        {"proof with a trailing space", &store_, digest_, proof(digest_) + " ", 403},
        {"proof of another cafe", &store_, digest_, cas_auth_digest("other-cafe", digest_, PROOF_KEY), 403},
        {"proof for another digest", &store_, digest_, proof(missing), 403},
        {"proof with another key", &store_, digest_, cas_auth_digest(CAFE, digest_, std::string(64, '0')),
         403},
        {"not held", &store_, missing, proof(missing), 404},
        {"held", &store_, digest_, proof(digest_), 200},
        {"held, asked in upper case", &store_, ascii_upper(digest_), proof(digest_), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps a missing proof apart from an empty one. The view points into the case's own
        // string, which outlives the call.
        const std::optional<std::string_view> presented =
            c.proof ? std::optional<std::string_view>(*c.proof) : std::nullopt;
        LanAssetAnswer answer = serve_lan_asset(*c.store, c.digest, presented);
        EXPECT_EQ(answer.status, c.status);
        ASSERT_EQ(answer.file.has_value(), c.status == 200);
        if (answer.file) {
            EXPECT_EQ(answer.file->size(), content_.size());
            EXPECT_EQ(read_all(*answer.file), content_);
        }
    }
}

TEST_F(LanServerTest, SignInChangesApplyToTheNextRequest) {
    ASSERT_EQ(serve_lan_asset(store_, digest_, proof(digest_)).status, 200u);
    {
        // The lock lasts only for this block and is released before store_ is used by the next
        // call.
        std::lock_guard lock(store_.mutex);
        store_.auth_hash = std::string(64, '0');
    }
    // The proof for the former key stops working at once, and the next line shows that one for the
    // new key is accepted, so the key is read on each call and not kept from an earlier one.
    EXPECT_EQ(serve_lan_asset(store_, digest_, proof(digest_)).status, 403u);
    EXPECT_EQ(serve_lan_asset(store_, digest_, cas_auth_digest(CAFE, digest_, std::string(64, '0'))).status,
              200u);
    const std::string empty_token_key = host::sha256_hex("");
    {
        std::lock_guard lock(store_.mutex);
        store_.auth_hash = empty_token_key;  // signed out
    }
    // This proof matches the key now in the store, so the refusal comes from recognising the
    // signed-out key itself.
    EXPECT_EQ(serve_lan_asset(store_, digest_, cas_auth_digest(CAFE, digest_, empty_token_key)).status, 403u);
    {
        std::lock_guard lock(store_.mutex);
        // A usable key is put back and shown to work, so the 403 after the café id is cleared can
        // only come from the empty id.
        store_.auth_hash = std::string(64, '0');
    }
    EXPECT_EQ(serve_lan_asset(store_, digest_, cas_auth_digest(CAFE, digest_, std::string(64, '0'))).status,
              200u);
    {
        std::lock_guard lock(store_.mutex);
        store_.cafe_id.clear();
    }
    EXPECT_EQ(serve_lan_asset(store_, digest_, cas_auth_digest("", digest_, std::string(64, '0'))).status,
              403u);
}

TEST_F(LanServerTest, RouteTable) {
    const std::string route = "/lan/asset/" + digest_;
    const std::size_t letter = digest_.find_first_of("abcdef");
    // A digest made of digits alone would leave no letter to encode, and the substr calls below
    // would then be given an invalid position.
    ASSERT_NE(letter, std::string::npos);
    const std::string one_letter_encoded = "/lan/asset/" + digest_.substr(0, letter) +
                                           percent_encoded(digest_.substr(letter, 1)) +
                                           digest_.substr(letter + 1);
    const std::string good = proof(digest_);
    struct Case {
        const char* name;
        verb method;
        std::string target;
        std::optional<std::string> proof;
        unsigned status;
    };
    // The rows fix the order of the checks. The path is matched first, so a POST with an empty
    // segment is 404; then the method, so a POST with a bad digest is 405; then the form of the
    // digest, so a short digest is 400 although the proof sent with it belongs to the full one.
    // The query is cut off before matching and cannot supply the route. In the malformed-escape
    // row two characters are replaced by two others, so the length stays at 64.
    const Case cases[] = {
        {"GET", verb::get, route, good, 200},
        {"HEAD", verb::head, route, good, 200},
        {"GET, upper-case digest", verb::get, "/lan/asset/" + ascii_upper(digest_), good, 200},
        {"GET, one letter percent-encoded", verb::get, one_letter_encoded, good, 200},
        {"GET, all percent-encoded", verb::get, "/lan/asset/" + percent_encoded(digest_), good, 200},
        {"GET, query ignored", verb::get, route + "?x=1&y=/z", good, 200},
        {"GET, empty query", verb::get, route + "?", good, 200},
        {"GET, no proof", verb::get, route, std::nullopt, 403},
        {"GET, wrong proof", verb::get, route, proof(std::string(64, 'd')), 403},
        {"GET, not held", verb::get, "/lan/asset/" + std::string(64, 'd'), proof(std::string(64, 'd')), 404},
        {"GET, short digest", verb::get, route.substr(0, route.size() - 1), good, 400},
        {"GET, not UTF-8", verb::get, "/lan/asset/%FF%FE", good, 400},
        {"GET, malformed escape", verb::get, route.substr(0, route.size() - 2) + "%g", good, 400},
        {"POST", verb::post, route, good, 405},
        {"PUT", verb::put, route, good, 405},
        {"DELETE", verb::delete_, route, good, 405},
        {"POST, bad digest", verb::post, "/lan/asset/xyz", good, 405},
        {"empty segment", verb::get, "/lan/asset/", good, 404},
        {"POST, empty segment", verb::post, "/lan/asset/", good, 404},
        {"no trailing slash", verb::get, "/lan/asset", good, 404},
        {"two segments", verb::get, "/lan/asset/x/y", good, 404},
        {"digest then slash", verb::get, route + "/", good, 404},
        {"other path", verb::get, "/other", good, 404},
        {"plural route", verb::get, "/lan/assets/" + digest_, good, 404},
        {"route only in the query", verb::get, "/other?" + route.substr(1), good, 404},
        {"prefix in upper case", verb::get, "/LAN/ASSET/" + digest_, good, 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const net::Reply reply = send(c.method, c.target, c.proof);
        if (c.status != 200) {
            expect_refused(reply, c.status);
            continue;
        }
        EXPECT_EQ(reply.message.result_int(), 200u);
        EXPECT_EQ(reply.message[http::field::content_type], "application/octet-stream");
        // The asset travels as reply.file, so the message body is empty even on success. HEAD gets
        // the file as well, which gives access to the size.
        EXPECT_TRUE(reply.message.body().empty());
        ASSERT_TRUE(reply.file.has_value());
        EXPECT_EQ(reply.file->size(), content_.size());
    }
}

TEST_F(LanServerTest, AnOversizedHeaderIsRefused) {
    net::IncomingRequest in;
    // The flag alone decides the answer; no target or proof is set on the request.
    in.header_too_large = true;
    expect_refused(route_lan_request(store_, in), 431);
}

TEST_F(LanServerTest, ProofHeaderNameIsCaseInsensitive) {
    net::IncomingRequest in;
    in.message.method(verb::get);
    in.message.target("/lan/asset/" + digest_);
    // The name goes out in upper case and must still be found, as HTTP header names ignore case.
    in.message.set(ascii_upper(CAS_AUTH_HEADER), proof(digest_));
    const net::Reply reply = route_lan_request(store_, in);
    EXPECT_EQ(reply.message.result_int(), 200u);
    EXPECT_TRUE(reply.file.has_value());
}

TEST_F(LanServerTest, TraversalNeverLeavesTheRoot) {
    // A file the traversals below would reach if a decoded name were joined to the root unchecked.
    const std::string tail = digest_.substr(0, 59);
    const fs::path outside = dir_.file(fs::path("x") / (tail + ".bin"), "outside the cache");
    const std::string reaching = "../x/" + tail;
    ASSERT_EQ(reaching.size(), 64u);
    // Proves that the joined path really leads to the outside file. Otherwise the refusals below
    // could just mean that nothing was there.
    ASSERT_TRUE(fs::exists(root_ / (reaching + ".bin")));
    struct Case {
        std::string segment;
        std::string decoded;  // what the proof is computed over, so only the name check can refuse
    };
    // The same traversals appear with lower-case, upper-case and full escaping, and with both
    // kinds of slash. The NUL rows build their string with a count, because a plain literal would
    // end at the NUL; one has 64 bytes and the other 65.
    const Case cases[] = {
        {"..%2F..%2Fetc%2Fpasswd", "../../etc/passwd"},
        {"%2e%2e", ".."},
        {"%2E%2E", ".."},
        {"..", ".."},
        {"..%2Fx%2F" + tail, reaching},
        {"%2e%2e%2fx%2f" + tail, reaching},
        {"..%5Cx%5C" + tail, "..\\x\\" + tail},
        {percent_encoded(reaching), reaching},
        {percent_encoded(outside.string()), outside.string()},
        {"%00" + digest_.substr(1), std::string(1, '\0') + digest_.substr(1)},
        {digest_ + "%00", digest_ + std::string(1, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.segment);
        const net::Reply reply = send(verb::get, "/lan/asset/" + c.segment, proof(c.decoded));
        EXPECT_FALSE(reply.file.has_value());
        // Either status is a valid refusal, depending on whether the path or the digest is turned
        // down. What matters is that no file and no body come back.
        EXPECT_TRUE(reply.message.result_int() == 400 || reply.message.result_int() == 404)
            << reply.message.result_int();
        EXPECT_TRUE(reply.message.body().empty());
    }
}

}  // namespace
}  // namespace tarnevo::cas
