#pragma once

#include <string>
#include <vector>

namespace tarnevo::app {

// The client's entry point: builds the runtime, runs the start-up and serves
// the local UI until shutdown. Returns the process exit status.
int client_main(const std::vector<std::string>& args);

// The boot page's address for a port and token.
std::string boot_url(unsigned short port, const std::string& token);

}  // namespace tarnevo::app
