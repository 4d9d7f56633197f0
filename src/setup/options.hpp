#pragma once
// The installer's command line, as pure rules.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::setup {

struct SetupOptions {
    bool quiet = false;
    bool uninstall = false;
    bool no_launch = false;
    bool autostart = false;
    std::optional<std::string> cafe = std::nullopt;
    std::optional<std::string> desk = std::nullopt;
    std::optional<std::string> key = std::nullopt;
    std::optional<std::string> api_url = std::nullopt;
    friend bool operator==(const SetupOptions&, const SetupOptions&) = default;
};

// `args` are the arguments after the program path. Every argument takes part
// in every test, the value of another switch too ("--key -q" is quiet); a
// value switch takes the argument after its first occurrence, whatever it
// is. Without "/U" or "--uninstall" the run uninstalls when `program_file_name`
// (the running program's file name, when known) holds "uninstall" in any
// letter case, which is how the copy Uninstall.exe works without arguments.
// Text that is not valid UTF-8 is read with U+FFFD in its place.
SetupOptions parse_setup_options(const std::vector<std::string>& args,
                                 const std::optional<std::string>& program_file_name);

// The id rule shared with the client (ASCII letters, digits, '-' and '_', at
// most 32), here without a host-name fall-back.
std::string sanitize_setup_id(std::string_view id, std::string_view fallback);

// The key that counts: the --key value without surrounding white space, none
// when nothing is left, so a blank key can never replace a stored token.
std::optional<std::string> effective_key(const SetupOptions& options);

// The service address config.json takes: the --api-url value, else the
// default, in the form the client's own sign-ins store.
std::string effective_api_url(const SetupOptions& options);

// Why an install cannot take its options, as one line; none when it can. The
// client would sign in with neither: an --api-url that is not a service
// address by the client's rule, or a key holding a control character.
std::optional<std::string> refused_install_options(const SetupOptions& options);

}  // namespace tarnevo::setup
