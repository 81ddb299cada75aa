#pragma once
// Byte strings, fixed-size values and a small writer/reader for the trust records.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quoralin/records/uuid.hpp"

namespace quoralin::device_trust {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Compares byte by byte, the order the roster needs.
using Uuid = records::Uuid;
using Key32 = std::array<std::uint8_t, 32>;
using Hash32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;
using Nonce16 = std::array<std::uint8_t, 16>;

template <std::size_t N>
bool is_all_zero(const std::array<std::uint8_t, N>& value) {
    std::uint8_t acc = 0;
    for (auto b : value) acc |= b;
    return acc == 0;
}

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Appends fixed-width integers and raw bytes; callers size it once from the record's known length.
class ByteWriter {
public:
    explicit ByteWriter(std::size_t capacity) { out_.reserve(capacity); }

    ByteWriter& u8(std::uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    ByteWriter& u16be(std::uint16_t v) { return be(v, 2); }
    ByteWriter& u32be(std::uint32_t v) { return be(v, 4); }
    ByteWriter& u64be(std::uint64_t v) { return be(v, 8); }
    ByteWriter& u16le(std::uint16_t v) { return le(v, 2); }
    ByteWriter& u32le(std::uint32_t v) { return le(v, 4); }
    ByteWriter& u64le(std::uint64_t v) { return le(v, 8); }
    ByteWriter& bytes(ByteView v) {
        out_.insert(out_.end(), v.begin(), v.end());
        return *this;
    }
    ByteWriter& bytes(const Uuid& id) { return bytes(ByteView(id.bytes())); }
    // A u16 length followed by the label's bytes.
    ByteWriter& label(std::string_view text);

    std::size_t size() const { return out_.size(); }
    Bytes take() { return std::move(out_); }

private:
    ByteWriter& be(std::uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    ByteWriter& le(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes out_;
};

// Reads fixed-width values in order. Reading past the end sets a sticky failure and yields zeros,
// so a decoder reads all fields and checks ok() once.
class ByteReader {
public:
    explicit ByteReader(ByteView data) : data_(data) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(be(1)); }
    std::uint16_t u16be() { return static_cast<std::uint16_t>(be(2)); }
    std::uint32_t u32be() { return static_cast<std::uint32_t>(be(4)); }
    std::uint64_t u64be() { return be(8); }
    std::uint16_t u16le() { return static_cast<std::uint16_t>(le(2)); }
    std::uint32_t u32le() { return static_cast<std::uint32_t>(le(4)); }
    std::uint64_t u64le() { return le(8); }

    template <std::size_t N>
    std::array<std::uint8_t, N> fixed() {
        std::array<std::uint8_t, N> out{};
        if (auto view = take(N)) std::copy(view->begin(), view->end(), out.begin());
        return out;
    }
    Uuid uuid() { return Uuid(fixed<16>()); }
    // The next n bytes, or nullopt (and failure) when fewer remain.
    std::optional<ByteView> take(std::size_t n);

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return failed_ ? 0 : data_.size() - pos_; }
    bool ok() const { return !failed_; }
    bool at_end() const { return !failed_ && pos_ == data_.size(); }

private:
    std::uint64_t be(std::size_t width);
    std::uint64_t le(std::size_t width);

    ByteView data_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace quoralin::device_trust
