/*
 * Moves typed C++ values to and from JSON through ValueIO specialisations chosen at compile time
 * by value type and form tag. Optionals, vectors and records hand each inner value on to the
 * ValueIO of its own type, so one call on a record walks the whole tree. A false return passes
 * straight up through the callers, with the message held in the Reader or the ValueCtx, and the
 * target may then be partly filled. Code that reads arrays or objects pairs enter() with leave()
 * on success. Some forms have only read, so they fit only where convert and write are never
 * instantiated.
 */
#pragma once
// Value forms of record fields, each readable from text (through the pull parser), convertible
// from an already parsed generic value, and writable. A record's field table drives all three.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <quoralin/records/time.hpp>
#include <quoralin/records/uuid.hpp>

#include "reader.hpp"
#include "writer.hpp"

namespace quoralin::records::json_detail {

using Value = nlohmann::json;

// ---- field tables ---------------------------------------------------------------------------

struct Plain {};
// These empty types carry no data. A form only selects a ValueIO specialisation, so one member
// type can have several wire spellings: std::int64_t as Plain takes an integer only, and with
// TimestampForm also a date text.
struct TimestampForm {};  // signed milliseconds from an integer or a strict RFC 3339 text
struct HyphenatedForm {};  // a UUID only in its 36-character hyphenated spelling
struct NameForm {};        // a unit enumeration only as one of its names

// In an object only a missing `required` field is an error; the other two leave the member as it
// was. They differ in arrays, where only `defaulted` may be missing from the end and `optional`
// still needs its element.
enum class Presence : std::uint8_t { required, optional, defaulted };
// Affects writing only. `omit_if_empty` takes effect just for forms that have an empty() function,
// and `never` fields are still read.
enum class Written : std::uint8_t { always, omit_if_empty, never };

// One row of a record's table. The record, member and form types are part of the row's own type,
// so the right ValueIO is found without any runtime dispatch. The two views do not own their text,
// which must outlive the table.
template <typename Rec, typename M, typename Form>
struct FieldDef {
    using record_type = Rec;
    using member_type = M;
    using form = Form;
    std::string_view name;
    M Rec::*member;
    Presence presence;
    // Second key accepted on input, with empty meaning none. Output and error texts use `name`.
    std::string_view alias;
    Written written;
};

// Form comes first so that a caller can name it alone, as in field<TimestampForm>("at", &R::at),
// and have the record and member types deduced.
template <typename Form = Plain, typename Rec, typename M>
constexpr FieldDef<Rec, M, Form> field(std::string_view name, M Rec::*member, Presence presence = Presence::required,
                                       std::string_view alias = {}, Written written = Written::always) {
    return {name, member, presence, alias, written};
}

// Specialised per record: `name` (as the errors quote it) and `fields`.
template <typename T>
struct RecordDef;

// The general RecordDef is only declared, so a type without its own specialisation fails this
// test. The specialisation must be visible before the type is first used with ValueIO.
template <typename T>
concept Record = requires { RecordDef<T>::fields; };

// Specialised per unit enumeration: `names`, pairs of wire string and value; the first pair of
// a value gives the string it is written as.
template <typename T>
struct EnumDef;

// Works like Record, with `names` as the marker.
template <typename T>
concept UnitEnum = requires { EnumDef<T>::names; };

// Failure collected while converting a parsed value; such errors carry no position.
struct ValueCtx {
    // Empty means nothing has failed yet.
    std::string message;
    bool fail(std::string m) {
        // The first message wins, so a later and more general failure cannot hide the original
        // cause.
        if (message.empty()) message = std::move(m);
        return false;
    }
    bool invalid_type(const Value& v, std::string_view expected);
    bool invalid_value(std::string_view unexpected, std::string_view expected) {
        return fail("invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
    }
    bool invalid_length(std::size_t n, std::string_view expected) {
        return fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
    }
};

std::string describe_value(const Value& v);
// For the number 5 where text was wanted this gives "invalid type: integer `5`, expected a
// string".
inline bool ValueCtx::invalid_type(const Value& v, std::string_view expected) {
    return fail("invalid type: " + describe_value(v) + ", expected " + std::string(expected));
}

std::string long_expectation(std::string_view prefix, std::string_view name, std::size_t fields);
std::string one_of(const std::vector<std::string_view>& names);

// Left undefined on purpose of the lookup: a type and form pair without a specialisation stops at
// compile time, not while reading.
template <typename T, typename Form = Plain>
struct ValueIO;

// ---- scalars --------------------------------------------------------------------------------

template <>
struct ValueIO<bool, Plain> {
    static bool read(Reader& r, bool& out) {
        int c = r.peek_ws();
        // The comma expression stores the value and then returns the result of the word check, so
        // out can already be set when `trux` is refused.
        if (c == 't') return out = true, r.parse_literal("true");
        if (c == 'f') return out = false, r.parse_literal("false");
        return r.invalid_type("a boolean");
    }
    static bool convert(const Value& v, bool& out, ValueCtx& c) {
        if (!v.is_boolean()) return c.invalid_type(v, "a boolean");
        out = v.get<bool>();
        return true;
    }
    static void write(Writer& w, bool v) { w.raw(v ? "true" : "false"); }
};

// Gives the type name that integer errors quote. The four unsigned widths are told apart, and any
// other type is quoted as i64.
template <typename T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else return "i64";
}

// Shared by read and convert so both judge ranges alike. On false, `type_error` tells a wrong kind
// from a value out of range: for std::uint8_t, 300 is over 255 and leaves it false, while 1.5 sets
// it. `unexpected` then describes the number for the message.
template <typename T>
bool number_into(const Number& n, T& out, std::string& unexpected, bool& type_error) {
    type_error = false;
    // Compared as 64-bit unsigned, the widest type the parser delivers, so the test comes before
    // any narrowing.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    switch (n.kind) {
    case Number::unsigned_int:
        if (n.u > max) break;
        out = static_cast<T>(n.u);
        return true;
    case Number::negative_int:
        // An unsigned target has no room for a negative number, so -5 falls through to the range
        // failure, not the type failure.
        if constexpr (std::is_signed_v<T>) {
            out = static_cast<T>(n.i);
            return true;
        }
        break;
    case Number::floating:
        type_error = true;
        break;
    }
    unexpected = describe_number(n);
    return false;
}

