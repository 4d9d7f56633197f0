#pragma once
// The strict JSON reader: RFC 8259 and nothing more, over raw bytes that must
// be UTF-8. A pure function, so it can be fuzzed and tested without I/O.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/value.hpp"

namespace tarnevo::json {

// Containers nested deeper than this are refused, which also bounds the
// recursion of everything that later walks a parsed tree.
constexpr std::size_t MAX_DEPTH = 128;

// Why a text was refused. `syntax`: the text is not JSON at all (the local
// API answers 400). `content`: it is JSON but does not fit what was asked
// for (422). The reason always ends with " at line L column C".
struct ParseError {
    enum class Kind { syntax, content };
    Kind kind = Kind::syntax;
    std::string reason;
};

// Either the value read or the ParseError that refused the text.
using ParseResult = Result<Value, ParseError>;

// Integer literals become u64 (non-negative) or i64 (negative) when they fit
// and double otherwise; literals with a fraction or an exponent are always
// doubles. A key repeated within one object is a content error, reported only
// when the whole text is well-formed.
ParseResult parse(std::string_view text);

}  // namespace tarnevo::json
