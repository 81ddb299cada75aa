#pragma once
// 16-byte identifiers. Read from the four accepted text spellings, always written as the
// lower-case hyphenated 36-character form.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <quoralin/common/result.hpp>

namespace quoralin::records {

class Uuid {
public:
    constexpr Uuid() = default;
    explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Accepts 32 hex digits; 8-4-4-4-12 with hyphens; that form in braces; that form after
    // the lower-case prefix "urn:uuid:". Hex digits in either case; any version and variant.
    static Result<Uuid> parse(std::string_view text);
    // Only the 36-character hyphenated form (hex digits of either case): what signed records and
    // their stored rows carry.
    static std::optional<Uuid> parse_hyphenated(std::string_view text);

    // Version 4 from the system's random source.
    static Uuid random_v4();

    // "5b1f0c3a-9d7e-4f2a-8c6b-1d0e3f4a5b6c"
    std::string to_string() const;
    // Writes the 36 characters to out (no terminator).
    void write_to(char* out) const;

    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool is_nil() const;

    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

struct UuidHash {
    std::size_t operator()(const Uuid& id) const noexcept;
};

}  // namespace quoralin::records
