/*
 * Reads numbers and members by testing the held type before the access.
 */
#include "json/value.hpp"

namespace tarnevo::json {

double Value::to_double() const {
    if (is_u64()) return static_cast<double>(as_u64());
    if (is_i64()) return static_cast<double>(as_i64());
    return as_double();
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const Object& members = as_object();
    auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

bool operator==(const Value& a, const Value& b) {
    // Variants holding different alternatives are unequal, so 1 as u64 differs from 1.0 as double.
    return a.data_ == b.data_;
}

}  // namespace tarnevo::json
