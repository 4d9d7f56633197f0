#pragma once
// An in-memory JSON value. Objects are kept in a std::map so that every
// object of a value tree iterates, and therefore writes, its keys in
// ascending byte order, whatever order they were added in.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarnevo::json {

// Where a parsed value starts: 1-based line, 1-based column counted in
// bytes. Values built in memory keep {0, 0}.
struct Pos {
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    friend bool operator==(const Pos&, const Pos&) = default;
};

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    // Non-negative integers are always held as u64 and negative ones as i64,
    // so one number has one representation whatever type built it.
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I n) {
        if constexpr (std::is_signed_v<I>) {
            if (n < 0) {
                data_ = static_cast<std::int64_t>(n);
                return;
            }
        }
        data_ = static_cast<std::uint64_t>(n);
    }
    Value(double d) : data_(d) {}
    Value(float f) : data_(static_cast<double>(f)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
    bool is_bool() const { return std::holds_alternative<bool>(data_); }
    bool is_u64() const { return std::holds_alternative<std::uint64_t>(data_); }
    bool is_i64() const { return std::holds_alternative<std::int64_t>(data_); }
    bool is_double() const { return std::holds_alternative<double>(data_); }
    bool is_number() const { return is_u64() || is_i64() || is_double(); }
    bool is_string() const { return std::holds_alternative<std::string>(data_); }
    bool is_array() const { return std::holds_alternative<Array>(data_); }
    bool is_object() const { return std::holds_alternative<Object>(data_); }

    // The as_ accessors require the matching is_ test to hold.
    bool as_bool() const { return std::get<bool>(data_); }
    std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
    std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
    double as_double() const { return std::get<double>(data_); }
    // Any number as a double, for fields that take every number.
    double to_double() const;
    const std::string& as_string() const { return std::get<std::string>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // The member named `key`, or nullptr when this is not an object or has no
    // such member.
    const Value* find(std::string_view key) const;

    // Compares content only; where a value was parsed from does not matter.
    friend bool operator==(const Value& a, const Value& b);

    Pos pos;

    // Keys an object held more than once, with where each repeat stands. The
    // object keeps the first value; whether a repeat matters is for the
    // reader of the record to say (only a repeated known field is refused).
    struct RepeatedKey {
        std::string key;
        Pos pos;
    };
    std::vector<RepeatedKey> repeated_keys;

private:
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

}  // namespace tarnevo::json