template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ValueIO<T, Plain> {
    static bool read(Reader& r, T& out) {
        int c = r.peek_ws();
        // Tested before parsing because invalid_type reads the value itself to describe it, so
        // nothing may be consumed yet.
        if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(int_name<T>());
        Number n;
        if (!r.parse_number(n)) return false;
        // Fast path: the common in-range unsigned value.
        if (n.kind == Number::unsigned_int && n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            out = static_cast<T>(n.u);
            return true;
        }
        std::string unexpected;
        bool type_error = false;
        // Unsigned numbers that fit have returned above, so success here means a negative number
        // going into a signed type. The remaining cases come back with a description.
        if (number_into(n, out, unexpected, type_error)) return true;
        // The number is already consumed, so the message is put together here; r.invalid_type
        // would try to read another value.
        if (type_error) return r.fail("invalid type: " + unexpected + ", expected " + std::string(int_name<T>()));
        return r.invalid_value(unexpected, int_name<T>());
    }
    static bool convert(const Value& v, T& out, ValueCtx& c) {
        Number n;
        // The library's is_number_integer is also true for unsigned values, so this test has to
        // come first. Otherwise a number above INT64_MAX would be fetched as signed and change its
        // value.
        if (v.is_number_unsigned()) {
            n.kind = Number::unsigned_int;
            n.u = v.get<std::uint64_t>();
        } else if (v.is_number_integer()) {
            n.kind = Number::negative_int;
            n.i = v.get<std::int64_t>();
        } else if (v.is_number_float()) {
            n.kind = Number::floating;
            n.f = v.get<double>();
        } else {
            return c.invalid_type(v, int_name<T>());
        }
        std::string unexpected;
        bool type_error = false;
        if (number_into(n, out, unexpected, type_error)) return true;
        if (type_error) return c.fail("invalid type: " + unexpected + ", expected " + std::string(int_name<T>()));
        return c.invalid_value(unexpected, int_name<T>());
    }
    static void write(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>) w.i64(v);
        else w.u64(v);
    }
};

