#pragma once
// The one JSON writer. Every JSON text the client produces goes through it,
// so the number, escape and layout rules live in one place.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace tarnevo::json {

// Shortest text that reads back to the same value of the float's own width;
// plain decimal inside the width's range, exponent form outside it; whole
// numbers keep ".0"; NaN and infinities become null.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

// A quoted JSON string. Only the quote, the backslash and the control
// characters are escaped; everything else, non-ASCII included, is copied.
void append_string(std::string& out, std::string_view s);

enum class Style { compact, pretty };

// Writes one JSON text token by token. The caller supplies a well-formed
// sequence (a key before each object member's value, balanced begin/end);
// the writer places separators, line breaks and indentation.
//
// Pretty form: members and items one per line, two blanks per nesting level,
// "," at the end of a line, the closer at its opener's indentation, empty
// containers as "{}" and "[]", no final line break.
class Writer {
public:
    explicit Writer(Style style = Style::compact) : style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void null();
    void boolean(bool b);
    void u64(std::uint64_t n);
    void i64(std::int64_t n);
    void f64(double d);
    void f32(float f);
    void string(std::string_view s);
    void value(const Value& v);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void newline_and_indent();

    Style style_;
    std::string out_;
    // One entry per open container: whether it holds anything yet.
    std::vector<bool> has_items_;
    bool after_key_ = false;
};

std::string write_compact(const Value& v);
std::string write_pretty(const Value& v);

}  // namespace tarnevo::json
