/*
 * Pins the exact bytes `JsonWriter` appends to a string the caller owns. Calls chain through
 * nested objects and arrays while the writer places commas, colons, quotes and escapes itself.
 * Text that is not UTF-8 does not stop the writing; it is noted in `valid()`, so a caller has to
 * ask once the text is done. The last test compares the output with that of nlohmann's dump,
 * including key order and the replacement of invalid bytes.
 */
#include <quoralin/records/json_writer.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace rec = quoralin::records;

namespace {

std::string written(std::string_view text, bool* valid = nullptr) {
    std::string out;
    rec::JsonWriter w(out);
    w.string(text);
    if (valid) *valid = w.valid();
    return out;
}

TEST(JsonWriter, EscapesTextsAsRecordsDo) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view text;
        std::string_view json;
    } cases[] = {
        {""sv, R"("")"sv},
        {"plain / text"sv, R"("plain / text")"sv},
        {"a\"b\\c"sv, R"("a\"b\\c")"sv},
        {"\b\t\n\f\r"sv, R"("\b\t\n\f\r")"sv},
        {"a\0b"sv, R"("a\u0000b")"sv},
        {"\x01\x1f\x7f"sv, "\"\\u0001\\u001f\x7f\""sv},
        {"Привет, 世界 🙂"sv, "\"Привет, 世界 🙂\""sv},
        {"\"\n\"x"sv, R"("\"\n\"x")"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        bool valid = false;
        EXPECT_EQ(written(c.text, &valid), c.json);
        EXPECT_TRUE(valid);
    }
}

TEST(JsonWriter, MarksTextsThatAreNotUtf8) {
    // In order: a byte that never occurs in UTF-8, a sequence cut short, an overlong slash, the
    // surrogate U+D800, and U+110000, one past the last code point.
    const std::string_view bad[] = {"\xff", "ok\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const auto text : bad) {
        // Starts as the opposite of what is expected, so the check rests on the writer's answer.
        bool valid = true;
        written(text, &valid);
        EXPECT_FALSE(valid) << testing::PrintToString(std::string(text));
    }
}

TEST(JsonWriter, PlacesCommasAndColonsThroughNesting) {
    // Existing content must survive, and it must not make the writer put a comma before the first
    // brace.
    std::string out = "kept:";
    rec::JsonWriter w(out);
    // clang-format off: laid out as the nesting it writes
    w.begin_object()
        .key("a").integer(-7)
        .key("b").begin_array()
            .integer(std::numeric_limits<std::uint64_t>::max())
            .integer(std::numeric_limits<std::int64_t>::min())
            .integer(std::uint8_t{255})
        .end_array()
        .key("c").begin_object().end_object()
        .key("d").begin_array()
            .begin_array().end_array()
            .begin_object().key("x").boolean(true).end_object()
            .boolean(false)
        .end_array()
        .key("e").raw("12.50")
        .key("f").raw(R"({"made":"before"})")
        .key("k\"ey").string("v")
        .end_object();
    // clang-format on
    EXPECT_EQ(out, R"(kept:{"a":-7,"b":[18446744073709551615,-9223372036854775808,255],"c":{},)"
                   R"("d":[[],{"x":true},false],"e":12.50,"f":{"made":"before"},"k\"ey":"v"})");
    EXPECT_TRUE(w.valid());

    std::string list;
    rec::JsonWriter l(list);
    l.begin_array();
    // `raw` counts as an array element, so the commas are still the writer's work.
    for (int i = 0; i < 3; ++i) l.raw(std::to_string(i));
    l.end_array();
    EXPECT_EQ(list, "[0,1,2]");
}

TEST(JsonWriter, FillsAStringInPlace) {
    std::string out;
    rec::JsonWriter w(out);
    // The number is the room asked for, and the callback returns how much of it was filled. Here 8
    // are asked for and 4 used, so the closing quote must follow directly after `QUJD`.
    w.begin_object().string("head", "h").key("body").string_written(8, [](char* at) {
        std::memcpy(at, "QUJD", 4);
        return std::size_t{4};
    });
    w.key("empty").string_written(3, [](char*) { return std::size_t{0}; }).end_object();
    EXPECT_EQ(out, R"({"head":"h","body":"QUJD","empty":""})");
}

// The bodies, previews and authenticated forms once written with nlohmann come out byte for
// byte as they did: keys in the order written (ordered_json) or in byte order (json, whose
// keys sort), and invalid UTF-8 replaced as its replacing dump does.
TEST(JsonWriter, WritesWhatTheGenericDumpWrote) {
    const std::string name = "Ноут \"Боба\"\n\x01\x7f 🙂";
    const std::int64_t negative = -42;
    const std::uint64_t large = std::numeric_limits<std::uint64_t>::max();
    const std::uint8_t small = 1;

    // Declared order, not byte order: "version" before "call_id".
    std::string ordered;
    rec::JsonWriter(ordered)
        .begin_object()
        .integer("version", small)
        .string("call_id", "0a")
        .string("name", name)
        .integer("added_at_ms", negative)
        .null("last_seen_at_ms")
        .integer("sequence", large)
        .boolean("current", true)
        .end_object();
    nlohmann::ordered_json old_ordered;
    old_ordered["version"] = small;
    old_ordered["call_id"] = "0a";
    old_ordered["name"] = name;
    old_ordered["added_at_ms"] = negative;
    old_ordered["last_seen_at_ms"] = nullptr;
    old_ordered["sequence"] = large;
    old_ordered["current"] = true;
    EXPECT_EQ(ordered, old_ordered.dump());

    // Byte order, as a body whose keys the generic value sorted.
    std::string sorted;
    // The writer keeps the order of the calls, so sorted output depends on the calls themselves
    // being in byte order; a new key has to be put in its place.
    rec::JsonWriter(sorted)
        .begin_object()
        .string("file_name", name)
        .string("mime", "image/png")
        .integer("size", large)
        .null("thumbnail_data")
        .null("thumbnail_mime")
        .end_object();
    nlohmann::json old_sorted = nlohmann::json::object();
    old_sorted["thumbnail_mime"] = nullptr;
    old_sorted["size"] = large;
    old_sorted["file_name"] = name;
    old_sorted["thumbnail_data"] = nullptr;
    old_sorted["mime"] = "image/png";
    EXPECT_EQ(sorted, old_sorted.dump());

    using namespace std::string_view_literals;
    for (const std::string_view text : {"plain"sv, "\xff"sv, "a\xe2\x82z"sv, "\xe0\x80\xc0"sv, "\xf0\x9f\x99"sv,
                                        "ok \xed\xa0\x80 \xf4\x90\x80\x80 end"sv, "Привет\x80"sv}) {
        // Dumped as ASCII with replacement, because a default dump throws on the invalid texts.
        SCOPED_TRACE(nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        std::string out;
        rec::JsonWriter w(out);
        w.begin_object().string("target", "t").string_replacing_invalid("text", text).end_object();
        // Invalid bytes were replaced, so unlike `string` this leaves the writer valid.
        EXPECT_TRUE(w.valid());
        nlohmann::json old = nlohmann::json::object();
        old["text"] = std::string(text);
        old["target"] = "t";
        EXPECT_EQ(out, old.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

}  // namespace