template <>
struct ValueIO<std::string, Plain> {
    static bool read(Reader& r, std::string& out) {
        if (r.peek_ws() != '"') return r.invalid_type("a string");
        std::string_view s;
        if (!r.parse_string(s)) return false;
        // Copies the text, because the view lasts only until the next string is read.
        out.assign(s);
        return true;
    }
    static bool convert(const Value& v, std::string& out, ValueCtx& c) {
        if (!v.is_string()) return c.invalid_type(v, "a string");
        out = v.get_ref<const std::string&>();
        return true;
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct ValueIO<Uuid, Plain> {
    // Shared by read and convert, so both paths report a wrong kind in the same words.
    static constexpr std::string_view expecting = "a formatted UUID string";
    static bool read(Reader& r, Uuid& out) {
        if (r.peek_ws() != '"') return r.invalid_type(expecting);
        std::string_view s;
        if (!r.parse_string(s)) return false;
        auto parsed = Uuid::parse(s);
        if (!parsed) return r.custom("UUID parsing failed: " + parsed.error().message());
        out = *parsed;
        return true;
    }
    static bool convert(const Value& v, Uuid& out, ValueCtx& c) {
        if (!v.is_string()) return c.invalid_type(v, expecting);
        auto parsed = Uuid::parse(v.get_ref<const std::string&>());
        if (!parsed) return c.fail("UUID parsing failed: " + parsed.error().message());
        out = *parsed;
        return true;
    }
    static void write(Writer& w, const Uuid& v) {
        // One quote, 36 characters and one quote: write_to starts at index 1, and the closing
        // quote sits at 37. Hex digits and hyphens need no escaping, so the text can go out raw.
        char buf[38];
        buf[0] = '"';
        v.write_to(buf + 1);
        buf[37] = '"';
        w.raw(std::string_view(buf, 38));
    }
};

template <>
struct ValueIO<UtcDateTime, Plain> {
    static constexpr std::string_view expecting = "an RFC 3339 formatted date and time string";
    static bool read(Reader& r, UtcDateTime& out) {
        if (r.peek_ws() != '"') return r.invalid_type(expecting);
        std::string_view s;
        if (!r.parse_string(s)) return false;
        // Date members use the relaxed parser, while TimestampForm below uses the strict one; the
        // two may accept different texts.
        auto parsed = parse_rfc3339_relaxed(s);
        if (!parsed) return r.custom(parsed.error().message());
        out = *parsed;
        return true;
    }
    static bool convert(const Value& v, UtcDateTime& out, ValueCtx& c) {
        if (!v.is_string()) return c.invalid_type(v, expecting);
        auto parsed = parse_rfc3339_relaxed(v.get_ref<const std::string&>());
        if (!parsed) return c.fail(parsed.error().message());
        out = *parsed;
        return true;
    }
    static void write(Writer& w, const UtcDateTime& v) { w.string(format_rfc3339(v)); }
};

// ---- timestamps: an integer count or a strict RFC 3339 text ------------------------------------

inline constexpr std::string_view kUntaggedTimestamp = "data did not match any variant of untagged enum TimestampValue";

template <>
struct ValueIO<std::int64_t, TimestampForm> {
    // Takes a text or an integer, and stores milliseconds either way. The end of the input is
    // reported as a syntax fault, while a value of any other kind gets the one untagged message.
    static bool read(Reader& r, std::int64_t& out) {
        int c = r.peek_ws();
        if (c < 0) return r.fail_eof_value();
        if (c == '"') {
            std::string_view s;
            if (!r.parse_string(s)) return false;
            auto parsed = parse_rfc3339_strict(s);
            if (!parsed) return r.custom(parsed.error().message());
            out = parsed->unix_ms();
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n;
            if (!r.parse_number(n)) return false;
            // A count above INT64_MAX, such as 9223372036854775808, does not fit the signed
            // member. It goes on to the untagged error below, as do floating numbers.
            if (n.kind == Number::unsigned_int && n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
                out = static_cast<std::int64_t>(n.u);
                return true;
            }
            if (n.kind == Number::negative_int) {
                out = n.i;
                return true;
            }
            return r.custom(std::string(kUntaggedTimestamp));
        }
        // The value is read whole before its kind is judged.
        if (!r.skip_value()) return false;
        // A well-formed `[1]` ends here, while a broken `[1,` has already returned with its own
        // syntax fault.
        return r.custom(std::string(kUntaggedTimestamp));
    }
    static bool convert(const Value& v, std::int64_t& out, ValueCtx& c) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
            out = static_cast<std::int64_t>(v.get<std::uint64_t>());
            return true;
        }
        // An unsigned value that failed the range test above also counts as an integer here.
        // Without the second condition 9223372036854775808 would wrap to the lowest negative
        // number.
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            out = v.get<std::int64_t>();
            return true;
        }
        if (v.is_string()) {
            auto parsed = parse_rfc3339_strict(v.get_ref<const std::string&>());
            if (!parsed) return c.fail(parsed.error().message());
            out = parsed->unix_ms();
            return true;
        }
        return c.fail(std::string(kUntaggedTimestamp));
    }
    static void write(Writer& w, std::int64_t v) { w.i64(v); }
};

