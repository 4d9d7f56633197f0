#pragma once
// The test certificates under fixtures/tls: server.pem names localhost,
// 127.0.0.1 and proxied.tarnevo.test and chains to ca.pem; other_name.pem is
// its own root and names only other.tarnevo.test.
#ifndef _WIN32

#include <boost/asio/ssl/context.hpp>

#include <string>

namespace tarnevo::test {

inline std::string tls_fixture(const std::string& file) {
    return std::string(TARNEVO_TEST_FIXTURES) + "/tls/" + file;
}

// A server context presenting `name`.pem with its key `name`.key.
inline boost::asio::ssl::context tls_server_context(const std::string& name) {
    namespace ssl = boost::asio::ssl;
    ssl::context context(ssl::context::tls_server);
    context.use_certificate_chain_file(tls_fixture(name + ".pem"));
    context.use_private_key_file(tls_fixture(name + ".key"), ssl::context::pem);
    return context;
}

}  // namespace tarnevo::test

#endif
