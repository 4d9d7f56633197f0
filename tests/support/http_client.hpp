#pragma once
// A minimal HTTP/1.1 client for tests, on loopback only, with a deadline.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <utility>
#include <vector>

namespace tarnevo::test {

using HttpReply = boost::beast::http::response<boost::beast::http::string_body>;

// Throws on connection failure or when the deadline passes.
HttpReply http_request(unsigned short port, boost::beast::http::verb method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = {});

}  // namespace tarnevo::test