template <>
struct ValueIO<std::optional<std::int64_t>, TimestampForm> {
    // More specialised than the general optional form below, so it is the one chosen for
    // timestamps. It reads into a local first, and a failed read therefore leaves out unchanged.
    static bool read(Reader& r, std::optional<std::int64_t>& out) {
        if (r.peek_ws() == 'n') {
            out.reset();
            return r.parse_literal("null");
        }
        std::int64_t v = 0;
        if (!ValueIO<std::int64_t, TimestampForm>::read(r, v)) return false;
        out = v;
        return true;
    }
    static bool convert(const Value& v, std::optional<std::int64_t>& out, ValueCtx& c) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        std::int64_t x = 0;
        if (!ValueIO<std::int64_t, TimestampForm>::convert(v, x, c)) return false;
        out = x;
        return true;
    }
    static void write(Writer& w, const std::optional<std::int64_t>& v) {
        if (v) w.i64(*v);
        else w.raw("null");
    }
    // Having this function is what lets `omit_if_empty` act on the field.
    static bool empty(const std::optional<std::int64_t>& v) { return !v; }
};

// ---- optional values and sequences ------------------------------------------------------------

template <typename T, typename Form>
struct ValueIO<std::optional<T>, Form> {
    static bool read(Reader& r, std::optional<T>& out) {
        // A leading n can only be null, and parse_literal refuses any other word.
        if (r.peek_ws() == 'n') {
            out.reset();
            return r.parse_literal("null");
        }
        // Starts from a fresh T, so nothing from an earlier value survives in members the input
        // does not mention. If the inner read fails, out stays engaged with whatever was read so
        // far.
        out.emplace();
        return ValueIO<T, Form>::read(r, *out);
    }
    static bool convert(const Value& v, std::optional<T>& out, ValueCtx& c) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return ValueIO<T, Form>::convert(v, *out, c);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) ValueIO<T, Form>::write(w, *v);
        else w.raw("null");
    }
    // Only a missing value counts as empty. An optional that holds an empty vector is still
    // written, as [].
    static bool empty(const std::optional<T>& v) { return !v; }
};

// An array of any length, each element read by `element()`; `expected` names it in a type error.
template <typename Each>
bool read_sequence(Reader& r, std::string_view expected, Each&& element) {
    // The bracket is only peeked at, so a wrong kind can still be described from its first byte.
    // The nesting level is taken before the bracket is consumed.
    if (r.peek_ws() != '[') return r.invalid_type(expected);
    if (!r.enter()) return false;
    r.bump();
    bool has = false;
    // For `[]` this already consumes the closing bracket and sets has to false, so the loop is
    // skipped and leave() restores the level.
    if (!r.first_element(has)) return false;
    while (has) {
        // Each call must consume exactly one value, because next_element then looks for what
        // separates or ends the elements.
        if (!element()) return false;
        if (!r.next_element(has)) return false;
    }
    r.leave();
    return true;
}

