#pragma once
// Failures are values: a Result holds either the value or the failure text
// that travels up to whoever reports it.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnevo {

struct Error {
    std::string text;
};

inline Error fail(std::string text) {
    return Error{std::move(text)};
}

// `E` is Error for most; a reader whose callers tell kinds of failure apart
// (the JSON reader: syntax or content) carries its own failure type.
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // The failure text for an Error, the failure itself for any other type.
    const auto& error() const {
        assert(!ok());
        if constexpr (std::is_same_v<E, Error>) {
            return std::get<1>(v_).text;
        } else {
            return std::get<1>(v_);
        }
    }

private:
    std::variant<T, E> v_;
};

// Success or a failure text, for operations without a value.
template <>
class [[nodiscard]] Result<void, Error> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.text)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const {
        assert(failed_);
        return error_;
    }

private:
    std::string error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tarnevo
