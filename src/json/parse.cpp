/*
 * Reads a JSON text in one forward pass over its bytes and builds a value tree, keeping the open
 * containers on a heap-allocated stack. The main loop picks a reader by the first byte of a value,
 * then hands the finished value to the innermost open container, closing containers as their
 * brackets appear. The readers share one cursor and the line bookkeeping; on refusal they store a
 * reason and return false, and the loop turns that into a syntax error. A repeated key is not
 * refused here but noted on its object.
 */
#include "json/parse.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

namespace tarnevo::json {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Saturates instead of wrapping, so a position beyond the 32-bit range stays at the maximum and
// does not turn into a small, misleading one.
std::uint32_t clamp32(std::size_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

// An explicit stack instead of recursion: a hostile text cannot exhaust the
// call stack, and the depth limit is one comparison.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    ParseResult run();

private:
    struct Frame {
        Value container;
        std::string key;  // objects: the key whose value is being read
        Pos key_pos;
    };

    bool eof() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }

    // Columns count bytes from 1, not characters: with a line starting at offset 10, offset 12 is
    // column 3.
    Pos pos_at(std::size_t i) const { return {clamp32(line_), clamp32(i - line_start_ + 1)}; }

    // Refusals name the offending byte, or at the end of the text the last
    // byte read (column 0 when the line is still empty).
    std::string at(std::string_view what, std::size_t i) const {
        return std::string(what) + " at line " + std::to_string(line_) + " column " +
               std::to_string(i - line_start_ + 1);
    }
    std::string at_end(std::string_view what) const {
        return std::string(what) + " at line " + std::to_string(line_) + " column " +
               std::to_string(s_.size() - line_start_);
    }
    // Returns false so that a reader can store the reason and leave in one statement; syntax()
    // later picks the reason up from error_.
    bool fail(std::string reason) {
        error_ = std::move(reason);
        return false;
    }
    ParseError syntax() const { return ParseError{ParseError::Kind::syntax, error_}; }

    void skip_ws();
    bool read_key(Frame& frame);
    bool read_string(std::string& out);
    bool read_hex4(std::uint32_t& unit);
    bool read_escape(std::string& out);
    bool read_number(Value& out);
    bool read_literal(Value& out);
    void add_member(Frame& frame, Value v);

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    std::string error_;
};

// The line count advances nowhere else. That is enough because a raw newline inside a string is
// refused as a control character, and numbers and literals contain none.
void Parser::skip_ws() {
    while (!eof()) {
        const char c = peek();
        if (c == '\n') {
            ++line_;
            // The next line starts after the newline: a newline at offset 4 gives a line start of
            // 5, so offset 5 becomes column 1.
            line_start_ = i_ + 1;
        } else if (c != ' ' && c != '\t' && c != '\r') {
            return;
        }
        ++i_;
    }
}

// Expects whitespace to be skipped already. On success the cursor is just past the colon, and the
// main loop skips the whitespace before the value.
bool Parser::read_key(Frame& frame) {
    if (eof()) return fail(at_end("EOF while parsing an object"));
    if (peek() != '"') return fail(at("key must be a string", i_));
    frame.key_pos = pos_at(i_);
    // read_string appends, so the previous member's key has to go first; it may also have been
    // moved from by add_member.
    frame.key.clear();
    if (!read_string(frame.key)) return false;
    skip_ws();
    if (eof()) return fail(at_end("EOF while parsing an object"));
    if (peek() != ':') return fail(at("expected `:`", i_));
    ++i_;
    return true;
}

// Reads exactly four hex digits, most significant first: "00e9" builds 0, 0, 14, then 14 * 16 + 9
// = 233.
bool Parser::read_hex4(std::uint32_t& unit) {
    unit = 0;
    for (int k = 0; k < 4; ++k) {
        if (eof()) return fail(at_end("EOF while parsing a string"));
        const int d = hex_digit_value(peek());
        if (d < 0) return fail(at("invalid escape", i_));
        unit = unit * 16 + static_cast<std::uint32_t>(d);
        ++i_;
    }
    return true;
}

// At the byte after a backslash.
bool Parser::read_escape(std::string& out) {
    // Offset of the backslash, so that a surrogate refusal points at the start of the escape and
    // not at its last digit.
    const std::size_t start = i_ - 1;
    if (eof()) return fail(at_end("EOF while parsing a string"));
    const char c = peek();
    ++i_;
    switch (c) {
        case '"':
            out += '"';
            return true;
        case '\\':
            out += '\\';
            return true;
        case '/':
            out += '/';
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            // The cursor has already passed the unknown letter, hence the step back by one to name
            // it.
            return fail(at("invalid escape", i_ - 1));
    }
    std::uint32_t unit = 0;
    if (!read_hex4(unit)) return false;
    // A trailing surrogate is meaningful only as the second half of a pair, which is consumed
    // further down, so meeting one first is an error.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(at("lone trailing surrogate in hex escape", start));
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        // Near the end of the text substr yields fewer than two bytes, which compares unequal, so
        // no separate end check is needed.
        if (s_.substr(i_, 2) != "\\u") return fail(at("lone leading surrogate in hex escape", start));
        i_ += 2;
        std::uint32_t low = 0;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail(at("lone leading surrogate in hex escape", start));
        // Each half carries ten bits above the offset 0x10000. For D83D DE00 this is 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
}