template <typename T, typename Form>
struct ValueIO<std::vector<T>, Form> {
    static bool read(Reader& r, std::vector<T>& out) {
        // Input replaces the old content and does not add to it. Each element is then created
        // empty and read in place.
        out.clear();
        return read_sequence(r, "a sequence", [&] {
            out.emplace_back();
            return ValueIO<T, Form>::read(r, out.back());
        });
    }
    static bool convert(const Value& v, std::vector<T>& out, ValueCtx& c) {
        if (!v.is_array()) return c.invalid_type(v, "a sequence");
        out.clear();
        // The size is known from the parsed value, unlike in read, so the memory is taken once.
        out.reserve(v.size());
        for (const auto& e : v) {
            out.emplace_back();
            // Stops at the first bad element, leaving that one and those before it in out.
            if (!ValueIO<T, Form>::convert(e, out.back(), c)) return false;
        }
        return true;
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.raw('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) w.raw(',');
            first = false;
            ValueIO<T, Form>::write(w, e);
        }
        w.raw(']');
    }
    static bool empty(const std::vector<T>& v) { return v.empty(); }
};

// ---- fixed byte strings, UUIDs in their stored spelling (read only) ---------------------------

// Exactly N numbers 0 to 255; a longer array is counted whole for its length error.
template <std::size_t N>
struct ValueIO<std::array<std::uint8_t, N>, Plain> {
    // With N = 2, `[1,2,3]` stores two bytes, skips the third and fails with "invalid length 3,
    // expected an array of 2 bytes". `[1]` fails the same way with length 1, and `[1,256]` fails
    // earlier, on the range of the element.
    static bool read(Reader& r, std::array<std::uint8_t, N>& out) {
        static const std::string expecting = "an array of " + std::to_string(N) + " bytes";
        std::size_t count = 0;
        auto element = [&] {
            const std::size_t i = count++;
            // The bound keeps writes inside the array. Elements past N may be of any kind, since
            // they are only skipped and counted.
            return i < N ? ValueIO<std::uint8_t, Plain>::read(r, out[i]) : r.skip_value();
        };
        if (!read_sequence(r, expecting, element)) return false;
        if (count != N) return r.invalid_length(count, expecting);
        return true;
    }
};

template <>
struct ValueIO<Uuid, HyphenatedForm> {
    static bool read(Reader& r, Uuid& out) {
        if (r.peek_ws() != '"') return r.invalid_type("UUID");
        std::string_view s;
        if (!r.parse_string(s)) return false;
        // Other spellings that Uuid::parse might take are not tried here; the error quotes the
        // text as it was read.
        auto parsed = Uuid::parse_hyphenated(s);
        if (!parsed) return r.custom("invalid UUID \"" + std::string(s) + "\"");
        out = *parsed;
        return true;
    }
};

// ---- unit enumerations --------------------------------------------------------------------------

template <UnitEnum E>
std::string unknown_variant(std::string_view s) {
    // Lists every name in the table, including extra spellings of the same value, in table order.
    std::vector<std::string_view> names;
    for (const auto& [name, value] : EnumDef<E>::names) names.push_back(name);
    return "unknown variant `" + std::string(s) + "`, " + one_of(names);
}

template <UnitEnum E>
bool lookup_variant(std::string_view s, E& out) {
    // Compares exactly, case included, and takes the first match. out is left alone when no name
    // fits, so callers can build their error from the text.
    for (const auto& [name, value] : EnumDef<E>::names) {
        if (name == s) {
            out = value;
            return true;
        }
    }
    return false;
}

