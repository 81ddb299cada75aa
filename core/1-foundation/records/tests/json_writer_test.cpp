#include <quoralin/records/json_writer.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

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
    const std::string_view bad[] = {"\xff", "ok\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const auto text : bad) {
        bool valid = true;
        written(text, &valid);
        EXPECT_FALSE(valid) << testing::PrintToString(std::string(text));
    }
}

TEST(JsonWriter, PlacesCommasAndColonsThroughNesting) {
    std::string out = "kept:";
    rec::JsonWriter w(out);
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
    EXPECT_EQ(out, R"(kept:{"a":-7,"b":[18446744073709551615,-9223372036854775808,255],"c":{},)"
                   R"("d":[[],{"x":true},false],"e":12.50,"f":{"made":"before"},"k\"ey":"v"})");
    EXPECT_TRUE(w.valid());

    std::string list;
    rec::JsonWriter l(list);
    l.begin_array();
    for (int i = 0; i < 3; ++i) l.raw(std::to_string(i));
    l.end_array();
    EXPECT_EQ(list, "[0,1,2]");
}

TEST(JsonWriter, FillsAStringInPlace) {
    std::string out;
    rec::JsonWriter w(out);
    w.begin_object().key("head").string("h").key("body").string_written(8, [](char* at) {
        std::memcpy(at, "QUJD", 4);
        return std::size_t{4};
    });
    w.key("empty").string_written(3, [](char*) { return std::size_t{0}; }).end_object();
    EXPECT_EQ(out, R"({"head":"h","body":"QUJD","empty":""})");
}

}  // namespace
