/*
 * Turns a header block into name/value pairs in one pass, cutting one line at a time off the front
 * of a view. Lines that do not fit are dropped without a report, so parsing has no failure result.
 * The length parser stands apart and skips no blanks, so it needs a value already trimmed, as the
 * pairs hold it.
 */
#include "net/raw_headers.hpp"

#include <string>

namespace tarnevo::net {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

HttpHeaders parse_raw_headers(std::string_view block) {
    HttpHeaders headers;
    while (!block.empty()) {
        const auto end = block.find('\n');
        std::string_view line = block.substr(0, end);
        // Without a last newline `end` is npos, and `end + 1` would wrap to 0 and take the same
        // block again for ever.
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (!line.empty() && is_blank(line.front())) {
            // Obsolete line folding: still sent by a few old servers.
            const auto more = trim(line);
            if (!headers.empty() && !more.empty()) {
                auto& value = headers.back().second;
                // "a" folded with "b" gives "a b"; an empty value gets no leading space.
                if (!value.empty()) value += ' ';
                value += more;
            }
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        const auto name = line.substr(0, colon);
        // A name holds no blanks; that also keeps out a status line whose
        // reason phrase has a colon in it.
        if (name.find_first_of(" \t") != std::string_view::npos) continue;
        headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    }
    return headers;
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
    // Leading zeros count too: twenty zeros give none.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

}  // namespace tarnevo::net
