/*
 * Runs the setup with the client executable embedded in this program and returns its status.
 */
#include <string_view>
#include <vector>

#include "host/command_line.hpp"
#include "setup/setup.hpp"

namespace tarnevo::embedded {
extern const std::string_view CLIENT_EXE;
}

int main(int argc, char** argv) {
    auto args = tarnevo::host::command_line_args(argc, argv);
    // The first argument is by convention the program's own name, not an option; an empty list has
    // nothing to erase.
    if (!args.empty()) args.erase(args.begin());
    tarnevo::setup::SetupHost host(tarnevo::embedded::CLIENT_EXE);
    return tarnevo::setup::run_setup(args, host);
}
