#pragma once
// A local API request whose body arrives in two parts, with something the
// test does in between: for what must hold whenever a request's body is
// still on its way.

#include "support/client_under_test.hpp"
#include "support/http_client.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tarnevo::test {

// POSTs `target` with the client's token and `body` (JSON, at least one
// byte) but its last byte, waits until the client has read all of that,
// runs `meanwhile`, sends the last byte and reads the answer; none when no
// answer came.
std::optional<HttpReply> post_with_last_byte_held(ClientUnderTest& client, const std::string& target,
                                                  const std::string& body,
                                                  const std::function<void()>& meanwhile);

}  // namespace tarnevo::test
