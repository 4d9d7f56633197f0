/*
 * Walks JSON text once, tracking nesting depth and whether it is inside a string; brackets within
 * strings therefore do not count.
 */
#include "support/json_keys.hpp"

namespace tarnevo::test {

std::vector<std::string> top_level_keys(std::string_view text) {
    std::vector<std::string> keys;
    int depth = 0;
    bool in_string = false;
    std::string current;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\' && i + 1 < text.size()) {
                current += text[++i];
            } else if (c == '"') {
                in_string = false;
                // A key is a string closed at depth 1 with a colon right after it: {"a":{"b":1}}
                // gives only a, since b closes at depth 2.
                if (depth == 1 && i + 1 < text.size() && text[i + 1] == ':') keys.push_back(current);
            } else {
                current += c;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            current.clear();
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return keys;
}

}  // namespace tarnevo::test
