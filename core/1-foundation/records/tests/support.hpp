/*
 * Helpers that run a record through parse or write, turn a failure into a gtest failure and hand
 * back a plain value, so a test can compare results in one expression. The fixed UUID strings
 * serve both sides of a comparison: j() puts them into JSON text and uuid() turns them into
 * values.
 */
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <quoralin/records/json.hpp>

namespace records_test {

// The reader's message without its position.
inline std::string bare(const std::string& message) { return message.substr(0, message.find(" at line ")); }

template <typename T>
T read_ok(std::string_view text) {
    auto r = quoralin::records::parse<T>(text);
    EXPECT_TRUE(r.has_value()) << text << "\n  -> " << (r ? "" : r.error().message());
    // After a failed read the test goes on with a default record, so T must be default
    // constructible.
    return r ? *r : T{};
}

template <typename T>
std::string read_error(std::string_view text) {
    auto r = quoralin::records::parse<T>(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : bare(r.error().message());
}

template <typename T>
std::string write_ok(const T& record) {
    auto w = quoralin::records::write(record);
    EXPECT_TRUE(w.has_value());
    return w ? *w : std::string();
}

// Writing then reading gives the same record.
template <typename T>
void expect_round_trip(const T& record) {
    auto text = write_ok(record);
    auto back = quoralin::records::parse<T>(text);
    // ASSERT leaves only this function; the calling test goes on.
    ASSERT_TRUE(back.has_value()) << text << "\n  -> " << back.error().message();
    EXPECT_EQ(*back, record) << text;
}

inline constexpr const char* kA = "5b1f0c3a-9d7e-4f2a-8c6b-1d0e3f4a5b6c";
inline constexpr const char* kB = "00000000-0000-4000-8000-000000000002";
inline constexpr const char* kC = "00000000-0000-4000-8000-000000000003";

inline quoralin::records::Uuid uuid(const char* text) { return *quoralin::records::Uuid::parse(text); }

// Replaces every "$A", "$B", "$C" by the test UUIDs, to keep the JSON literals short.
inline std::string j(std::string text) {
    for (auto [key, value] : {std::pair{"$A", kA}, {"$B", kB}, {"$C", kC}}) {
        // Searching from the start again ends because no UUID contains a "$".
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
            text.replace(at, 2, value);
    }
    return text;
}

}  // namespace records_test
