#include "json/write.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tarnevo::json {

namespace {

// Decimal exponents (of the first significant digit) that are written in
// plain decimal; anything outside takes the exponent form.
constexpr int F64_PLAIN_MIN_EXP = -5;  // 0.00001
constexpr int F64_PLAIN_MAX_EXP = 15;  // below 1e16
constexpr int F32_PLAIN_MIN_EXP = -6;  // 0.000001
constexpr int F32_PLAIN_MAX_EXP = 12;  // below 1e13

template <class F>
void append_float(std::string& out, F v, int plain_min_exp, int plain_max_exp) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }

    // Scientific form without a precision gives the shortest digits that
    // round-trip at this width: "[-]d[.ddd]e(+|-)xx". The range test is made
    // on its decimal exponent, not on the binary value, so that a float whose
    // shortest text is 1e-6 counts as 0.000001 even though the float itself
    // lies just below that.
    char sci[64];
    const auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    (void)ec;  // 64 bytes hold any double in this form.

    const char* p = sci;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[32];
    int n = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    ++p;  // 'e'
    const bool negative_exp = *p == '-';
    ++p;  // the exponent always carries a sign
    int exp = 0;
    std::from_chars(p, sci_end, exp);
    if (negative_exp) exp = -exp;

    if (exp >= plain_min_exp && exp <= plain_max_exp) {
        if (exp >= 0) {
            const int whole = exp + 1;
            if (n <= whole) {
                out.append(digits, static_cast<std::size_t>(n));
                out.append(static_cast<std::size_t>(whole - n), '0');
                out += ".0";
            } else {
                out.append(digits, static_cast<std::size_t>(whole));
                out += '.';
                out.append(digits + whole, static_cast<std::size_t>(n - whole));
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out.append(digits, static_cast<std::size_t>(n));
        }
        return;
    }

    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    char exp_text[8];
    const auto [exp_end, exp_ec] = std::to_chars(exp_text, exp_text + sizeof exp_text, exp < 0 ? -exp : exp);
    (void)exp_ec;
    out.append(exp_text, exp_end);
}

template <class I>
void append_integer(std::string& out, I n) {
    char text[24];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, n);
    (void)ec;  // 24 bytes hold any 64-bit integer.
    out.append(text, end);
}

}  // namespace

void append_f64(std::string& out, double v) {
    append_float(out, v, F64_PLAIN_MIN_EXP, F64_PLAIN_MAX_EXP);
}

void append_f32(std::string& out, float v) {
    append_float(out, v, F32_PLAIN_MIN_EXP, F32_PLAIN_MAX_EXP);
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void Writer::newline_and_indent() {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (style_ == Style::pretty) newline_and_indent();
}

void Writer::open(char bracket) {
    before_value();
    out_ += bracket;
    has_items_.push_back(false);
}

void Writer::close(char bracket) {
    const bool had_items = has_items_.back();
    has_items_.pop_back();
    if (had_items && style_ == Style::pretty) newline_and_indent();
    out_ += bracket;
}

void Writer::begin_object() {
    open('{');
}
void Writer::end_object() {
    close('}');
}
void Writer::begin_array() {
    open('[');
}
void Writer::end_array() {
    close(']');
}

void Writer::key(std::string_view name) {
    // A key takes the place of a container item: separator and indentation
    // go before it, and the value that follows goes right after the colon.
    before_value();
    append_string(out_, name);
    out_ += style_ == Style::pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::u64(std::uint64_t n) {
    before_value();
    append_integer(out_, n);
}

void Writer::i64(std::int64_t n) {
    before_value();
    append_integer(out_, n);
}

void Writer::f64(double d) {
    before_value();
    append_f64(out_, d);
}

void Writer::f32(float f) {
    before_value();
    append_f32(out_, f);
}

void Writer::string(std::string_view s) {
    before_value();
    append_string(out_, s);
}

void Writer::value(const Value& v) {
    if (v.is_null()) {
        null();
    } else if (v.is_bool()) {
        boolean(v.as_bool());
    } else if (v.is_u64()) {
        u64(v.as_u64());
    } else if (v.is_i64()) {
        i64(v.as_i64());
    } else if (v.is_double()) {
        f64(v.as_double());
    } else if (v.is_string()) {
        string(v.as_string());
    } else if (v.is_array()) {
        begin_array();
        for (const Value& item : v.as_array()) value(item);
        end_array();
    } else {
        begin_object();
        for (const auto& [name, member] : v.as_object()) {
            key(name);
            value(member);
        }
        end_object();
    }
}

std::string write_compact(const Value& v) {
    Writer w(Style::compact);
    w.value(v);
    return w.take();
}

std::string write_pretty(const Value& v) {
    Writer w(Style::pretty);
    w.value(v);
    return w.take();
}

}  // namespace tarnevo::json