template <UnitEnum E>
struct ValueIO<E, Plain> {
    // Accepts two spellings of a value, "a" and {"a":null}. Any other kind is a syntax error here,
    // whereas convert reports a type error.
    static bool read(Reader& r, E& out) {
        int c = r.peek_ws();
        if (c < 0) return r.fail_eof_value();
        if (c == '"') {
            std::string_view s;
            if (!r.parse_string(s)) return false;
            if (!lookup_variant(s, out)) return r.custom(unknown_variant<E>(s));
            return true;
        }
        if (c != '{') return r.syntax("expected value");
        if (!r.enter()) return false;
        r.bump();
        // Checking for the quote first turns `{}` into an error at this point. Once first_key
        // succeeds there is a key, which is why `has` is not looked at.
        if (r.peek_ws() != '"') return r.invalid_type("variant identifier");
        std::string_view key;
        bool has = false;
        if (!r.first_key(has, key)) return false;
        // The key is looked up before anything else is read, while its view is still valid.
        if (!lookup_variant(key, out)) return r.custom(unknown_variant<E>(key));
        if (r.peek_ws() != 'n') return r.invalid_type("unit variant");
        if (!r.parse_literal("null")) return false;
        int end = r.peek_ws();
        if (end < 0) return r.syntax("EOF while parsing an object");
        // Only the closing brace may follow, so a second member, as in {"a":null,"b":null}, is
        // refused at its comma.
        if (end != '}') return r.syntax("expected value");
        r.bump();
        r.leave();
        return true;
    }
    static bool convert(const Value& v, E& out, ValueCtx& c) {
        if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            if (!lookup_variant(s, out)) return c.fail(unknown_variant<E>(s));
            return true;
        }
        // The size test comes before begin() is used, so there is a member to look at. Objects of
        // another shape fall through to the type error.
        if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
            if (!lookup_variant(v.begin().key(), out)) return c.fail(unknown_variant<E>(v.begin().key()));
            return true;
        }
        return c.invalid_type(v, "variant identifier");
    }
    static void write(Writer& w, E v) {
        for (const auto& [name, value] : EnumDef<E>::names) {
            // The first pair with this value decides the spelling, so later pairs for it serve
            // reading only. Moving pairs in the table can change the output.
            if (value == v) {
                w.string(name);
                return;
            }
        }
        // Reached only for a value that the table does not list.
        w.raw("null");
    }
};

// Read only: a name text and nothing else (no one-member object, no number).
template <UnitEnum E>
struct ValueIO<E, NameForm> {
    static bool read(Reader& r, E& out) {
        // A number gives a type error here, unlike the syntax error of the Plain form.
        if (r.peek_ws() != '"') return r.invalid_type("variant identifier");
        std::string_view s;
        if (!r.parse_string(s)) return false;
        if (!lookup_variant(s, out)) return r.custom(unknown_variant<E>(s));
        return true;
    }
};

// ---- records ------------------------------------------------------------------------------------

template <typename F>
bool key_matches(const F& f, std::string_view key) {
    // Without the test for an empty alias, the key "" would match every field that has none.
    return key == f.name || (!f.alias.empty() && key == f.alias);
}

template <typename T>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(RecordDef<T>::fields)>>;
}

template <typename T>
std::string record_expectation() {
    // Used when the input is neither an object nor an array; the longer text below is for arrays
    // that end too early.
    return "struct " + std::string(RecordDef<T>::name);
}

template <typename T>
std::string record_long_expectation() {
    return long_expectation("struct ", RecordDef<T>::name, field_count<T>());
}

// Leads from a table row to the ValueIO for its member type and form.
template <typename F>
using FieldIO = ValueIO<typename F::member_type, typename F::form>;

template <Record T>
struct ValueIO<T, Plain> {
    static constexpr auto& fields = RecordDef<T>::fields;
    static constexpr std::size_t N = field_count<T>();
    // Each field owns one bit of the 64-bit `seen` mask, and shifting by 64 or more would be
    // undefined.
    static_assert(N <= 64);

    // Takes a record as an object matched by key or as an array matched by position. The two
    // helpers consume the closing bracket themselves, so only the nesting level is left to give
    // back.
    static bool read(Reader& r, T& out) {
        int c = r.peek_ws();
        if (c == '{') {
            if (!r.enter()) return false;
            r.bump();
            if (!read_object(r, out, std::make_index_sequence<N>{})) return false;
            r.leave();
            return true;
        }
        if (c == '[') {
            if (!r.enter()) return false;
            r.bump();
            if (!read_array(r, out, std::make_index_sequence<N>{})) return false;
            r.leave();
            return true;
        }
        return r.invalid_type(record_expectation<T>());
    }

