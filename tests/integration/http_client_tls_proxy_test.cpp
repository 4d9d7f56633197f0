// TLS verification and proxies of the Linux HTTP client. On Windows both
// belong to WinHTTP and the system's settings.
#ifndef _WIN32

#include "net/http_client.hpp"
#include "net/posix/beast_connect.hpp"
#include "state/app_state.hpp"
#include "support/async.hpp"
#include "support/files.hpp"
#include "support/host_test_env.hpp"
#include "support/raw_http_server.hpp"
#include "support/tls_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>

namespace tarnevo {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using test::http_answer;
using test::RawHttpServer;
using test::RawRequest;
using test::ScopedEnv;
using test::write_raw;

// Speaks TLS on an accepted socket with the fixture certificate and answers
// one request with "secure". A failed handshake just ends.
void serve_tls_once(tcp::socket& socket) {
    ssl::context context = test::tls_server_context("server");
    ssl::stream<tcp::socket&> tls(socket, context);
    boost::system::error_code ec;
    tls.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    asio::streambuf request;
    asio::read_until(tls, request, "\r\n\r\n", ec);
    if (ec) return;
    asio::write(tls, asio::buffer(http_answer(200, "secure")), ec);
    tls.shutdown(ec);
}

Result<net::HttpResponse> send(const std::string& url) {
    static const net::HttpClientSettings settings;
    // Built per call: proxies and trusted certificates are read when a client is made.
    auto client = net::make_http_client(&settings);
    if (!client) return Error{client.error()};
    net::HttpRequest request{"GET", url, {}, "", std::chrono::milliseconds(5000)};
    return test::run_async((*client)->request(std::move(request)));
}

class TlsServer {
public:
    TlsServer() : server_([](const RawRequest&, tcp::socket& s) { serve_tls_once(s); }, false) {}
    std::string url(const std::string& host) const {
        return "https://" + host + ":" + std::to_string(server_.port()) + "/";
    }
    std::uint16_t port() const { return server_.port(); }

private:
    RawHttpServer server_;
};

TEST(HttpClientTls, TrustsOnlyCertificatesThatChainToTheStoreAndNameTheHost) {
    TlsServer server;
    test::TempDir empty_store;
    struct Case {
        std::string name;
        std::string cert_file;
        std::string host;
        bool succeeds;
    };
    for (const Case& c :
         {Case{"trusted, address", test::tls_fixture("ca.pem"), "127.0.0.1", true},
          Case{"trusted, name", test::tls_fixture("ca.pem"), "localhost", true},
          Case{"trusted CA, other address", test::tls_fixture("ca.pem"), "127.0.0.2", false},
          Case{"unknown CA", (empty_store.path() / "none.pem").string(), "127.0.0.1", false}}) {
        ScopedEnv cert_file("SSL_CERT_FILE", c.cert_file);
        ScopedEnv cert_dir("SSL_CERT_DIR", empty_store.path().string());
        auto response = send(server.url(c.host));
        EXPECT_EQ(response.ok(), c.succeeds) << c.name << ": " << (response.ok() ? "" : response.error());
        if (response.ok()) {
            EXPECT_EQ(response->body, "secure") << c.name;
        }
    }
}

// The name OpenSSL looks a certificate up by in a folder: its subject's hash.
std::string hash_link_name(const std::string& pem_file) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(pem_file.c_str(), "r"), &BIO_free);
    EXPECT_TRUE(in) << pem_file;
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    EXPECT_TRUE(cert) << pem_file;
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", cert ? X509_subject_name_hash(cert.get()) : 0ul);
    return name;
}

// Without a bundle named in SSL_CERT_FILE the client looks roots up in a
// folder of hash-named files rather than loading a bundle: the root is
// trusted under its own hash and not under another.
TEST(HttpClientTls, AFolderOfHashNamedRootsIsTrustedWithoutABundle) {
    TlsServer server;
    const std::string ca = test::tls_fixture("ca.pem");
    const std::string ca_text = test::read_file(ca);
    ScopedEnv cert_file("SSL_CERT_FILE", std::nullopt);
    for (const auto& [name, succeeds] :
         {std::pair{hash_link_name(ca), true}, std::pair{std::string("00000000.0"), false}}) {
        test::TempDir store;
        store.file(name, ca_text);
        ScopedEnv cert_dir("SSL_CERT_DIR", store.path().string());
        auto response = send(server.url("127.0.0.1"));
        EXPECT_EQ(response.ok(), succeeds) << name << ": " << (response.ok() ? "" : response.error());
    }
}

