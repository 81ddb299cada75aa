#pragma once
// A small strict JSON reader for the roster snapshot: RFC 8259 grammar, valid UTF-8, bounded depth.
// Values remember their offset so errors can point at them.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quoralin/result.hpp"

namespace quoralin::device_trust::json {

struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    std::size_t offset = 0;
    bool boolean = false;
    std::string text;  // number literal or decoded string
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;  // in document order, duplicates kept
};

Result<Value> parse(std::string_view input);

// "string \"x\"", "integer `5`", "map", ... as type errors describe a value.
std::string describe(const Value& value);

}  // namespace quoralin::device_trust::json