// At the opening quote.
bool Parser::read_string(std::string& out) {
    ++i_;
    for (;;) {
        // Plain ASCII is gathered into a run and appended at once. The run ends at a quote,
        // backslash, control character or non-ASCII byte, each handled below, and may be empty
        // when two such bytes are adjacent.
        const std::size_t run = i_;
        while (!eof()) {
            const auto c = static_cast<unsigned char>(peek());
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++i_;
        }
        out.append(s_.data() + run, i_ - run);
        if (eof()) return fail(at_end("EOF while parsing a string"));
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"') {
            ++i_;
            return true;
        }
        if (c == '\\') {
            ++i_;
            if (!read_escape(out)) return false;
        } else if (c < 0x20) {
            return fail(at("control character (\\u0000-\\u001F) found while parsing a string", i_));
        } else {
            // A negative result marks a malformed sequence; otherwise it is the number of bytes to
            // copy unchanged and step over.
            const int n = utf8_sequence(s_.substr(i_));
            if (n < 0) return fail(at("invalid UTF-8", i_));
            out.append(s_.data() + i_, static_cast<std::size_t>(n));
            i_ += static_cast<std::size_t>(n);
        }
    }
}

// Walks the grammar first to find where the literal ends and whether it is an integer, then
// converts that slice. The caller guarantees a minus sign or a digit at the cursor.
bool Parser::read_number(Value& out) {
    const std::size_t start = i_;
    // Demands at least one digit, which refuses "-", "1." and "1e".
    const auto require_digits = [&]() -> bool {
        if (eof()) return fail(at_end("invalid number"));
        if (!is_digit(peek())) return fail(at("invalid number", i_));
        while (!eof() && is_digit(peek())) ++i_;
        return true;
    };

    const bool negative = peek() == '-';
    if (negative) ++i_;
    // A leading zero must stand alone: "0" and "0.5" pass, while "012" is refused at the 1.
    if (!eof() && peek() == '0') {
        ++i_;
        if (!eof() && is_digit(peek())) return fail(at("invalid number", i_));
    } else if (!require_digits()) {
        return false;
    }
    bool integral = true;
    if (!eof() && peek() == '.') {
        integral = false;
        ++i_;
        if (!require_digits()) return false;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
        integral = false;
        ++i_;
        if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
        if (!require_digits()) return false;
    }
    const std::string_view literal = s_.substr(start, i_ - start);

    if (integral) {
        std::uint64_t magnitude = 0;
        // from_chars accepts no minus sign for an unsigned type, so the sign is cut off and
        // applied afterwards.
        const std::string_view digits = literal.substr(negative ? 1 : 0);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec == std::errc{}) {
            constexpr std::uint64_t I64_MIN_MAGNITUDE = std::uint64_t{1} << 63;
            if (!negative) {
                out = Value(magnitude);
                return true;
            }
            // "-0" stays a double so that its sign survives.
            if (magnitude != 0 && magnitude <= I64_MIN_MAGNITUDE) {
                // Subtracting one before the cast keeps the extreme case in range: for 2^63 the
                // cast sees 2^63 - 1, and negating that and taking one more gives the smallest i64
                // without overflow.
                out = Value(-static_cast<std::int64_t>(magnitude - 1) - 1);
                return true;
            }
        }
        // Too large for 64 bits: kept as a double, which integer fields refuse.
    }

    double d = 0;
    // from_chars reports the same error for too large and too small and leaves d unchanged, so the
    // two have to be told apart by hand.
    if (std::from_chars(literal.data(), literal.data() + literal.size(), d).ec ==
        std::errc::result_out_of_range) {
        // Out of range either way: too large is refused, too small is zero.
        // Which one follows from the decimal exponent of the first significant
        // digit; the literal's own exponent is capped so that it cannot
        // overflow the sum.
        const std::size_t e_at = literal.find_first_of("eE");
        // Without an exponent e_at is npos; the count is then still huge and substr cuts it to the
        // rest of the literal.
        const std::string_view mantissa = literal.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0));
        const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
        const std::size_t first = mantissa.find_first_of("123456789");
        // Gives the power of ten of the first nonzero digit: "12.5" has point 2 and first 0,
        // giving 1; "0.001" has point 1 and first 4, giving -3. Thus "1e400" ends at 400 and is
        // refused, while "0.001e-400" ends at -403 and becomes zero.
        long long exp10 = first < point ? static_cast<long long>(point - first) - 1
                                        : -static_cast<long long>(first - point);
        if (e_at != std::string_view::npos) {
            std::string_view e = literal.substr(e_at + 1);
            const bool e_negative = e.front() == '-';
            if (e.front() == '+' || e.front() == '-') e.remove_prefix(1);
            long long e_value = 0;
            for (const char c : e) {
                e_value = e_value * 10 + (c - '0');
                if (e_value > 1'000'000) break;
            }
            exp10 += e_negative ? -e_value : e_value;
        }
        if (exp10 > 0) return fail(at("number out of range", start));
        // The sign is kept here too, so a tiny negative number becomes -0.0.
        d = negative ? -0.0 : 0.0;
    }
    out = Value(d);
    return true;
}