    template <std::size_t... I>
    static bool read_object(Reader& r, T& out, std::index_sequence<I...>) {
        std::uint64_t seen = 0;
        bool has = false;
        std::string_view key;
        if (!r.first_key(has, key)) return false;
        while (has) {
            // The fold below tries the fields in table order and stops at the first whose key
            // fits. It yields true there even if reading failed, so the outcome travels in `ok`,
            // and `matched` tells a known key from an unknown one. With fields id and name, the
            // key "name" fails the first test, matches the second and reads its value.
            bool matched = false;
            bool ok = true;
            (void)((key_matches(std::get<I>(fields), key) &&
                    (matched = true, ok = read_field<I>(r, out, seen), true)) ||
                   ...);
            if (!ok) return false;
            if (!matched) {
                // The message copies the key before any further string is read. When unknown
                // fields are allowed, the value must still be skipped so that the reader stands at
                // the next separator.
                if (r.refuse_unknown()) return r.custom(unknown_field(key, std::index_sequence<I...>{}));
                if (!r.skip_value()) return false;
            }
            if (!r.next_key(has, key)) return false;
        }
        // Can run only after the last member, since keys may come in any order. The lambda lets
        // the same check report to a Reader here and to a ValueCtx in convert_object.
        return check_required(seen, [&r](std::string m) { return r.custom(std::move(m)); },
                              std::index_sequence<I...>{});
    }

    template <std::size_t... I>
    static std::string unknown_field(std::string_view key, std::index_sequence<I...>) {
        // Suggests the main names only; aliases are accepted on input but not listed.
        return "unknown field `" + std::string(key) + "`, " + one_of({std::get<I>(fields).name...});
    }

    template <std::size_t I>
    static bool read_field(Reader& r, T& out, std::uint64_t& seen) {
        const auto& f = std::get<I>(fields);
        // Duplicates are counted per field and not per spelling, so a name followed by its alias
        // is refused as well. The message quotes the main name in both cases.
        if (seen & (std::uint64_t{1} << I)) return r.custom("duplicate field `" + std::string(f.name) + "`");
        // Set whatever the value is, so an explicit null satisfies a required optional field.
        seen |= std::uint64_t{1} << I;
        return FieldIO<std::remove_cvref_t<decltype(f)>>::read(r, out.*(f.member));
    }

    template <typename Fail, std::size_t... I>
    static bool check_required(std::uint64_t seen, Fail&& fail_with, std::index_sequence<I...>) {
        // Stops at the first gap in table order. If fields 0 and 2 are required and only bit 0 is
        // set, field 1 is passed over and field 2 is reported missing.
        bool ok = true;
        (void)((!(seen & (std::uint64_t{1} << I)) && std::get<I>(fields).presence == Presence::required &&
                (ok = fail_with("missing field `" + std::string(std::get<I>(fields).name) + "`"), true)) ||
               ...);
        return ok;
    }

    template <std::size_t... I>
    static bool read_array(Reader& r, T& out, std::index_sequence<I...>) {
        // The table order is the element order, so moving a row changes which array inputs are
        // understood. The fold below stops at the first element that fails.
        std::size_t count = 0;
        bool ended = false;
        bool ok = true;
        (void)((!(ok = read_element<I>(r, out, count, ended))) || ...);
        if (!ok) return false;
        // If the array ended early its bracket is already consumed. Otherwise all N elements were
        // read and the closing bracket must come next.
        return ended || r.end_fixed_array();
    }

    template <std::size_t I>
    static bool read_element(Reader& r, T& out, std::size_t& count, bool& ended) {
        const auto& f = std::get<I>(fields);
        // After the end was met the reader is past the bracket, so no further separator may be
        // asked for. The remaining fields only check whether they may be absent.
        if (!ended) {
            bool has = false;
            if (!(count == 0 ? r.first_element(has) : r.next_element(has))) return false;
            ended = !has;
        }
        if (ended) {
            // The member keeps the value it had before the read. For `[1]` and two fields, a
            // second field that is not defaulted fails with length 1 and "with 2 elements".
            if (f.presence == Presence::defaulted) return true;
            return r.invalid_length(count, record_long_expectation<T>());
        }
        if (!FieldIO<std::remove_cvref_t<decltype(f)>>::read(r, out.*(f.member))) return false;
        // Counts elements actually read; it also picks first_element for the first field and
        // next_element for the others.
        ++count;
        return true;
    }

