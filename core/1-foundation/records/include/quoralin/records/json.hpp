#pragma once
// Reading and writing the service records.
//
//   parse<T>(text)        the whole input is one T (object or array form), only whitespace after
//   parse<T>(text, rules) the same under tighter rules (ReadRules)
//   from_value<T>(value)  a T out of an already parsed generic value (no positions in errors)
//   write<T>(record)      compact JSON in declared field order
//   parse_value(text)     any JSON value; objects keep the last of repeated keys
//   write_value(value)    compact JSON, object keys in ascending byte order
//
// Reading errors carry the reader's message followed by " at line L column C". Writing fails
// only when a text of the record is not valid UTF-8. Each record header lists what it supports.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <quoralin/common/result.hpp>

namespace quoralin::records {

// A parsed JSON value of any kind. Numbers: non-negative integers as unsigned, negative
// integers as signed, everything else (fraction, exponent, -0, beyond 64 bits) as double.
using Value = nlohmann::json;

// Nesting limit of every read: 127 arrays and objects inside each other read, the 128th fails.
inline constexpr int kMaxNesting = 127;

// Tighter rules for a text this program wrote and keeps itself; the defaults are every read's.
struct ReadRules {
    // At most kMaxNesting; skipped values count too when text_faults_first is set.
    int max_nesting = kMaxNesting;
    // A member no field of its record names fails with "unknown field `x`, expected ..."
    // instead of being skipped.
    bool refuse_unknown_fields = false;
    // A text that is not valid UTF-8 ("invalid UTF-8"), not well-formed JSON or nested too deep
    // is reported as that, even where a value before the fault already had the wrong shape.
    bool text_faults_first = false;
};

template <typename T>
Result<T> parse(std::string_view input, const ReadRules& rules = {});

template <typename T>
Result<T> from_value(const Value& value);

template <typename T>
Result<std::string> write(const T& record);

Result<Value> parse_value(std::string_view input);
Result<std::string> write_value(const Value& value);

}  // namespace quoralin::records
