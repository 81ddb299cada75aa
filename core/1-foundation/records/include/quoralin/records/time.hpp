#pragma once
// RFC 3339 date-times in the two strengths the service uses, and the UTC instant they read to.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <quoralin/common/result.hpp>

namespace quoralin::records {

// An instant in UTC: whole seconds since 1970-01-01T00:00:00Z and the nanoseconds past them.
struct UtcDateTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;  // 0..999999999

    // Milliseconds since the epoch, the sub-millisecond part dropped (towards the past).
    std::int64_t unix_ms() const { return seconds * 1000 + static_cast<std::int64_t>(nanos / 1000000); }
    static UtcDateTime from_unix_ms(std::int64_t ms);
    // The system clock's present instant, to its nanosecond.
    static UtcDateTime now();

    friend constexpr auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
};

// Tolerant reading for date-time fields: 'T', 't' or a blank between date and time; blanks
// before each '-' and ':' and before the offset; offset 'Z', 'z', "UTC" in any case, or a sign
// ('+', '-', U+2212) with hour and minute digits separated by any run of ':' and blanks.
Result<UtcDateTime> parse_rfc3339_relaxed(std::string_view text);

// The exact shape: YYYY-MM-DD, 'T'/'t'/blank, hh:mm:ss, optional fraction, then 'Z', 'z' or a
// sign with hh:mm. Nothing before or after.
Result<UtcDateTime> parse_rfc3339_strict(std::string_view text);

// How a written time names UTC: "Z" for the service, "+00:00" in the store's rows.
enum class UtcSuffix { z, plus_zero };

// "2025-01-31T12:00:00Z", with 3, 6 or 9 fraction digits when the instant has a fraction.
std::string format_rfc3339(const UtcDateTime& t, UtcSuffix suffix = UtcSuffix::z);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

}  // namespace quoralin::records
