#pragma once
// Records and their JSON forms, driven by one field list per record type.
//
// A record type names itself and lists its fields once, in declared order:
//
//     struct ToggleReq {
//         bool enabled = false;
//         static constexpr std::string_view json_name = "ToggleReq";
//         template <class Self, class V>
//         static void fields(Self& self, V&& v) { v("enabled", self.enabled); }
//     };
//
// `fields` serves writing (Self is const) and reading (Self is mutable) alike,
// so the key list cannot drift between the two. A record whose array form
// may leave out trailing fields also declares
// `static constexpr std::size_t min_array_len`.
//
// Field types: std::string, bool, std::uint64_t, std::uint32_t,
// std::int64_t, double, float, json::Value, records, and std::optional,
// std::vector and json::Omittable of any of these.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace tarnevo::json {

// A member that may be left out, keeping its default, but that holds a T
// when it is there: unlike std::optional, JSON null is refused.
template <class T>
struct Omittable {
    T value{};
    bool operator==(const Omittable&) const = default;
};

template <class R>
concept Record = requires {
    { R::json_name } -> std::convertible_to<std::string_view>;
};

// Direct form: members in declared order; a float is written from its own
// width; an absent optional is written null and keeps its key.
template <Record R>
void write_record(Writer& w, const R& record);

template <Record R>
std::string to_compact(const R& record);

template <Record R>
std::string to_pretty(const R& record);

// Value-tree form: objects order their keys by byte value and floats are
// widened to double, so a tree writes differently from the direct form.
template <Record R>
Value to_value(const R& record);

// The record held by `v`, object or array form, or the reason it does not
// fit, ending with the line and column of the offending value.
template <Record R>
Result<R> read_record(const Value& v);

template <class R>
using ReadResult = Result<R, ParseError>;

// Parse and read in one step, keeping a syntax refusal apart from a content
// refusal.
template <Record R>
ReadResult<R> decode_record(std::string_view text);

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_omittable = false;
template <class T>
inline constexpr bool is_omittable<Omittable<T>> = true;

template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

template <class T>
inline constexpr bool unsupported_field = false;

// A content refusal before it is turned into text: the position decides which
// of several refusals in one object is reported.
struct ReadFailure {
    std::string reason;
    Pos pos;
};
using ReadStatus = std::optional<ReadFailure>;

std::string with_position(const ReadFailure& failure);
ReadFailure invalid_type(const Value& v, std::string_view expected);
ReadFailure invalid_length(const Value& v, std::size_t length, std::string_view record_name,
                           std::size_t expected);
ReadFailure missing_field(const Value& v, std::string_view name);
ReadFailure duplicate_field(Pos at, std::string_view name);
bool earlier(Pos a, Pos b);

ReadStatus read_scalar(const Value& v, std::string& out);
ReadStatus read_scalar(const Value& v, bool& out);
ReadStatus read_scalar(const Value& v, std::uint64_t& out);
ReadStatus read_scalar(const Value& v, std::uint32_t& out);
ReadStatus read_scalar(const Value& v, std::int64_t& out);
ReadStatus read_scalar(const Value& v, double& out);
ReadStatus read_scalar(const Value& v, float& out);

template <Record R>
std::size_t field_count() {
    static const std::size_t count = [] {
        R probe{};
        std::size_t n = 0;
        R::fields(probe, [&n](std::string_view, auto&) { ++n; });
        return n;
    }();
    return count;
}

template <Record R>
std::size_t min_array_len() {
    if constexpr (requires { R::min_array_len; }) {
        return R::min_array_len;
    } else {
        return field_count<R>();
    }
}

template <class T>
void write_field(Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        w.string(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t>) {
        w.u64(v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        w.i64(v);
    } else if constexpr (std::is_same_v<T, double>) {
        w.f64(v);
    } else if constexpr (std::is_same_v<T, float>) {
        w.f32(v);
    } else if constexpr (std::is_same_v<T, Value>) {
        w.value(v);
    } else if constexpr (is_omittable<T>) {
        write_field(w, v.value);
    } else if constexpr (is_optional<T>) {
        if (v) {
            write_field(w, *v);
        } else {
            w.null();
        }
    } else if constexpr (is_vector<T>) {
        w.begin_array();
        for (const auto& item : v) write_field(w, item);
        w.end_array();
    } else if constexpr (Record<T>) {
        write_record(w, v);
    } else {
        static_assert(unsupported_field<T>, "unsupported record field type");
    }
}

template <class T>
Value field_value(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                  std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t> ||
                  std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> || std::is_same_v<T, Value>) {
        return Value(v);
    } else if constexpr (std::is_same_v<T, float>) {
        return Value(static_cast<double>(v));
    } else if constexpr (is_omittable<T>) {
        return field_value(v.value);
    } else if constexpr (is_optional<T>) {
        return v ? field_value(*v) : Value();
    } else if constexpr (is_vector<T>) {
        Array items;
        items.reserve(v.size());
        for (const auto& item : v) items.push_back(field_value(item));
        return Value(std::move(items));
    } else if constexpr (Record<T>) {
        return to_value(v);
    } else {
        static_assert(unsupported_field<T>, "unsupported record field type");
    }
}

