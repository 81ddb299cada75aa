#pragma once
// Helpers shared by the trust tests.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quoralin/records/encoding.hpp"
#include "quoralin/device_trust/bytes.hpp"

namespace quoralin::device_trust::testing {

// A byte's text n times over, for fields at and past their bounds.
inline std::string rep(const char* byte, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += byte;
    return out;
}

inline Bytes hex(std::string_view text) {
    auto out = records::hex_decode(text);
    if (!out) ADD_FAILURE() << "bad hex in test: " << text;
    return out.value_or(Bytes{});
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    Bytes b = hex(text);
    if (b.size() != N) {
        ADD_FAILURE() << "wrong hex length in test: " << text;
        return out;
    }
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
    std::array<std::uint8_t, N> out{};
    out.fill(value);
    return out;
}

inline Uuid filled_id(std::uint8_t value) { return Uuid(filled<16>(value)); }

// The id with one byte changed.
inline Uuid flipped(const Uuid& id, std::size_t index, std::uint8_t mask = 1) {
    auto bytes = id.bytes();
    bytes[index] ^= mask;
    return Uuid(bytes);
}

inline Uuid uuid(std::string_view text) {
    auto id = records::Uuid::parse_hyphenated(text);
    if (!id) ADD_FAILURE() << "bad uuid in test: " << text;
    return id.value_or(Uuid{});
}

inline std::string hex_of(ByteView bytes) { return records::hex_encode(bytes); }

// A slice of an encoded record, as hex, for field-by-field checks.
inline std::string field(const Bytes& bytes, std::size_t offset, std::size_t width) {
    if (offset + width > bytes.size()) return "<out of range>";
    return records::hex_encode(ByteView(bytes).subspan(offset, width));
}

}  // namespace quoralin::device_trust::testing
