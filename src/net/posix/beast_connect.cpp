#include "net/posix/beast_connect.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "host/env.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnevo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// "3513523f.0": how OpenSSL's rehash names a link to a certificate, the
// eight hex digits being the hash of its subject.
bool is_hash_link_name(std::string_view name) {
    const auto dot = name.find('.');
    if (dot != 8 || dot + 1 == name.size()) return false;
    return std::all_of(name.begin(), name.begin() + 8,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
           std::all_of(name.begin() + 9, name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Where a certificate can be looked up by its subject's hash: SSL_CERT_DIR's
// folders (colon-separated) or OpenSSL's default, if one of them holds at
// least one hash-named link.
std::optional<std::string> hashed_certificate_folders() {
    const std::string folders =
        host::get_env(X509_get_default_cert_dir_env()).value_or(X509_get_default_cert_dir());
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t colon = std::min(folders.find(':', start), folders.size());
        const std::filesystem::path folder = folders.substr(start, colon - start);
        start = colon + 1;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (is_hash_link_name(it->path().filename().native())) return folders;
        }
    }
    return std::nullopt;
}

}  // namespace

Status init_client_tls(ssl::context& context) {
    boost::system::error_code ec;
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                        ec);
    if (ec) return fail("no TLS configuration could be built: " + ec.message());
    // OpenSSL's default paths parse the whole bundle file into every context
    // (about 150 roots, 0.9 MiB, and the code for every key type they use)
    // where a connection needs one root. A folder of hash-named links yields
    // that one when a handshake asks for it, so without a bundle named in
    // SSL_CERT_FILE such a folder is all that is loaded. Systems without one
    // keep the bundle.
    const auto folders =
        host::get_env(X509_get_default_cert_file_env()) ? std::nullopt : hashed_certificate_folders();
    if (folders) {
        context.add_verify_path(*folders, ec);
    } else {
        context.set_default_verify_paths(ec);
    }
    if (ec) return fail("the system's trusted certificates could not be loaded: " + ec.message());
    return {};
}

std::string describe_net_error(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return "timed out";
    if (ec == ssl::error::stream_truncated) return "TLS stream truncated";
    return ec.message();
}

asio::awaitable<Status> connect_by(beast::tcp_stream& stream, const Url& peer, SteadyTime deadline) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    // An address needs no lookup. Asio resolves on a thread of its own, so a
    // lookup would wake that thread and a worker besides on every request.
    const auto address = asio::ip::make_address(peer.host, ec);
    if (!ec) {
        stream.expires_at(deadline);
        co_await stream.async_connect(tcp::endpoint(address, peer.port),
                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(describe_net_error(ec));
        co_return Status{};
    }
    ec = {};
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, deadline);
    // getaddrinfo has no time-out of its own; the race gives it the connect deadline.
    auto resolved = co_await (resolver.async_resolve(peer.host, std::to_string(peer.port),
                                                     asio::redirect_error(asio::use_awaitable, ec)) ||
                              timer.async_wait(asio::use_awaitable));
    if (resolved.index() == 1) co_return fail("timed out");
    if (ec) co_return fail(describe_net_error(ec));
    stream.expires_at(deadline);
    co_await stream.async_connect(std::get<0>(resolved), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(describe_net_error(ec));
    co_return Status{};
}

asio::awaitable<Status> tls_handshake(ssl::stream<beast::tcp_stream>& tls, const Url& url) {
    boost::system::error_code ec;
    asio::ip::make_address(url.host, ec);
    // SNI carries names only, never addresses.
    if (ec && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
        co_return fail("TLS setup for " + url.authority(true) + " failed");
    }
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(url.host));
    ec = {};
    co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return fail("TLS handshake with " + url.authority(true) + " failed: " + describe_net_error(ec));
    co_return Status{};
}

}  // namespace tarnevo::net
