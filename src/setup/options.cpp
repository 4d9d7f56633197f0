/*
 * Turns the raw command line into a SetupOptions and derives from it the values an install uses.
 * Parsing rejects nothing: unknown arguments are skipped and values are stored untrimmed. Checking
 * is a separate step, which returns a message for the first unacceptable option, or nullopt. The
 * functions share no state beyond the options passed to them.
 */
#include "setup/options.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "engine/service.hpp"
#include "net/http_client.hpp"
#include "state/config.hpp"

namespace tarnevo::setup {

namespace {

// Matches whole arguments, so "--key=abc" is not found. The first occurrence wins, and a name in
// last place gives nullopt, as there is nothing after it to read.
std::optional<std::string> value_after(const std::vector<std::string>& args, std::string_view name) {
    const auto first = std::find(args.begin(), args.end(), name);
    if (first == args.end() || first + 1 == args.end()) return std::nullopt;
    return *(first + 1);
}

bool has(const std::vector<std::string>& args, std::initializer_list<std::string_view> names) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
        return std::find(names.begin(), names.end(), arg) != names.end();
    });
}

}  // namespace

SetupOptions parse_setup_options(const std::vector<std::string>& raw_args,
                                 const std::optional<std::string>& program_file_name) {
    std::vector<std::string> args;
    args.reserve(raw_args.size());
    for (const auto& arg : raw_args) args.push_back(utf8_lossy(arg));

    SetupOptions options;
    options.quiet = has(args, {"/S", "-q", "--quiet"});
    options.uninstall = has(args, {"/U", "--uninstall"});
    // The file name is consulted only when no flag asked for removal; lower-casing lets
    // "Uninstall.exe" match too.
    if (!options.uninstall && program_file_name) {
        options.uninstall = ascii_lower(*program_file_name).find("uninstall") != std::string::npos;
    }
    options.no_launch = has(args, {"--no-launch"});
    options.autostart = has(args, {"--autostart"});
    options.cafe = value_after(args, "--cafe");
    options.desk = value_after(args, "--desk");
    options.key = value_after(args, "--key");
    options.api_url = value_after(args, "--api-url");
    return options;
}

std::string sanitize_setup_id(std::string_view id, std::string_view fallback) {
    return sanitize_id_or_default(id, fallback, 32);
}

// A key that is blank after trimming counts as not given, so callers see either nullopt or a
// non-empty key.
std::optional<std::string> effective_key(const SetupOptions& options) {
    if (!options.key) return std::nullopt;
    const std::string_view trimmed = trim_unicode_ws(*options.key);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string effective_api_url(const SetupOptions& options) {
    return engine::normalized_service_url(options.api_url.value_or(std::string(DEFAULT_API_URL)));
}

std::optional<std::string> refused_install_options(const SetupOptions& options) {
    // The value itself is left out of the line: it may hold a line break.
    if (options.api_url && !engine::service_url_from(*options.api_url)) {
        return "Invalid --api-url: an http or https address without user name, query or fragment is "
               "required";
    }
    // Tests the trimmed key, the same form effective_key hands out. A bad URL has already
    // returned, so one message is reported even if both are bad.
    if (auto key = effective_key(options); key && net::breaks_header_line(*key)) {
        return "Invalid --key: the key contains control characters";
    }
    return std::nullopt;
}

}  // namespace tarnevo::setup
