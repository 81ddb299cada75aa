// The generic value: reading into nlohmann::json with the same rules as the records, and the
// sorted-key compact writer.
#include <nlohmann/json.hpp>

#include "api.hpp"

namespace quoralin::records {
namespace json_detail {
namespace {

// Builds the value directly inside out and calls itself for nested elements. Every branch assigns
// out before filling it, so whatever it held is replaced. On failure out may be partly filled, and
// the fault is held by the reader.
bool read_value(Reader& r, Value& out) {
    int c = r.peek_ws();
    switch (c) {
    case -1: return r.fail_eof_value();
    case '"': {
        std::string_view s;
        if (!r.parse_string(s)) return false;
        // The view may point into the reader's scratch buffer, which the next string overwrites,
        // so the text is copied here.
        out = std::string(s);
        return true;
    }
    // The peek saw only the first letter. parse_literal checks the whole word, so `tru` sets out
    // but still returns false.
    case 't': out = true; return r.parse_literal("true");
    case 'f': out = false; return r.parse_literal("false");
    case 'n': out = nullptr; return r.parse_literal("null");
    case '[': {
        // Spends one nesting level, which leave() gives back. Failure paths skip leave() because
        // the read is abandoned there.
        if (!r.enter()) return false;
        r.bump();
        out = Value::array();
        auto& arr = *out.get_ptr<Value::array_t*>();
        bool has = false;
        if (!r.first_element(has)) return false;
        while (has) {
            // The element is created first and then filled in place. The recursion touches only
            // that element, so the reference from back() stays valid until the next emplace_back.
            arr.emplace_back();
            if (!read_value(r, arr.back())) return false;
            if (!r.next_element(has)) return false;
        }
        r.leave();
        return true;
    }
    case '{': {
        if (!r.enter()) return false;
        r.bump();
        out = Value::object();
        auto& obj = *out.get_ptr<Value::object_t*>();
        bool has = false;
        std::string_view key;
        if (!r.first_key(has, key)) return false;
        while (has) {
            // A repeated key keeps its last value.
            auto slot = obj.try_emplace(std::string(key));
            // The entry is new or the one an earlier equal key made, and read_value overwrites it:
            // `{"a":1,"a":[2]}` ends with a as [2]. From here on key may no longer be readable,
            // since strings inside the value can reuse the buffer behind it.
            if (!read_value(r, slot.first->second)) return false;
            if (!r.next_key(has, key)) return false;
        }
        r.leave();
        return true;
    }
    default:
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n;
            if (!r.parse_number(n)) return false;
            switch (n.kind) {
            // The parser's kind decides the stored type: 5 becomes unsigned, -5 signed and 1.5
            // floating. The convert functions of the field forms later branch on that type.
            case Number::unsigned_int: out = n.u; break;
            case Number::negative_int: out = n.i; break;
            case Number::floating: out = n.f; break;
            }
            return true;
        }
        return r.syntax("expected value");
    }
}

void write_generic(Writer& w, const Value& v) {
    switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: w.raw("null"); return;
    case Value::value_t::boolean: w.raw(v.get<bool>() ? "true" : "false"); return;
    case Value::value_t::number_unsigned: w.u64(v.get<std::uint64_t>()); return;
    case Value::value_t::number_integer: w.i64(v.get<std::int64_t>()); return;
    case Value::value_t::number_float: w.f64(v.get<double>()); return;
    case Value::value_t::string: w.string(v.get_ref<const std::string&>()); return;
    // JSON has no byte type, so the bytes 1 and 255 come out as [1,255]. read_value never makes
    // this kind.
    case Value::value_t::binary: {
        w.raw('[');
        bool first = true;
        for (auto b : v.get_binary()) {
            if (!first) w.raw(',');
            first = false;
            w.u64(b);
        }
        w.raw(']');
        return;
    }
    case Value::value_t::array: {
        w.raw('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) w.raw(',');
            first = false;
            write_generic(w, e);
        }
        w.raw(']');
        return;
    }
    case Value::value_t::object: {
        w.raw('{');
        bool first = true;
        // The map iterates its keys in byte order, so "a10" is written before "a2" whatever the
        // order of insertion.
        for (const auto& [k, e] : v.items()) {
            if (!first) w.raw(',');
            first = false;
            w.key(k);
            write_generic(w, e);
        }
        w.raw('}');
        return;
    }
    }
}

}  // namespace

// Scalars are quoted with their content, arrays and objects only by kind, so an error text stays
// short however large the value is.
std::string describe_value(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + describe_float(v.get<double>()) + "`";
    case Value::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case Value::value_t::array:
    case Value::value_t::binary: return "sequence";
    case Value::value_t::object: return "map";
    }
    return "value";
}

// With the prefix "struct ", a name Point and 2 fields this gives "struct Point with 2 elements".
// Only a count of 1 takes the singular.
std::string long_expectation(std::string_view prefix, std::string_view name, std::size_t fields) {
    return std::string(prefix) + std::string(name) + " with " + std::to_string(fields) +
           (fields == 1 ? " element" : " elements");
}

// The names a and b give "expected `a` or `b`", and a third one switches to "expected one of `a`,
// `b`, `c`". Order follows the input.
std::string one_of(const std::vector<std::string_view>& names) {
    auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return "expected " + tick(names[0]);
    if (names.size() == 2) return "expected " + tick(names[0]) + " or " + tick(names[1]);
    std::string out = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += tick(names[i]);
    }
    return out;
}

}  // namespace json_detail

Result<Value> parse_value(std::string_view input) {
    json_detail::Reader r(input);
    Value out;
    // finish() runs only after a complete value and rejects what is left over, as in `1 2`. The
    // error text is taken from the reader while it still exists.
    if (!json_detail::read_value(r, out) || !r.finish()) return fail(r.error_text());
    return out;
}

Result<std::string> write_value(const Value& value) {
    json_detail::Writer w;
    json_detail::write_generic(w, value);
    // Checked once after the whole value is written. When it is set the finished text is dropped,
    // so the caller gets either complete output or an error.
    if (w.bad_text()) return fail("text is not valid UTF-8");
    return w.take();
}

}  // namespace quoralin::records
