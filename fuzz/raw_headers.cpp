// Feeds arbitrary bytes to the reader of the raw response header block that
// WinHTTP hands the Windows client, and to its reading of the body length.
// Every field must come out with a name free of blanks and colons and a
// value without surrounding blanks or line breaks.
#include "check.hpp"

#include "net/raw_headers.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view block(reinterpret_cast<const char*>(data), size);
    tarnevo::net::HttpResponse response;
    response.headers = tarnevo::net::parse_raw_headers(block);
    for (const auto& [name, value] : response.headers) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(name.find_first_of(" \t:\n") == std::string::npos);
        FUZZ_CHECK(value.find('\n') == std::string::npos);
        FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.front() != '\t'));
        FUZZ_CHECK(value.empty() || (value.back() != ' ' && value.back() != '\t'));
    }
    if (const auto length = response.header("Content-Length")) {
        if (const auto bytes = tarnevo::net::parse_content_length(*length)) {
            // The digits, read without loss: no overflow past 64 bits.
            const std::size_t first = std::min(length->find_first_not_of('0'), length->size() - 1);
            FUZZ_CHECK(std::to_string(*bytes) == length->substr(first));
        }
    }
    return 0;
}
