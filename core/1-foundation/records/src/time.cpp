/*
 * Converts between RFC 3339 text and UTC instants, with the calendar arithmetic written out by
 * hand. Both parsers move a Cursor over the text and fill a Fields, then to_instant checks the
 * ranges and subtracts the offset to give seconds since 1970 plus nanoseconds. Parsing steps
 * return a pointer to a constant message on failure and nullptr on success, and TRY_STEP turns a
 * non-null one into the parser's result. Formatting goes the other way through civil_from_days,
 * the inverse of days_from_civil. Whole seconds are rounded down, so nanos counts forward even
 * before 1970.
 */
#include <quoralin/records/time.hpp>

#include <chrono>
#include <cstdio>

namespace quoralin::records {
namespace {

constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12 because m - 1 indexes the table; to_instant checks the month before it calls
// this.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Read position in text that the caller keeps alive. peek needs done() to be false, and i_ stays
// within the text because callers check the characters before they bump past them.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool done() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    void bump(std::size_t n = 1) { i_ += n; }
    std::string_view rest() const { return s_.substr(i_); }
    void skip_blanks() {
        while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
    }
    // Exactly n digits.
    const char* digits(std::size_t n, int& out) {
        // The widest field read here has four digits, so out cannot overflow an int. On failure
        // the cursor stays on the offending character.
        out = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (done()) return kTooShort;
            if (!is_digit(peek())) return kInvalid;
            out = out * 10 + (peek() - '0');
            bump();
        }
        return nullptr;
    }
    const char* literal(char c) {
        if (done()) return kTooShort;
        if (peek() != c) return kInvalid;
        bump();
        return nullptr;
    }
    // '+', '-' or U+2212 (E2 88 92); sets negative.
    bool sign(bool& negative) {
        if (done()) return false;
        if (peek() == '+' || peek() == '-') {
            negative = peek() == '-';
            bump();
            return true;
        }
        // substr shortens itself near the end of the text, so a sequence cut off after one or two
        // bytes just fails to match.
        if (rest().substr(0, 3) == "\xE2\x88\x92") {
            negative = true;
            bump(3);
            return true;
        }
        return false;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// The return leaves the function that uses the macro, so it fits only where a failed Result can be
// returned.
#define TRY_STEP(expr)                         \
    do {                                       \
        if (const char* e_ = (expr)) return fail(e_); \
    } while (0)

struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
    int offset_minutes = 0;
};

Result<UtcDateTime> to_instant(const Fields& f) {
    // Has to come before the day check, which uses the month as a table index.
    if (f.month < 1 || f.month > 12) return fail(kOutOfRange);
    if (f.day < 1 || static_cast<unsigned>(f.day) > days_in_month(f.year, static_cast<unsigned>(f.month)))
        return fail(kOutOfRange);
    // Second 60 is accepted for leap seconds and rolls over: 23:59:60 gives the same instant as
    // 00:00:00 of the next day. No test for negatives is needed, as the fields are built from
    // unsigned digits.
    if (f.hour > 23 || f.minute > 59 || f.second > 60) return fail(kOutOfRange);
    std::int64_t days = days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
    std::int64_t secs = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
    // Local time runs ahead of UTC for a positive offset, so 12:00+02:00 becomes 10:00 UTC.
    secs -= static_cast<std::int64_t>(f.offset_minutes) * 60;
    return UtcDateTime{secs, f.nanos};
}

// Fraction digits after '.': the first nine count, the rest are read and dropped.
const char* fraction(Cursor& c, std::uint32_t& nanos) {
    if (c.done()) return kTooShort;
    if (!is_digit(c.peek())) return kInvalid;
    // Weight of the first digit in nanoseconds, so ".5" gives 500000000. After nine digits the
    // division leaves 0, and later digits then add nothing.
    std::uint32_t scale = 100000000;
    nanos = 0;
    while (!c.done() && is_digit(c.peek())) {
        nanos += static_cast<std::uint32_t>(c.peek() - '0') * scale;
        scale /= 10;
        c.bump();
    }
    return nullptr;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, which puts the leap day at the end of the year; January and
    // February belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too, where plain division would round toward zero, so yoe
    // stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to
    // 1970-01-01. For 1970-01-01, era is 4, yoe 369 and doy 306, so doe is 135080 and 584388 +
    // 135080 - 719468 gives 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365; without the corrections the last days of a
    // leap cycle would land in the following year. Day 0 gives doe 135080 and (135080 - 92 + 3 -
    // 0) / 365 = 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 is January, and the year then needs one added back.
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

UtcDateTime UtcDateTime::from_unix_ms(std::int64_t ms) {
    std::int64_t secs = ms / 1000;
    std::int64_t rem = ms % 1000;
    // Division rounds toward zero, so -1 ms first gives 0 seconds and -1; the correction makes it
    // second -1 plus 999 ms.
    if (rem < 0) {
        rem += 1000;
        secs -= 1;
    }
    return UtcDateTime{secs, static_cast<std::uint32_t>(rem) * 1000000u};
}

UtcDateTime UtcDateTime::now() {
    namespace ch = std::chrono;
    const auto since = ch::time_point_cast<ch::nanoseconds>(ch::system_clock::now()).time_since_epoch();
    // floor rather than a cast, which would leave a negative remainder for a clock set before
    // 1970.
    const auto whole = ch::floor<ch::seconds>(since);
    return UtcDateTime{whole.count(), static_cast<std::uint32_t>((since - whole).count())};
}

Result<UtcDateTime> parse_rfc3339_strict(std::string_view text) {
    Cursor c(text);
    Fields f;
    TRY_STEP(c.digits(4, f.year));
    TRY_STEP(c.literal('-'));
    TRY_STEP(c.digits(2, f.month));
    TRY_STEP(c.literal('-'));
    TRY_STEP(c.digits(2, f.day));
    if (c.done()) return fail(kTooShort);
    if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ') return fail(kInvalid);
    c.bump();
    TRY_STEP(c.digits(2, f.hour));
    TRY_STEP(c.literal(':'));
    TRY_STEP(c.digits(2, f.minute));
    TRY_STEP(c.literal(':'));
    TRY_STEP(c.digits(2, f.second));
    if (!c.done() && c.peek() == '.') {
        c.bump();
        TRY_STEP(fraction(c, f.nanos));
    }
    if (c.done()) return fail(kTooShort);
    if (c.peek() == 'Z' || c.peek() == 'z') {
        c.bump();
    } else {
        bool negative = false;
        if (!c.sign(negative)) return fail(kInvalid);
        int oh = 0, om = 0;
        TRY_STEP(c.digits(2, oh));
        TRY_STEP(c.literal(':'));
        TRY_STEP(c.digits(2, om));
        if (oh > 23 || om > 59) return fail(kOutOfRange);
        f.offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
    }
    // Runs before to_instant, so extra text after an impossible date is reported as trailing
    // input.
    if (!c.done()) return fail(kTrailing);
    return to_instant(f);
}

Result<UtcDateTime> parse_rfc3339_relaxed(std::string_view text) {
    Cursor c(text);
    Fields f;
    // Blanks are allowed before a separator but not after it: "2025 -01" passes and "2025- 01" is
    // invalid.
    auto sep = [&c](char ch) {
        c.skip_blanks();
        return c.literal(ch);
    };
    TRY_STEP(c.digits(4, f.year));
    TRY_STEP(sep('-'));
    TRY_STEP(c.digits(2, f.month));
    TRY_STEP(sep('-'));
    TRY_STEP(c.digits(2, f.day));
    if (c.done()) return fail(kTooShort);
    if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ') return fail(kInvalid);
    c.bump();
    TRY_STEP(c.digits(2, f.hour));
    TRY_STEP(sep(':'));
    TRY_STEP(c.digits(2, f.minute));
    TRY_STEP(sep(':'));
    TRY_STEP(c.digits(2, f.second));
    if (!c.done() && c.peek() == '.') {
        c.bump();
        TRY_STEP(fraction(c, f.nanos));
    }
    c.skip_blanks();
    if (c.done()) return fail(kTooShort);
    char z = c.peek();
    if (z == 'Z' || z == 'z') {
        c.bump();
    } else if (z == 'U' || z == 'u') {
        // A text that ends inside the word counts as too short rather than invalid.
        std::string_view r = c.rest().substr(0, 3);
        if (r.size() < 3) return fail(kTooShort);
        auto up = [](char ch) { return static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch); };
        if (up(r[1]) != 'T' || up(r[2]) != 'C') return fail(kInvalid);
        c.bump(3);
    } else {
        bool negative = false;
        if (!c.sign(negative)) return fail(kInvalid);
        int oh = 0, om = 0;
        // Between the offset's hours and minutes any run of colons and spaces is accepted, even
        // none, so +0530 and +05 : 30 both mean 330 minutes.
        TRY_STEP(c.digits(2, oh));
        while (!c.done() && (c.peek() == ':' || c.peek() == ' ')) c.bump();
        TRY_STEP(c.digits(2, om));
        if (oh > 23 || om > 59) return fail(kOutOfRange);
        f.offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
    }
    if (!c.done()) return fail(kTrailing);
    return to_instant(f);
}

std::string format_rfc3339(const UtcDateTime& t, UtcSuffix suffix) {
    std::int64_t days = t.seconds / 86400;
    std::int64_t rem = t.seconds % 86400;
    // Same rounding down as in from_unix_ms: second -1 becomes day -1 with 86399 left, which
    // prints as 1969-12-31T23:59:59.
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                          static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    if (t.nanos != 0) {
        // Uses the shortest of three, six or nine digits that loses nothing: 5000000 gives .005
        // and 1500 gives .000001500.
        if (t.nanos % 1000000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03u", t.nanos / 1000000);
        else if (t.nanos % 1000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%06u", t.nanos / 1000);
        else
            n = std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += suffix == UtcSuffix::z ? "Z" : "+00:00";
    return out;
}

}  // namespace quoralin::records
