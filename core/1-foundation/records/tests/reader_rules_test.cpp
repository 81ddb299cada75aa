// The reader's rule table, exercised through small probe records defined here.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include <quoralin/records/encoding.hpp>

#include "json/api.hpp"

namespace rec = quoralin::records;
using rec::Uuid;
using rec::UtcDateTime;

namespace probe {
// Holds a single required field, so a test can aim at how one type `T` reads. `v` is
// value-initialised, hence zero or empty before parsing.
template <typename T>
struct One {
    T v{};
};
// Covers the three kinds of presence: `a` is required, `b` may be absent or null, and `c` and `d`
// keep their default when absent.
struct Mixed {
    std::uint8_t a = 0;
    std::optional<std::string> b;
    std::string c;
    bool d = false;
};
enum class Kind { direct, group };
// Contains itself, so nesting can be as deep as a test wants. Each level costs two brackets, one
// for the record and one for its list.
struct Tree {
    std::vector<Tree> k;
};
}  // namespace probe

namespace quoralin::records::json_detail {
// The reader finds a record's layout through this specialisation, which must be declared before
// the first `parse` of the type. `name` shows up in errors as `struct One`, and the order of
// `fields` is the order of elements in the array form.
template <typename T>
struct RecordDef<probe::One<T>> {
    static constexpr std::string_view name = "One";
    static constexpr auto fields = std::make_tuple(field("v", &probe::One<T>::v));
};
template <>
struct RecordDef<probe::Mixed> {
    static constexpr std::string_view name = "Mixed";
    static constexpr auto fields = std::make_tuple(field("a", &probe::Mixed::a), field("b", &probe::Mixed::b, Presence::optional),
                                                   field("c", &probe::Mixed::c, Presence::defaulted),
                                                   field("d", &probe::Mixed::d, Presence::defaulted));
};
template <>
struct RecordDef<probe::Tree> {
    static constexpr std::string_view name = "Tree";
    static constexpr auto fields = std::make_tuple(field("k", &probe::Tree::k, Presence::defaulted));
};
// The order of the names is also the order in which the unknown-variant error lists them.
template <>
struct EnumDef<probe::Kind> {
    static constexpr std::pair<std::string_view, probe::Kind> names[] = {{"direct", probe::Kind::direct},
                                                                         {"group", probe::Kind::group}};
};
}  // namespace quoralin::records::json_detail

