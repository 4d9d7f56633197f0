/*
 * Supplies the non-template half of record reading: checking a JSON value against a plain C++ type
 * and wording the refusal when it does not fit. The scalar readers return nothing on success, or a
 * failure holding a reason and a position, and leave the target untouched on failure. The position
 * stays separate from the text so that the templates can compare failures before with_position
 * joins the two.
 */
#include "json/record.hpp"

#include <limits>

namespace tarnevo::json::detail {

namespace {

// How a refusal names the value it found, in the words a reader of the
// reason knows from other JSON tools.
std::string describe(const Value& v) {
    std::string out;
    if (v.is_null()) {
        out = "null";
    } else if (v.is_bool()) {
        out = v.as_bool() ? "boolean `true`" : "boolean `false`";
    } else if (v.is_u64()) {
        out = "integer `" + std::to_string(v.as_u64()) + "`";
    } else if (v.is_i64()) {
        out = "integer `" + std::to_string(v.as_i64()) + "`";
    } else if (v.is_double()) {
        out = "floating point `";
        append_f64(out, v.as_double());
        out += '`';
    } else if (v.is_string()) {
        out = "string ";
        append_string(out, v.as_string());
    } else if (v.is_array()) {
        out = "sequence";
    } else {
        out = "map";
    }
    return out;
}

// For a value of the right kind but outside the range, unlike invalid_type: 4294967296 read as u32
// gives "invalid value: integer `4294967296`, expected u32".
ReadFailure invalid_value(const Value& v, std::string_view expected) {
    return ReadFailure{"invalid value: " + describe(v) + ", expected " + std::string(expected), v.pos};
}

// An integer field: a JSON integer within [min, max]. A number with a
// fraction or an exponent is the wrong type even when it is whole.
template <class I>
ReadStatus read_integer(const Value& v, I& out, std::string_view expected) {
    // Widened to u64 so that the comparison below stays unsigned for signed targets too.
    constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
    if (v.is_u64()) {
        if (v.as_u64() > MAX) return invalid_value(v, expected);
        out = static_cast<I>(v.as_u64());
        return std::nullopt;
    }
    if (v.is_i64()) {
        // A signed integer for an unsigned field, such as -5, counts as a bad value and not as a
        // wrong type.
        if constexpr (std::is_unsigned_v<I>) {
            return invalid_value(v, expected);
        } else {
            // Needs no range check because the one signed type this is used with is i64 itself.
            out = static_cast<I>(v.as_i64());
            return std::nullopt;
        }
    }
    return invalid_type(v, expected);
}

}  // namespace

std::string with_position(const ReadFailure& failure) {
    return failure.reason + " at line " + std::to_string(failure.pos.line) + " column " +
           std::to_string(failure.pos.column);
}

ReadFailure invalid_type(const Value& v, std::string_view expected) {
    return ReadFailure{"invalid type: " + describe(v) + ", expected " + std::string(expected), v.pos};
}

// The position is that of the array. One item where two are needed reads "invalid length 1,
// expected struct" with the record's name and "with 2 elements".
ReadFailure invalid_length(const Value& v, std::size_t length, std::string_view record_name,
                           std::size_t expected) {
    return ReadFailure{"invalid length " + std::to_string(length) + ", expected struct " +
                           std::string(record_name) + " with " + std::to_string(expected) +
                           (expected == 1 ? " element" : " elements"),
                       v.pos};
}

// An absent key has no place in the text, so the enclosing object's position is used.
ReadFailure missing_field(const Value& v, std::string_view name) {
    return ReadFailure{"missing field `" + std::string(name) + "`", v.pos};
}

ReadFailure duplicate_field(Pos at, std::string_view name) {
    return ReadFailure{"duplicate field `" + std::string(name) + "`", at};
}

// Strict: equal positions give false, so a failure already held is not replaced by another at the
// same place.
bool earlier(Pos a, Pos b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

ReadStatus read_scalar(const Value& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.as_string();
    return std::nullopt;
}

ReadStatus read_scalar(const Value& v, bool& out) {
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    out = v.as_bool();
    return std::nullopt;
}

ReadStatus read_scalar(const Value& v, std::uint64_t& out) {
    return read_integer(v, out, "u64");
}

ReadStatus read_scalar(const Value& v, std::uint32_t& out) {
    return read_integer(v, out, "u32");
}

ReadStatus read_scalar(const Value& v, std::int64_t& out) {
    return read_integer(v, out, "i64");
}

ReadStatus read_scalar(const Value& v, double& out) {
    if (!v.is_number()) return invalid_type(v, "f64");
    out = v.to_double();
    return std::nullopt;
}

ReadStatus read_scalar(const Value& v, float& out) {
    if (!v.is_number()) return invalid_type(v, "f32");
    // Goes through double and is then rounded, so 0.1 is stored as a nearby float.
    out = static_cast<float>(v.to_double());
    return std::nullopt;
}

}  // namespace tarnevo::json::detail