    static bool convert(const Value& v, T& out, ValueCtx& c) {
        if (v.is_object()) return convert_object(v, out, c, std::make_index_sequence<N>{});
        if (v.is_array()) return convert_array(v, out, c, std::make_index_sequence<N>{});
        return c.invalid_type(v, record_expectation<T>());
    }

    template <std::size_t... I>
    static bool convert_object(const Value& v, T& out, ValueCtx& c, std::index_sequence<I...>) {
        std::uint64_t seen = 0;
        // Members come in key order, not in text order, so of two bad ones the smaller key is
        // reported. A key that fits no field is passed over, as the refusal rule belongs to the
        // Reader.
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string& key = it.key();
            bool ok = true;
            (void)((key_matches(std::get<I>(fields), key) && (ok = convert_field<I>(it.value(), out, seen, c), true)) ||
                   ...);
            if (!ok) return false;
        }
        return check_required(seen, [&c](std::string m) { return c.fail(std::move(m)); }, std::index_sequence<I...>{});
    }

    template <std::size_t I>
    static bool convert_field(const Value& v, T& out, std::uint64_t& seen, ValueCtx& c) {
        const auto& f = std::get<I>(fields);
        // A parsed object holds each key once, so this is reached only when both the name and the
        // alias are present.
        if (seen & (std::uint64_t{1} << I)) return c.fail("duplicate field `" + std::string(f.name) + "`");
        seen |= std::uint64_t{1} << I;
        return FieldIO<std::remove_cvref_t<decltype(f)>>::convert(v, out.*(f.member), c);
    }

    template <std::size_t... I>
    static bool convert_array(const Value& v, T& out, ValueCtx& c, std::index_sequence<I...>) {
        std::size_t size = v.size();
        // The length is judged after the elements: with N = 2, [1,2,3] converts two and then fails
        // with "invalid length 3, expected fewer elements in array". A bad element among the first
        // two is reported instead.
        bool ok = true;
        (void)((!(ok = convert_element<I>(v, size, out, c))) || ...);
        if (!ok) return false;
        if (size > N) return c.invalid_length(size, "fewer elements in array");
        return true;
    }

    template <std::size_t I>
    static bool convert_element(const Value& v, std::size_t size, T& out, ValueCtx& c) {
        const auto& f = std::get<I>(fields);
        // Must come before v[I], because indexing a constant array past its end is undefined in
        // the library.
        if (I >= size) {
            if (f.presence == Presence::defaulted) return true;
            return c.invalid_length(size, record_long_expectation<T>());
        }
        return FieldIO<std::remove_cvref_t<decltype(f)>>::convert(v[I], out.*(f.member), c);
    }

    // The output is an object in table order, even if the record was read from an array.
    static void write(Writer& w, const T& v) {
        w.raw('{');
        bool first = true;
        // The comma fold visits the rows from left to right, and all of them share `first`.
        std::apply([&](const auto&... f) { (write_field(w, v, f, first), ...); }, fields);
        w.raw('}');
    }

    template <typename F>
    static void write_field(Writer& w, const T& v, const F& f, bool& first) {
        if (f.written == Written::never) return;
        // Compiled in only where the form offers empty(), which here means optionals and vectors.
        // A std::string has none, so an empty string is written even with `omit_if_empty`.
        if constexpr (requires { FieldIO<F>::empty(v.*(f.member)); }) {
            if (f.written == Written::omit_if_empty && FieldIO<F>::empty(v.*(f.member))) return;
        }
        // The comma is placed only after the field is known to be written. If a is omitted and b
        // is 2, the result is {"b":2} with no stray comma.
        if (!first) w.raw(',');
        first = false;
        w.key(f.name);
        FieldIO<F>::write(w, v.*(f.member));
    }
};

}  // namespace quoralin::records::json_detail
