#pragma once
// A UUID held as its 16 bytes; written as lower-case hyphenated text, read from the four usual spellings.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "quoralin/result.hpp"

namespace quoralin::client_core::store {

class Uuid {
public:
    constexpr Uuid() = default;
    explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // 32 hex digits, the 8-4-4-4-12 form, that form in braces, or after "urn:uuid:"; hex in either case.
    static Result<Uuid> parse(std::string_view text);
    // A random version-4 UUID from the system's random source.
    static Uuid random_v4();

    std::string text() const;  // 36 characters, lower case
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool is_nil() const { return *this == Uuid{}; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

struct UuidHash {
    std::size_t operator()(const Uuid& id) const noexcept;
};

}  // namespace quoralin::client_core::store