namespace {

// Returns the full message including its position. If the read succeeds, the failed expectation is
// recorded and an empty string returned, so no missing error is accessed.
template <typename T>
std::string error_of(std::string_view text, const rec::ReadRules& rules = {}) {
    auto r = rec::parse<T>(text, rules);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error().message();
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReaderRules, NestingLimitIs127) {
    EXPECT_TRUE(rec::parse_value(nested_arrays(127)).has_value());
    auto deep = rec::parse_value(nested_arrays(128));
    ASSERT_FALSE(deep);
    // `rfind` with start 0 can match only at the beginning, so this compares the prefix and leaves
    // the column open.
    EXPECT_EQ(deep.error().message().rfind("recursion limit exceeded at line 1 column", 0), 0u) << deep.error().message();
    // Objects count the same as arrays.
    std::string objects;
    // The innermost `0` is a scalar and adds no level, so these 127 objects sit exactly at the
    // limit.
    for (int i = 0; i < 127; ++i) objects += "{\"k\":";
    objects += "0" + std::string(127, '}');
    EXPECT_TRUE(rec::parse_value(objects).has_value());
    // Records share the same counter: each tree level is an object or array plus its list.
    auto trees = [](int outer, const std::string& innermost) {
        std::string text;
        for (int i = 0; i < outer; ++i) text += i % 2 ? "[[" : "{\"k\":[";
        text += innermost;
        for (int i = outer - 1; i >= 0; --i) text += i % 2 ? "]]" : "]}";
        return text;
    };
    EXPECT_TRUE(rec::parse<probe::Tree>(trees(63, "[]")).has_value());    // 127 levels
    EXPECT_EQ(error_of<probe::Tree>(trees(63, "[[]]")).rfind("recursion limit exceeded", 0), 0u);  // 128
    EXPECT_EQ(error_of<probe::Tree>(trees(63, "{\"k\":[]}")).rfind("recursion limit exceeded", 0), 0u);
}

TEST(ReaderRules, SkippedValuesAreNotDepthLimitedButMustBeWellFormed) {
    // The 200 levels sit under an unknown key, whose value is skipped without counting depth. The
    // next lines show that its commas, colons and UTF-8 are still checked.
    EXPECT_TRUE(rec::parse<probe::One<int64_t>>("{\"x\":" + nested_arrays(200) + ",\"v\":1}").has_value());
    EXPECT_EQ(error_of<probe::One<int64_t>>(R"({"x":[1,2,],"v":1})"), "trailing comma at line 1 column 11");
    EXPECT_EQ(error_of<probe::One<int64_t>>(R"({"x":{"a" 1},"v":1})"), "expected `:` at line 1 column 11");
    EXPECT_EQ(error_of<probe::One<int64_t>>("{\"x\":\"\xC0\x80\",\"v\":1}"), "invalid unicode code point at line 1 column 7");
}

TEST(ReaderRules, OnlyWhitespaceMayFollow) {
    EXPECT_TRUE(rec::parse_value("{} \t\r\n").has_value());
    struct Case {
        const char* text;
        const char* error;
    };
    // Only space, tab, carriage return and line feed count as whitespace; a byte order mark or
    // form feed is an error. Lines and columns count from 1, so empty input, where no byte was
    // read, gives column 0.
    const Case cases[] = {
        {"{} x", "trailing characters at line 1 column 4"},
        {"{},", "trailing characters at line 1 column 3"},
        {"{}{}", "trailing characters at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\f{}", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"{}\n\n  ]", "trailing characters at line 3 column 3"},
    };
    for (const auto& c : cases) {
        auto r = rec::parse_value(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

TEST(ReaderRules, SyntaxErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    // At the end of the text the column is that of the last byte, as in `[nul` with column 4.
    // `1e400` is well-formed but too large for a double, so it gets a range error instead of a
    // syntax error.
    const Case cases[] = {
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"[nul", "EOF while parsing a value at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[+1]", "expected value at line 1 column 2"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[1e]", "invalid number at line 1 column 4"},
        {"[-]", "invalid number at line 1 column 3"},
        {"[1e400]", "number out of range at line 1 column 6"},
        {"[// c\n1]", "expected value at line 1 column 2"},
        {"['a']", "expected value at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto r = rec::parse_value(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

TEST(ReaderRules, StringEscapesDecode) {
    auto r = rec::parse<probe::One<std::string>>(R"({"v":"q\" b\\ s\/ \b\f\n\r\t \u00e9 \ud83d\ude00 \u0000"})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->v, std::string("q\" b\\ s/ \b\f\n\r\t \xC3\xA9 \xF0\x9F\x98\x80 ") + std::string(1, '\0'));
    // Escaped keys match after decoding.
    auto k = rec::parse<probe::One<int64_t>>(R"({"\u0076":5})");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->v, 5);
}

TEST(ReaderRules, BadStringsFail) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"(["\x"])", "invalid escape at line 1 column 4"},
        {R"(["\u12g4"])", "invalid escape at line 1 column 7"},
        {R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 9"},
        {R"(["\ud800x"])", "unexpected end of hex escape at line 1 column 9"},
        {R"(["\ud800\u0041"])", "lone leading surrogate in hex escape at line 1 column 15"},
        {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"[\"\xC0\x80\"]", "invalid unicode code point at line 1 column 3"},       // overlong
        {"[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 3"},   // surrogate
        {"[\"\xF5\x80\x80\x80\"]", "invalid unicode code point at line 1 column 3"},
        {"[\"\xE2\x82\"]", "invalid unicode code point at line 1 column 3"},        // cut short
        {"{\"\xFF\":1}", "invalid unicode code point at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = rec::parse_value(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
    // Valid multi-byte text passes the fast scan untouched, long runs included.
    std::string cyr = "[\"" + std::string(40, 'x') + "\xD1\x91\xE2\x82\xAC\xF0\x9F\x98\x80" + std::string(40, 'y') + "\"]";
    auto ok = rec::parse_value(cyr);
    ASSERT_TRUE(ok);
    // 40 + 2 + 3 + 4 + 40 bytes make 89; the size counts bytes, not characters.
    EXPECT_EQ((*ok)[0].get<std::string>().size(), 89u);
}

TEST(ReaderRules, IntegerBounds) {
    struct Case {
        const char* value;
        const char* error;  // empty: reads
    };
    // The written form decides the type before the range is looked at. `1e2` equals 100 and would
    // fit, but an exponent or a fraction makes it floating point, and `-0` becomes floating point
    // too, which keeps its sign.
    const Case u8_cases[] = {
        {"0", ""},
        {"255", ""},
        {"256", "invalid value: integer `256`, expected u8"},
        {"-1", "invalid value: integer `-1`, expected u8"},
        {"1.0", "invalid type: floating point `1.0`, expected u8"},
        {"1e2", "invalid type: floating point `100.0`, expected u8"},
        {"-0", "invalid type: floating point `-0.0`, expected u8"},
        {"\"7\"", "invalid type: string \"7\", expected u8"},
        {"null", "invalid type: null, expected u8"},
        {"true", "invalid type: boolean `true`, expected u8"},
    };
    for (const auto& c : u8_cases) {
        auto r = rec::parse<probe::One<std::uint8_t>>(std::string("{\"v\":") + c.value + "}");
        if (*c.error == 0) {
            EXPECT_TRUE(r) << c.value;
        } else {
            ASSERT_FALSE(r) << c.value;
            // Drops the position, which moves with the length of the value.
            EXPECT_EQ(r.error().message().substr(0, r.error().message().find(" at line")), c.error) << c.value;
        }
    }
    auto max64 = rec::parse<probe::One<std::uint64_t>>(R"({"v":18446744073709551615})");
    ASSERT_TRUE(max64);
    EXPECT_EQ(max64->v, 18446744073709551615ull);
    // 2^64 fits no 64-bit integer and falls back to floating point, so the complaint is about
    // type, not value. For the signed field below, 2^63 still fits an unsigned integer and is
    // therefore an invalid value, while one below the minimum becomes floating point again.
    EXPECT_EQ(error_of<probe::One<std::uint64_t>>(R"({"v":18446744073709551616})"),
              "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25");
    EXPECT_EQ(error_of<probe::One<std::uint16_t>>(R"({"v":65536})"),
              "invalid value: integer `65536`, expected u16 at line 1 column 10");
    EXPECT_EQ(error_of<probe::One<std::uint32_t>>(R"({"v":4294967296})"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 15");
    auto min64 = rec::parse<probe::One<std::int64_t>>(R"({"v":-9223372036854775808})");
    ASSERT_TRUE(min64);
    EXPECT_EQ(min64->v, INT64_MIN);
    EXPECT_EQ(error_of<probe::One<std::int64_t>>(R"({"v":9223372036854775808})"),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24");
    EXPECT_EQ(error_of<probe::One<std::int64_t>>(R"({"v":-9223372036854775809})"),
              "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 25");
}

TEST(ReaderRules, GenericNumbersKeepTheirKind) {
    auto v = rec::parse_value("[0,18446744073709551615,-1,-0,1.5,18446744073709551616,1e2]");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)[0].is_number_unsigned());
    EXPECT_EQ((*v)[1].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE((*v)[2].is_number_integer() && !(*v)[2].is_number_unsigned());
    EXPECT_TRUE((*v)[3].is_number_float());
    // Comparing with zero would not do, since -0.0 equals 0.0; the sign bit shows that the minus
    // survived.
    EXPECT_TRUE(std::signbit((*v)[3].get<double>()));
    EXPECT_TRUE((*v)[4].is_number_float());
    EXPECT_TRUE((*v)[5].is_number_float());
    EXPECT_TRUE((*v)[6].is_number_float());
}

TEST(ReaderRules, DuplicatesAndMissingFields) {
    // Column 11 is the colon after the second key: the repeat is refused before its value is read.
    EXPECT_EQ(error_of<probe::One<int64_t>>(R"({"v":1,"v":1})"), "duplicate field `v` at line 1 column 11");
    // A null counts as an occurrence, although it leaves `b` empty.
    EXPECT_EQ(error_of<probe::Mixed>(R"({"a":1,"b":null,"b":null})"), "duplicate field `b` at line 1 column 20");
    EXPECT_TRUE(rec::parse<probe::One<int64_t>>(R"({"x":1,"x":2,"v":1})").has_value());
    // Absence is known only at the closing brace, so that is the position given, here column 18.
    EXPECT_EQ(error_of<probe::Mixed>(R"({"b":"x","d":true})"), "missing field `a` at line 1 column 18");
    EXPECT_EQ(error_of<probe::One<int64_t>>("{}"), "missing field `v` at line 1 column 2");
    // A parsed value keeps the last of repeated keys.
    auto v = rec::parse_value(R"({"k":1,"k":2})");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["k"].get<int>(), 2);
}

TEST(ReaderRules, ObjectAndArrayForms) {
    auto full = rec::parse<probe::Mixed>(R"({"d":true,"c":"x","b":"y","a":7,"zz":{"q":[1,{}]}})");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->a, 7);
    EXPECT_EQ(full->b, "y");
    EXPECT_EQ(full->c, "x");
    EXPECT_TRUE(full->d);

    auto arr = rec::parse<probe::Mixed>(R"([7,"y","x",true])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->b, "y");
    EXPECT_TRUE(arr->d);

    auto absent = rec::parse<probe::Mixed>(R"({"a":7})");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->b);
    EXPECT_EQ(absent->c, "");
    EXPECT_FALSE(absent->d);

    // In the array form the optional `b` needs its slot, with null for nothing; only the defaulted
    // fields after it may be left off. That is why `[7]` below is refused, while the object
    // `{"a":7}` reads.
    auto null_elem = rec::parse<probe::Mixed>(R"([7,null])");  // defaulted ones left off the end
    ASSERT_TRUE(null_elem);
    EXPECT_FALSE(null_elem->b);

    EXPECT_EQ(error_of<probe::Mixed>("[7]"), "invalid length 1, expected struct Mixed with 4 elements at line 1 column 3");
    EXPECT_EQ(error_of<probe::Mixed>("[]"), "invalid length 0, expected struct Mixed with 4 elements at line 1 column 2");
    // The comma after a full record is judged by what follows it: another value is trailing text,
    // a closing bracket makes it a trailing comma.
    EXPECT_EQ(error_of<probe::Mixed>(R"([7,null,"",false,1])"), "trailing characters at line 1 column 18");
    EXPECT_EQ(error_of<probe::Mixed>(R"([7,null,"",false,])"), "trailing comma at line 1 column 18");
    EXPECT_EQ(error_of<probe::Mixed>(R"([7,null,])"), "trailing comma at line 1 column 9");
    // A default stands in for an absent key only; an explicit null is still a wrong type.
    EXPECT_EQ(error_of<probe::Mixed>(R"({"a":1,"c":null})"), "invalid type: null, expected a string at line 1 column 15");
    EXPECT_EQ(error_of<probe::Mixed>("\"x\""), "invalid type: string \"x\", expected struct Mixed at line 1 column 3");
    EXPECT_EQ(error_of<probe::One<int64_t>>("5"), "invalid type: integer `5`, expected struct One at line 1 column 1");
    EXPECT_EQ(error_of<probe::One<int64_t>>("[]"), "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

TEST(ReaderRules, BooleansAndSequences) {
    EXPECT_EQ(error_of<probe::One<bool>>(R"({"v":tru})"), "expected ident at line 1 column 9");
    EXPECT_EQ(error_of<probe::One<bool>>(R"({"v":1})"), "invalid type: integer `1`, expected a boolean at line 1 column 6");
    auto bytes = rec::parse<probe::One<rec::Bytes>>(R"({"v":[0,255]})");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->v, (rec::Bytes{0, 255}));
    EXPECT_EQ(error_of<probe::One<rec::Bytes>>(R"({"v":[256]})"), "invalid value: integer `256`, expected u8 at line 1 column 9");
    // Byte fields take an array of numbers; text is not decoded as base64.
    EXPECT_EQ(error_of<probe::One<rec::Bytes>>(R"({"v":"AAE"})"), "invalid type: string \"AAE\", expected a sequence at line 1 column 10");
    EXPECT_EQ(error_of<probe::One<rec::Bytes>>(R"({"v":null})"), "invalid type: null, expected a sequence at line 1 column 9");
}

TEST(ReaderRules, UnitEnumerationForms) {
    using K = probe::One<probe::Kind>;
    // A variant can be its bare name or an object with the name as the only key and null as the
    // value.
    for (const char* text : {R"({"v":"group"})", R"({"v":{"group":null}})", R"({"v": { "group" : null } })"}) {
        auto r = rec::parse<K>(text);
        ASSERT_TRUE(r) << text << r.error().message();
        EXPECT_EQ(r->v, probe::Kind::group);
    }
    EXPECT_EQ(error_of<K>(R"({"v":"Group"})"), "unknown variant `Group`, expected `direct` or `group` at line 1 column 12");
    EXPECT_EQ(error_of<K>(R"({"v":""})"), "unknown variant ``, expected `direct` or `group` at line 1 column 7");
    EXPECT_EQ(error_of<K>(R"({"v":{"group":1}})"), "invalid type: integer `1`, expected unit variant at line 1 column 15");
    // Column 19 is the comma after the null: the object must close there, so a second variant is
    // not even read.
    EXPECT_EQ(error_of<K>(R"({"v":{"group":null,"direct":null}})"), "expected value at line 1 column 19");
    // Null and numbers cannot begin a variant, so they get the general "expected value" rather
    // than a type error.
    EXPECT_EQ(error_of<K>(R"({"v":null})"), "expected value at line 1 column 6");
    EXPECT_EQ(error_of<K>(R"({"v":1})"), "expected value at line 1 column 6");
    EXPECT_EQ(error_of<K>(R"({"v":)"), "EOF while parsing a value at line 1 column 5");
}

TEST(ReaderRules, UuidSpellings) {
    const std::string canonical = "5b1f0c3a-9d7e-4f2a-8c6b-1d0e3f4a5b6c";
    for (const char* text : {"5B1F0C3A9D7E4f2a8C6B1d0e3f4a5b6c", "5b1f0c3a-9d7e-4f2a-8c6b-1d0e3f4a5b6c",
                             "{5b1f0c3a-9d7e-4f2a-8c6b-1d0e3f4a5b6c}", "urn:uuid:5b1f0c3a-9d7e-4f2a-8c6b-1d0e3f4a5b6c",
                             "5B1F0C3A-9D7E-4F2A-8C6B-1D0E3F4A5B6C"}) {
        auto r = rec::parse<probe::One<Uuid>>(std::string("{\"v\":\"") + text + "\"}");
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        EXPECT_EQ(r->v.to_string(), canonical) << text;
    }
    // Each spelling breaks one thing: a hyphen missing, a non-hex digit, a hyphen moved, an
    // upper-case prefix, parentheses for braces, no text, and a hyphen too many. The reason
    // differs with the fault, so only the common start of the message is compared.
    for (const char* text : {"5b1f0c3a9d7e-4f2a-8c6b-1d0e3f4a5b6c", "5b1f0c3a-9d7e-4f2a-8c6b-1d0e3f4a5b6g",
                             "5b1f0c3a-9d7e4-f2a-8c6b-1d0e3f4a5b6c", "URN:UUID:5b1f0c3a-9d7e-4f2a-8c6b-1d0e3f4a5b6c",
                             "(5b1f0c3a-9d7e-4f2a-8c6b-1d0e3f4a5b6c)", "", "5b1f0c3a-9d7e-4f2a-8c6b-1d0e3f4a5b6c-"}) {
        auto r = rec::parse<probe::One<Uuid>>(std::string("{\"v\":\"") + text + "\"}");
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message().rfind("UUID parsing failed: ", 0), 0u) << r.error().message();
    }
    EXPECT_EQ(error_of<probe::One<Uuid>>(R"({"v":5})"), "invalid type: integer `5`, expected a formatted UUID string at line 1 column 6");
}

TEST(ReaderRules, RelaxedDateTimeSpellings) {
    const std::int64_t noon = 1738324800000;  // 2025-01-31T12:00:00Z
    // All of these name the same moment: 14:00 at +02:00 and 09:00 at -03:00 are both 12:00 UTC.
    // The bytes E2 88 92 are the minus sign U+2212, and the literal is split after them because a
    // hex escape would otherwise take in the digits `03`.
    for (const char* text : {"2025-01-31T12:00:00Z", "2025-01-31t12:00:00z", "2025-01-31 14:00:00+02:00",
                             "2025-01-31T14:00:00+0200", "2025-01-31T12:00:00 UTC", "2025-01-31T12:00:00utc",
                             "2025-01-31T09:00:00-03:00", "2025-01-31T09:00:00\xE2\x88\x92" "03:00",
                             "2025-01-31T14:00:00 +02 : 00", "2025 -01 -31T12 :00 :00Z"}) {
        auto r = rec::parse<probe::One<UtcDateTime>>(std::string("{\"v\":\"") + text + "\"}");
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        EXPECT_EQ(r->v.unix_ms(), noon) << text;
    }
    // Twelve fraction digits are accepted, but only the first nine are kept, as nanoseconds.
    auto frac = rec::parse_rfc3339_relaxed("2025-01-31T12:00:00.123456789123Z");
    ASSERT_TRUE(frac);
    EXPECT_EQ(frac->nanos, 123456789u);
    // Fails on, in order, a missing offset, text after the zone, a leap day in a common year,
    // month 13, hour 24, minute 60, an offset of 24 hours, and bare digits.
    for (const char* text : {"2025-01-31T12:00:00", "2025-01-31T12:00:00Z x", "2025-02-29T12:00:00Z", "2025-13-01T00:00:00Z",
                             "2025-01-31T24:00:00Z", "2025-01-31T12:60:00Z", "2025-01-31T12:00:00+24:00", "1738324800"}) {
        auto r = rec::parse<probe::One<UtcDateTime>>(std::string("{\"v\":\"") + text + "\"}");
        EXPECT_FALSE(r) << text;
    }
    EXPECT_EQ(error_of<probe::One<UtcDateTime>>(R"({"v":"2025-01-31T12:00:00"})"), "premature end of input at line 1 column 26");
    EXPECT_FALSE(rec::parse<probe::One<UtcDateTime>>(R"({"v":1738324800})"));
}

TEST(ReaderRules, StrictDateTimeSpellings) {
    struct Case {
        const char* text;
        std::int64_t ms;
    };
    // Milliseconds round down, not to nearest: .9999 gives 999 ms, and half a millisecond before
    // the epoch gives -1 rather than 0. Second 60 is accepted and simply adds on, so 60.5 gives
    // 60500.
    const Case ok[] = {
        {"1970-01-01T00:00:01Z", 1000},          {"1970-01-01T03:00:01+03:00", 1000},
        {"1970-01-01T00:00:01.9999Z", 1999},     {"1969-12-31T23:59:59Z", -1000},
        {"1970-01-01 00:00:01z", 1000},          {"1970-01-01T00:00:59.5Z", 59500},
        {"1970-01-01T00:00:60.5Z", 60500},       {"1969-12-31T23:59:59.9995Z", -1},
        {"2024-02-29T00:00:00Z", 1709164800000},
    };
    for (const auto& c : ok) {
        auto r = rec::parse_rfc3339_strict(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message();
        EXPECT_EQ(r->unix_ms(), c.ms) << c.text;
    }
    // The strict parser still allows a space for the `T` and a lower-case `z`, but an offset needs
    // its colon and no space may surround the text.
    for (const char* text : {"1970-01-01T00:00:01", "1970-01-01T00:00:01+0300", "1970-01-01T00:00:01Z ", " 1970-01-01T00:00:01Z",
                             "1970-01-01T00:00:01 UTC", "1970-1-01T00:00:01Z", "1970-01-01T00:00:01.Z", "2023-02-29T00:00:00Z",
                             "1970-01-01T00:00:01+24:00", "1000"}) {
        EXPECT_FALSE(rec::parse_rfc3339_strict(text)) << text;
    }
    EXPECT_EQ(rec::format_rfc3339(UtcDateTime{0, 0}), "1970-01-01T00:00:00Z");
    // -1 ms comes out as the second before the epoch plus 999 ms, so the fraction counts forward
    // from the earlier second. The fractions here print with three, six or nine digits, the fewest
    // of these that lose nothing.
    EXPECT_EQ(rec::format_rfc3339(UtcDateTime::from_unix_ms(-1)), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(rec::format_rfc3339(UtcDateTime{1738324800, 123456000}), "2025-01-31T12:00:00.123456Z");
    // The store's rows name UTC by its offset.
    EXPECT_EQ(rec::format_rfc3339(UtcDateTime{1738324800, 0}, rec::UtcSuffix::plus_zero), "2025-01-31T12:00:00+00:00");
    EXPECT_EQ(rec::format_rfc3339(UtcDateTime::from_unix_ms(-1), rec::UtcSuffix::plus_zero),
              "1969-12-31T23:59:59.999+00:00");
    EXPECT_EQ(rec::format_rfc3339(UtcDateTime{1738324800, 5}, rec::UtcSuffix::plus_zero),
              "2025-01-31T12:00:00.000000005+00:00");
    const auto ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Taken on either side of `now()`, so its value must lie between the two readings.
    const std::int64_t before = ms();
    const UtcDateTime now = UtcDateTime::now();
    EXPECT_LE(before, now.unix_ms());
    EXPECT_LE(now.unix_ms(), ms());
    EXPECT_LT(now.nanos, 1000000000u);
}

TEST(ReaderRules, PositionsCountLinesAndColumns) {
    EXPECT_EQ(error_of<probe::One<int64_t>>("{\n  \"v\": 1,\n  \"v\": 2\n}"), "duplicate field `v` at line 3 column 6");
}

TEST(ReaderRules, FixedByteArrays) {
    using Bytes4 = probe::One<std::array<std::uint8_t, 4>>;
    auto ok = rec::parse<Bytes4>(R"({"v":[0,1,2,255]})");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->v, (std::array<std::uint8_t, 4>{0, 1, 2, 255}));
    struct Case {
        const char* text;
        const char* error;
    };
    // A string of four characters is no substitute for four numbers, and a full array does not
    // excuse a trailing comma.
    const Case cases[] = {
        {R"({"v":[1,2,3]})", "invalid length 3, expected an array of 4 bytes at line 1 column 12"},
        // The surplus is counted whole, whatever its elements are.
        {R"({"v":[1,2,3,4,5,[6,"x"]]})", "invalid length 6, expected an array of 4 bytes at line 1 column 24"},
        {R"({"v":[]})", "invalid length 0, expected an array of 4 bytes at line 1 column 7"},
        {R"({"v":[1,2,3,256]})", "invalid value: integer `256`, expected u8 at line 1 column 15"},
        {R"({"v":[1,2,-3,4]})", "invalid value: integer `-3`, expected u8 at line 1 column 12"},
        {R"({"v":"abcd"})", "invalid type: string \"abcd\", expected an array of 4 bytes at line 1 column 11"},
        {R"({"v":[1,2,3,4,]})", "trailing comma at line 1 column 15"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Bytes4>(c.text), c.error);
}

TEST(ReadRules, UnknownFieldsAreRefusedAtEveryLevel) {
    const rec::ReadRules strict{.refuse_unknown_fields = true};
    EXPECT_EQ(rec::parse<probe::One<int64_t>>(R"({"v":1,"x":2})")->v, 1);  // the default skips them
    EXPECT_EQ(error_of<probe::One<int64_t>>(R"({"v":1,"x":2})", strict), "unknown field `x`, expected `v` at line 1 column 11");
    // The position is the colon after the unknown key, and the message lists the record's fields
    // in declared order.
    EXPECT_EQ(error_of<probe::Mixed>(R"({"a":1,"e":0})", strict),
              "unknown field `e`, expected one of `a`, `b`, `c`, `d` at line 1 column 11");
    // The rule reaches into nested records: `z` sits in the inner tree.
    EXPECT_EQ(error_of<probe::Tree>(R"({"k":[{"k":[],"z":1}]})", strict), "unknown field `z`, expected `k` at line 1 column 18");
    // Known fields in either form still read.
    EXPECT_EQ(rec::parse<probe::One<int64_t>>("[7]", strict)->v, 7);
    EXPECT_EQ(rec::parse<probe::Mixed>(R"({"d":true,"a":2})", strict)->a, 2);
}

// Every object opens a brace and a bracket, so `tree(2)` is `{"k":[{"k":[]}]}` with four levels.
std::string tree(int objects) {
    std::string text;
    for (int i = 0; i < objects; ++i) text += "{\"k\":[";
    for (int i = 0; i < objects; ++i) text += "]}";
    return text;
}

TEST(ReadRules, NestingLimitOnlyTightens) {
    EXPECT_TRUE(rec::parse<probe::Tree>(tree(2), {.max_nesting = 4}));
    // The fourth bracket, at column 12, is refused, and the position is that of the byte before
    // it. The same counting gives column 0 for the first brace below, where a negative limit
    // allows no level at all.
    EXPECT_EQ(error_of<probe::Tree>(tree(2), {.max_nesting = 3}), "recursion limit exceeded at line 1 column 11");
    EXPECT_EQ(error_of<probe::Tree>("{}", {.max_nesting = -5}), "recursion limit exceeded at line 1 column 0");
    // A limit above 127 has no effect: 126 levels read and 128 are refused as before.
    EXPECT_TRUE(rec::parse<probe::Tree>(tree(63), {.max_nesting = 1000}));  // 126 levels
    EXPECT_EQ(error_of<probe::Tree>(tree(64), {.max_nesting = 1000}).rfind("recursion limit exceeded", 0), 0u);
}

TEST(ReadRules, TextFaultsComeBeforeShapeFaults) {
    const rec::ReadRules first{.text_faults_first = true};
    using Int = probe::One<int64_t>;
    struct Case {
        std::string text;
        const char* by_default;
        const char* text_first;
    };
    // By default errors surface in reading order, so the string in `v` is reported before the
    // surplus brace is reached. With `text_faults_first` the whole text is checked before any
    // type, and invalid UTF-8 gets its own message.
    const Case cases[] = {
        {R"({"v":"x"}})", "invalid type: string \"x\", expected i64 at line 1 column 8",
         "trailing characters at line 1 column 10"},
        {R"({"v":"x","w":[1,2,]})", "invalid type: string \"x\", expected i64 at line 1 column 8",
         "trailing comma at line 1 column 19"},
        {"{\"v\":1}\xFF", "trailing characters at line 1 column 8", "invalid UTF-8 at line 1 column 8"},
        {"{\"v\":\"\xFF\"}", "invalid unicode code point at line 1 column 7", "invalid UTF-8 at line 1 column 7"},
        // A sound text keeps the error of its content.
        {R"({"v":"x"})", "invalid type: string \"x\", expected i64 at line 1 column 8",
         "invalid type: string \"x\", expected i64 at line 1 column 8"},
        {R"({"w":1})", "missing field `v` at line 1 column 7", "missing field `v` at line 1 column 7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of<Int>(c.text), c.by_default) << c.text;
        EXPECT_EQ(error_of<Int>(c.text, first), c.text_first) << c.text;
    }
    // Skipped values count against the limit too, so a read that succeeds has a sound text.
    const std::string deep_skip = R"({"x":[[[[]]]],"v":1})";
    // One brace and four brackets are five levels, yet the default read passes with a limit of 3,
    // as the skipped brackets are not counted.
    EXPECT_EQ(rec::parse<Int>(deep_skip, {.max_nesting = 3})->v, 1);
    EXPECT_EQ(error_of<Int>(deep_skip, {.max_nesting = 3, .text_faults_first = true}),
              "recursion limit exceeded at line 1 column 7");
    EXPECT_EQ(error_of<Int>(R"({"v":[[[[1]]]]})", {.max_nesting = 3, .text_faults_first = true}),
              "recursion limit exceeded at line 1 column 7");
}

TEST(Writer, EscapesOnlyWhatItMust) {
    probe::One<std::string> v{std::string("\" \\ \t \n \x1f / \xD1\x91 \x7f \x01")};
    auto out = rec::write(v);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "{\"v\":\"\\\" \\\\ \\t \\n \\u001f / \xD1\x91 \x7f \\u0001\"}");
    auto back = rec::parse<probe::One<std::string>>(*out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->v, v.v);
    // A sequence cut short or a stray byte fails the whole write instead of being replaced or
    // passed through.
    EXPECT_FALSE(rec::write(probe::One<std::string>{"\xC3"}));
    EXPECT_FALSE(rec::write_value(rec::Value("\xFF")));
}

TEST(Writer, GenericValuesSortKeysAndKeepFloats) {
    rec::Value body = rec::Value::object();
    body["limit"] = 250;
    body["cursor"] = "c";
    body["f"] = 100.0;
    body["g"] = -0.5;
    body["n"] = -3;
    body["nan"] = std::nan("");
    body["list"] = rec::Value::array({1, "x", nullptr, true});
    auto out = rec::write_value(body);
    ASSERT_TRUE(out);
    // 100.0 keeps its `.0`, without which it would read back as an integer. NaN has no JSON form
    // and becomes null, so writing the parsed text again gives the same bytes, though the NaN
    // itself is gone.
    EXPECT_EQ(*out, R"({"cursor":"c","f":100.0,"g":-0.5,"limit":250,"list":[1,"x",null,true],"n":-3,"nan":null})");
    auto back = rec::parse_value(*out);
    ASSERT_TRUE(back);
    EXPECT_TRUE((*back)["f"].is_number_float());
    auto again = rec::write_value(*back);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *out);
    // Keys sort by their bytes: upper case before lower case, non-ASCII last.
    auto sorted = rec::write_value(rec::Value{{"b", 1}, {"B", 2}, {"\xD1\x91", 3}, {"a", 4}});
    ASSERT_TRUE(sorted);
    EXPECT_EQ(*sorted, "{\"B\":2,\"a\":4,\"b\":1,\"\xD1\x91\":3}");
}

}  // namespace
