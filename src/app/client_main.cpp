/*
 * Passes the command-line arguments to the client and returns its exit status.
 */
#include "app/startup.hpp"
#include "host/command_line.hpp"

int main(int argc, char** argv) {
    return tarnevo::app::client_main(tarnevo::host::command_line_args(argc, argv));
}