template <Record R>
ReadStatus read_record_into(const Value& v, R& out);

template <class T>
ReadStatus read_field(const Value& v, T& out) {
    if constexpr (std::is_same_v<T, Value>) {
        out = v;
        return std::nullopt;
    } else if constexpr (is_omittable<T>) {
        return read_field(v, out.value);
    } else if constexpr (is_optional<T>) {
        if (v.is_null()) {
            out.reset();
            return std::nullopt;
        }
        typename T::value_type inner{};
        if (auto failure = read_field(v, inner)) return failure;
        out = std::move(inner);
        return std::nullopt;
    } else if constexpr (is_vector<T>) {
        if (!v.is_array()) return invalid_type(v, "a sequence");
        out.clear();
        out.reserve(v.as_array().size());
        for (const Value& item : v.as_array()) {
            typename T::value_type element{};
            if (auto failure = read_field(item, element)) return failure;
            out.push_back(std::move(element));
        }
        return std::nullopt;
    } else if constexpr (Record<T>) {
        return read_record_into(v, out);
    } else {
        return read_scalar(v, out);
    }
}

template <Record R>
ReadStatus read_object_form(const Value& v, R& out) {
    // Like a streaming reader, report the refusal that comes first in the
    // text; missing keys only once every present key has been read.
    ReadStatus first;
    std::string_view missing;
    R::fields(out, [&](std::string_view name, auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        const Value* member = v.find(name);
        if (member == nullptr) {
            if (!is_optional<F> && !is_omittable<F> && missing.empty()) missing = name;
            return;
        }
        for (const auto& repeat : v.repeated_keys) {
            if (repeat.key != name) continue;
            ReadFailure failure = duplicate_field(repeat.pos, name);
            if (!first || earlier(failure.pos, first->pos)) first = std::move(failure);
        }
        if (auto failure = read_field(*member, field)) {
            if (!first || earlier(failure->pos, first->pos)) first = std::move(failure);
        }
    });
    if (first) return first;
    if (!missing.empty()) return missing_field(v, missing);
    return std::nullopt;
}

template <Record R>
ReadStatus read_array_form(const Value& v, R& out) {
    const Array& items = v.as_array();
    ReadStatus failure;
    std::size_t index = 0;
    R::fields(out, [&](std::string_view, auto& field) {
        if (!failure && index < items.size()) failure = read_field(items[index], field);
        ++index;
    });
    if (failure) return failure;
    if (items.size() < min_array_len<R>()) {
        return invalid_length(v, items.size(), R::json_name, min_array_len<R>());
    }
    if (items.size() > field_count<R>())
        return invalid_length(v, items.size(), R::json_name, field_count<R>());
    return std::nullopt;
}

template <Record R>
ReadStatus read_record_into(const Value& v, R& out) {
    if (v.is_object()) return read_object_form(v, out);
    if (v.is_array()) return read_array_form(v, out);
    return invalid_type(v, "struct " + std::string(R::json_name));
}

}  // namespace detail

template <Record R>
void write_record(Writer& w, const R& record) {
    w.begin_object();
    R::fields(record, [&w](std::string_view name, const auto& field) {
        w.key(name);
        detail::write_field(w, field);
    });
    w.end_object();
}

template <Record R>
std::string to_compact(const R& record) {
    Writer w(Style::compact);
    write_record(w, record);
    return w.take();
}

template <Record R>
std::string to_pretty(const R& record) {
    Writer w(Style::pretty);
    write_record(w, record);
    return w.take();
}

template <Record R>
Value to_value(const R& record) {
    Object members;
    R::fields(record, [&members](std::string_view name, const auto& field) {
        members.insert_or_assign(std::string(name), detail::field_value(field));
    });
    return Value(std::move(members));
}

template <Record R>
Result<R> read_record(const Value& v) {
    R record{};
    if (auto failure = detail::read_record_into(v, record)) return fail(detail::with_position(*failure));
    return record;
}

template <Record R>
ReadResult<R> decode_record(std::string_view text) {
    ParseResult parsed = parse(text);
    if (!parsed) return parsed.error();
    R record{};
    if (auto failure = detail::read_record_into(parsed.value(), record)) {
        return ParseError{ParseError::Kind::content, detail::with_position(*failure)};
    }
    return record;
}

}  // namespace tarnevo::json