bool Parser::read_literal(Value& out) {
    std::string_view word;
    switch (peek()) {
        case 't':
            word = "true", out = Value(true);
            break;
        case 'f':
            word = "false", out = Value(false);
            break;
        case 'n':
            word = "null", out = Value();
            break;
        default:
            return fail(at("expected value", i_));
    }
    // Starts at 1 because the switch has matched the first letter. A text ending early, such as
    // "tru", is reported as an end of input, whereas "trap" is refused at its third letter. The
    // value set above is discarded by the caller on failure.
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (i_ + k >= s_.size()) {
            i_ = s_.size();
            return fail(at_end("EOF while parsing a value"));
        }
        if (s_[i_ + k] != word[k]) return fail(at("expected ident", i_ + k));
    }
    i_ += word.size();
    return true;
}

void Parser::add_member(Frame& frame, Value v) {
    // try_emplace leaves the key alone when it is already there, so the
    // first value of a repeated key is the one kept.
    const auto [it, inserted] = frame.container.as_object().try_emplace(frame.key, std::move(v));
    // The key was copied into the map call, so it can be moved out here; read_key clears it before
    // its next use.
    if (!inserted) frame.container.repeated_keys.push_back({std::move(frame.key), frame.key_pos});
}

// The outer loop reads one value or opens a container; the inner loop attaches finished values and
// closes containers. For [1,{"a":2}] the 1 goes into the array, the comma returns to the outer
// loop, the object is pushed and its key read, then 2 is attached. The closing brace makes the
// object the finished value, which joins the array, and the bracket finishes that.
ParseResult Parser::run() {
    std::vector<Frame> stack;
    for (;;) {
        // A value is due here: at the top, after "[", ",", or a key's ":".
        skip_ws();
        if (eof()) return ParseError{ParseError::Kind::syntax, at_end("EOF while parsing a value")};
        const Pos start = pos_at(i_);
        Value v;
        const char c = peek();
        if (c == '{' || c == '[') {
            // Tested before the push: with 128 containers open, one more is refused, even an empty
            // one.
            if (stack.size() >= MAX_DEPTH)
                return ParseError{ParseError::Kind::syntax, at("recursion limit exceeded", i_)};
            const bool object = c == '{';
            ++i_;
            skip_ws();
            if (eof()) {
                return ParseError{ParseError::Kind::syntax, at_end(object ? "EOF while parsing an object"
                                                                          : "EOF while parsing a list")};
            }
            v = object ? Value(Object{}) : Value(Array{});
            // A container with members is pushed and skips the assignment after the readers, so
            // its opening position must be set now.
            v.pos = start;
            if (peek() == (object ? '}' : ']')) {
                ++i_;
            } else {
                stack.push_back(Frame{std::move(v), {}, {}});
                // An object needs its key before the outer loop looks for a value; an array goes
                // straight there.
                if (object && !read_key(stack.back())) return syntax();
                continue;
            }
        } else if (c == '"') {
            std::string text;
            if (!read_string(text)) return syntax();
            v = Value(std::move(text));
        } else if (c == '-' || is_digit(c)) {
            if (!read_number(v)) return syntax();
        } else if (!read_literal(v)) {
            return syntax();
        }
        v.pos = start;

        // Hand the finished value to its container; every container that
        // closes right after it is finished in turn and handed up.
        for (;;) {
            skip_ws();
            // With no container open the value is the root, and after it the text may hold nothing
            // but whitespace.
            if (stack.empty()) {
                if (!eof()) return ParseError{ParseError::Kind::syntax, at("trailing characters", i_)};
                return v;
            }
            Frame& top = stack.back();
            const bool object = top.container.is_object();
            if (object) {
                add_member(top, std::move(v));
            } else {
                top.container.as_array().push_back(std::move(v));
            }
            if (eof()) {
                return ParseError{ParseError::Kind::syntax, at_end(object ? "EOF while parsing an object"
                                                                          : "EOF while parsing a list")};
            }
            if (peek() == ',') {
                ++i_;
                skip_ws();
                // Only a closing bracket of the matching kind counts as a trailing comma. If the
                // text ends after the comma, read_key or the start of the outer loop reports that
                // instead.
                if (!eof() && peek() == (object ? '}' : ']')) {
                    return ParseError{ParseError::Kind::syntax, at("trailing comma", i_)};
                }
                if (object && !read_key(top)) return syntax();
                break;
            }
            if (peek() != (object ? '}' : ']')) {
                return ParseError{ParseError::Kind::syntax,
                                  at(object ? "expected `,` or `}`" : "expected `,` or `]`", i_)};
            }
            ++i_;
            // The container is moved out before pop_back, which destroys the frame that top refers
            // to. It then goes round the inner loop as a finished value.
            v = std::move(top.container);
            stack.pop_back();
        }
    }
}

}  // namespace

ParseResult parse(std::string_view text) {
    return Parser(text).run();
}

}  // namespace tarnevo::json