std::size_t roots_held(ssl::context& context) {
    return static_cast<std::size_t>(
        sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle()))));
}

// Parsing a bundle of system roots into each context costs the client about a
// megabyte; with a folder to look them up in, none is parsed before a
// handshake and only the one it needs after. A bundle named in SSL_CERT_FILE
// is still loaded whole.
TEST(HttpClientTls, AContextParsesNoRootBeforeAHandshakeNeedsOneUnlessABundleIsNamed) {
    const std::string ca = test::tls_fixture("ca.pem");
    test::TempDir store;
    std::filesystem::copy_file(ca, store.path() / hash_link_name(ca));
    ScopedEnv cert_dir("SSL_CERT_DIR", store.path().string());
    {
        ScopedEnv cert_file("SSL_CERT_FILE", std::nullopt);
        ssl::context context(ssl::context::tls_client);
        ASSERT_TRUE(net::init_client_tls(context).ok());
        EXPECT_EQ(roots_held(context), 0u);

        // The handshake looks up the one root the server's chain ends at.
        TlsServer server;
        asio::io_context io;
        ssl::stream<tcp::socket> tls(io, context);
        tls.set_verify_mode(ssl::verify_peer);
        tls.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        boost::system::error_code ec;
        tls.handshake(ssl::stream_base::client, ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(roots_held(context), 1u);
    }
    ScopedEnv cert_file("SSL_CERT_FILE", ca);
    ssl::context context(ssl::context::tls_client);
    ASSERT_TRUE(net::init_client_tls(context).ok());
    EXPECT_EQ(roots_held(context), 1u);
}

TEST(HttpClientProxy, PlainRequestsGoToTheProxyInAbsoluteForm) {
    RawHttpServer proxy(
        [](const RawRequest&, tcp::socket& s) { write_raw(s, http_answer(200, "via proxy")); });
    ScopedEnv http_proxy("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
    ScopedEnv no_proxy("no_proxy", std::nullopt);
    auto response = send("http://service.tarnevo.test/api/health");

    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->body, "via proxy");
    ASSERT_EQ(proxy.received().size(), 1u);
    EXPECT_EQ(proxy.received()[0].request_line(), "GET http://service.tarnevo.test/api/health HTTP/1.1");
    EXPECT_EQ(proxy.received()[0].header("host"), "service.tarnevo.test");
}

TEST(HttpClientProxy, NoProxyAndLoopbackTargetsGoDirect) {
    RawHttpServer proxy(
        [](const RawRequest&, tcp::socket& s) { write_raw(s, http_answer(200, "via proxy")); });
    RawHttpServer target([](const RawRequest&, tcp::socket& s) { write_raw(s, http_answer(200, "direct")); });
    ScopedEnv http_proxy("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
    ScopedEnv no_proxy("NO_PROXY", ".tarnevo.test");

    auto loopback = send(target.url("/x"));
    ASSERT_TRUE(loopback.ok()) << loopback.error();
    EXPECT_EQ(loopback->body, "direct");
    // Direct to a name that resolves nowhere: it fails, and the proxy hears nothing.
    EXPECT_FALSE(send("http://service.tarnevo.test/").ok());
    EXPECT_TRUE(proxy.received().empty());
}

TEST(HttpClientProxy, TlsGoesThroughAConnectTunnelAndIsStillVerified) {
    RawHttpServer proxy([](const RawRequest& r, tcp::socket& s) {
        if (r.request_line().rfind("CONNECT ", 0) != 0) return;
        write_raw(s, "HTTP/1.1 200 Connection established\r\n\r\n");
        serve_tls_once(s);
    });
    ScopedEnv https_proxy("https_proxy", "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));
    ScopedEnv no_proxy("no_proxy", std::nullopt);
    ScopedEnv cert_file("SSL_CERT_FILE", test::tls_fixture("ca.pem"));
    auto response = send("https://proxied.tarnevo.test/");

    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->body, "secure");
    ASSERT_EQ(proxy.received().size(), 1u);
    EXPECT_EQ(proxy.received()[0].request_line(), "CONNECT proxied.tarnevo.test:443 HTTP/1.1");
    // "user:p@ss", Base64.
    EXPECT_EQ(proxy.received()[0].header("proxy-authorization"), "Basic dXNlcjpwQHNz");
}

}  // namespace
}  // namespace tarnevo

#endif
