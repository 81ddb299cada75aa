/*
 * Reads JSON text by moving one cursor forward as callers ask for keys, elements and scalars.
 * After an opening bracket has been consumed, a caller uses first_key or first_element once, then
 * next_key or next_element after each value until has comes back false. The bool result means
 * something else: false is a failure, and the first failure is kept with its position for
 * error_text. skip_value walks a whole value without storing it, and check_text uses that to
 * examine an entire document.
 */
#include "reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quoralin::records::json_detail {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Nonzero exactly when some byte of v is zero. A borrow can also mark a byte above the real zero,
// so the result tells whether there is one, not where.
inline std::uint64_t has_zero_byte(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// Any byte that ends the fast scan of a string: '"', '\\', a control byte or a non-ASCII byte.
inline bool needs_attention(std::uint64_t w) {
    // XOR with a word of repeated quotes turns a quote byte into zero, which reduces the search to
    // has_zero_byte; the backslash works the same way.
    std::uint64_t quote = has_zero_byte(w ^ (kOnes * '"'));
    std::uint64_t slash = has_zero_byte(w ^ (kOnes * '\\'));
    // Subtracting 0x20 from a byte below it sets its high bit; & ~w drops bytes whose high bit was
    // already set, which the last term of the return covers.
    std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
    return (quote | slash | control | (w & kHighs)) != 0;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Picks the shortest UTF-8 form: 0xE9 takes the second branch and becomes C3 A9. Surrogates must
// not reach this point; parse_escape combines or rejects them first.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string describe_float(double f) {
    // Whole values keep one decimal, so 3.0 is shown as "3.0" and cannot be mistaken for an
    // integer. The 1e16 bound keeps the fixed form well inside buf.
    if (std::isfinite(f) && f == std::floor(f) && std::fabs(f) < 1e16) {
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, 1);
        (void)ec;
        return std::string(buf, end);
    }
    char buf[64];
    auto fmt = std::fabs(f) >= 1e16 ? std::chars_format::scientific : std::chars_format::general;
    auto [end, ec] = fmt == std::chars_format::general ? std::to_chars(buf, buf + sizeof buf, f)
                                                       : std::to_chars(buf, buf + sizeof buf, f, fmt);
    (void)ec;
    std::string out(buf, end);
    // 1.5e+19 -> 1.5e19, 1e-07 -> 1e-7
    auto e = out.find('e');
    if (e != std::string::npos) {
        std::string mant = out.substr(0, e), exp = out.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        // Drops either sign here; the minus is put back when the text is joined, the plus is not.
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
        while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
        out = mant + "e" + (neg ? "-" : "") + exp;
    }
    return out;
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
    case Number::unsigned_int: return "integer `" + std::to_string(n.u) + "`";
    case Number::negative_int: return "integer `" + std::to_string(n.i) + "`";
    case Number::floating: return "floating point `" + describe_float(n.f) + "`";
    }
    return {};
}

// Escapes just quotes and backslashes. Other characters, control characters included, go into the
// message unchanged.
std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

bool Reader::fail(std::string message) {
    // A later failure must not overwrite the first, whose position is the one to report. Returning
    // false lets callers write return fail(...).
    if (!failed_) {
        failed_ = true;
        message_ = std::move(message);
        error_pos_ = static_cast<std::size_t>(p_ - begin_);
    }
    return false;
}

bool Reader::syntax(std::string message) {
    // Must run before fail, which sets failed_. The check stops a later syntax fault from changing
    // how an earlier position is displayed.
    if (!failed_) at_char_ = true;
    return fail(std::move(message));
}

std::string Reader::error_text() const {
    std::size_t size = static_cast<std::size_t>(end_ - begin_);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < error_pos_ && i < size; ++i) {
        if (begin_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    // A syntax fault points at the offending character, counted from 1; other faults give the
    // number of bytes consumed on the line. In "[1,]" the stray bracket is at offset 3, so column
    // 4. At the end of input nothing is added: "[1," also reports offset 3, as column 3. Columns
    // count bytes, not characters.
    std::size_t column = error_pos_ - line_start + (at_char_ && error_pos_ < size ? 1 : 0);
    return message_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The cursor must be on the opening quote. Without escapes, out is a view straight into the input;
// with them it is a view into scratch_, which the next escaped string overwrites.
bool Reader::parse_string(std::string_view& out) {
    ++p_;  // opening quote
    const char* start = p_;
    for (;;) {
        while (end_ - p_ >= 8) {
            std::uint64_t w;
            // memcpy permits a read from any alignment. Byte order does not matter, because
            // needs_attention only answers for the word as a whole.
            std::memcpy(&w, p_, 8);
            // The bytes are then checked one by one below, and the word scan is tried again after
            // each of them.
            if (needs_attention(w)) break;
            p_ += 8;
        }
        if (p_ == end_) return syntax("EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            out = std::string_view(start, static_cast<std::size_t>(p_ - start));
            ++p_;
            return true;
        }
        if (c == '\\') return parse_string_slow(start, out);
        if (c < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_));
            if (n == 0) return syntax("invalid unicode code point");
            p_ += n;
            continue;
        }
        ++p_;
    }
}

bool Reader::parse_string_slow(const char* start, std::string_view& out) {
    // Everything from start up to the first backslash has already been checked, so it can be
    // copied as it is.
    scratch_.assign(start, static_cast<std::size_t>(p_ - start));
    for (;;) {
        // Collects a stretch without escapes and appends it in one go rather than byte by byte.
        const char* run = p_;
        while (p_ != end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c >= 0x80) {
                std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                              reinterpret_cast<const unsigned char*>(end_));
                if (n == 0) return syntax("invalid unicode code point");
                p_ += n;
                continue;
            }
            ++p_;
        }
        scratch_.append(run, static_cast<std::size_t>(p_ - run));
        if (p_ == end_) return syntax("EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            out = scratch_;
            return true;
        }
        if (c < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string");
        ++p_;  // backslash
        if (!parse_escape(scratch_)) return false;
    }
}

// Starts just after the backslash and appends the decoded character to into.
bool Reader::parse_escape(std::string& into) {
    if (p_ == end_) return syntax("EOF while parsing a string");
    char e = *p_++;
    switch (e) {
    case '"': into += '"'; return true;
    case '\\': into += '\\'; return true;
    case '/': into += '/'; return true;
    case 'b': into += '\b'; return true;
    case 'f': into += '\f'; return true;
    case 'n': into += '\n'; return true;
    case 'r': into += '\r'; return true;
    case 't': into += '\t'; return true;
    case 'u': break;
    // Steps back so the error points at the unknown letter and not at the one after it.
    default: --p_; return syntax("invalid escape");
    }
    auto read_hex4 = [this](std::uint32_t& v) {
        v = 0;
        for (int k = 0; k < 4; ++k) {
            if (p_ == end_) return syntax("EOF while parsing a string");
            int d = hex_digit(*p_);
            if (d < 0) return syntax("invalid escape");
            v = v << 4 | static_cast<std::uint32_t>(d);
            ++p_;
        }
        return true;
    };
    std::uint32_t cp = 0;
    if (!read_hex4(cp)) return false;
    // A low surrogate has no meaning without a high one before it.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end_ - p_ < 2) return syntax(p_ == end_ ? "EOF while parsing a string" : "unexpected end of hex escape");
        if (p_[0] != '\\' || p_[1] != 'u') return syntax("unexpected end of hex escape");
        p_ += 2;
        std::uint32_t low = 0;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return syntax("lone leading surrogate in hex escape");
        // Joins the pair into one code point: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(into, cp);
    return true;
}

// The cursor must be on '-' or a digit, as the first byte is read without an end check. Integers
// that fit 64 bits stay exact; all other numbers become doubles.
bool Reader::parse_number(Number& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
        negative = true;
        ++p_;
        if (p_ == end_) return fail_eof_value();
    }
    std::uint64_t v = 0;
    bool overflow = false;
    if (*p_ == '0') {
        ++p_;
        // A leading zero may not be followed by another digit, so "01" is refused while "0", "0.5"
        // and "0e1" pass.
        if (p_ != end_ && is_digit(*p_)) return syntax("invalid number");
    } else if (is_digit(*p_)) {
        while (p_ != end_ && is_digit(*p_)) {
            std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
            // Tests before multiplying: 18446744073709551615 still fits, and one more sets
            // overflow. After that v has wrapped, but it goes unused because the number is handled
            // as a float.
            if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
            v = v * 10 + d;
            ++p_;
        }
    } else {
        return syntax("invalid number");
    }
    bool is_float = overflow;
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_) return fail_eof_value();
        if (!is_digit(*p_)) return syntax("invalid number");
        while (p_ != end_ && is_digit(*p_)) ++p_;
        is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_) return fail_eof_value();
        if (!is_digit(*p_)) return syntax("invalid number");
        while (p_ != end_ && is_digit(*p_)) ++p_;
        is_float = true;
    }
    // An integer zero would lose the sign.
    if (!is_float && negative && v == 0) is_float = true;  // -0 is a float
    // Below -2^63 no signed 64-bit integer can hold the value.
    if (!is_float && negative && v > (std::uint64_t{1} << 63)) is_float = true;
    if (!is_float) {
        if (negative) {
            out.kind = Number::negative_int;
            // 2^63 itself does not fit int64_t, so it cannot be cast and then negated like smaller
            // values; the minimum is assigned directly.
            out.i = v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(v);
        } else {
            out.kind = Number::unsigned_int;
            out.u = v;
        }
        return true;
    }
    out.kind = Number::floating;
    auto [ptr, ec] = std::from_chars(start, p_, out.f);
    // from_chars leaves out.f unset when the value is out of range. strtod then tells the cases
    // apart: 1e400 becomes infinity and is refused below, while 1e-400 underflows and is accepted.
    // It needs the copy because the input slice has no terminating null.
    if (ec == std::errc::result_out_of_range || ptr != p_) {
        std::string copy(start, p_);
        out.f = std::strtod(copy.c_str(), nullptr);
    }
    if (!std::isfinite(out.f)) return fail("number out of range");
    return true;
}

// Compares one byte at a time so that the error lands on the first mismatch. What follows the word
// is not examined: for "truex" the x is left to the caller.
bool Reader::parse_literal(std::string_view word) {
    for (char c : word) {
        if (p_ == end_) return fail_eof_value();
        if (*p_ != c) return syntax("expected ident");
        ++p_;
    }
    return true;
}

// On success the cursor is just past the colon. The key may be a view into scratch_, so use or
// copy it before reading a value that could contain an escaped string.
bool Reader::key_and_colon(std::string_view& key) {
    if (!parse_string(key)) return false;
    int c = peek_ws();
    if (c == ':') {
        ++p_;
        return true;
    }
    if (c < 0) return syntax("EOF while parsing an object");
    return syntax("expected `:`");
}

bool Reader::first_key(bool& has, std::string_view& key) {
    int c = peek_ws();
    if (c == '}') {
        ++p_;
        // has is false only once the closing brace has been consumed, so the caller must not
        // consume it again.
        has = false;
        return true;
    }
    if (c == '"') {
        has = true;
        return key_and_colon(key);
    }
    if (c < 0) return syntax("EOF while parsing an object");
    return syntax("key must be a string");
}

bool Reader::next_key(bool& has, std::string_view& key) {
    int c = peek_ws();
    if (c == ',') {
        ++p_;
        c = peek_ws();
        if (c == '"') {
            has = true;
            return key_and_colon(key);
        }
        if (c == '}') return syntax("trailing comma");
        if (c < 0) return syntax("EOF while parsing an object");
        return syntax("key must be a string");
    }
    if (c == '}') {
        ++p_;
        has = false;
        return true;
    }
    if (c < 0) return syntax("EOF while parsing an object");
    return syntax("expected `,` or `}`");
}

bool Reader::first_element(bool& has) {
    int c = peek_ws();
    if (c == ']') {
        ++p_;
        has = false;
        return true;
    }
    if (c < 0) return syntax("EOF while parsing a list");
    // The element itself is untouched; the caller must read it before calling next_element.
    has = true;
    return true;
}

bool Reader::next_element(bool& has) {
    int c = peek_ws();
    if (c == ',') {
        ++p_;
        c = peek_ws();
        if (c == ']') return syntax("trailing comma");
        // After a comma a value is due, so "[1," reports a missing value, while "[1" reports an
        // unfinished list.
        if (c < 0) return syntax("EOF while parsing a value");
        has = true;
        return true;
    }
    if (c == ']') {
        ++p_;
        has = false;
        return true;
    }
    if (c < 0) return syntax("EOF while parsing a list");
    return syntax("expected `,` or `]`");
}

// Called once all expected elements are read. Another element is an error, reported at that
// element rather than at the comma.
bool Reader::end_fixed_array() {
    int c = peek_ws();
    if (c == ']') {
        ++p_;
        return true;
    }
    if (c == ',') {
        ++p_;
        if (peek_ws() == ']') return syntax("trailing comma");
        return syntax("trailing characters");
    }
    if (c < 0) return syntax("EOF while parsing a list");
    return syntax("trailing characters");
}

// Uses an explicit stack instead of recursion, so deep nesting does not consume call stack. For
// [{"a":1}] it pushes ] and }, reads 1, then pops } and ] and returns with the stack empty.
bool Reader::skip_value() {
    // Closers of the open containers; grows with the nesting unless that is counted.
    std::string open;
    auto opened = [&](char closer) {
        if (count_skipped_ && !enter()) return false;
        open += closer;
        return true;
    };
    auto closed = [&] {
        if (count_skipped_) leave();
        open.pop_back();
    };
    for (;;) {
        int c = peek_ws();
        switch (c) {
        case -1: return fail_eof_value();
        case '"': {
            std::string_view s;
            if (!parse_string(s)) return false;
            break;
        }
        case 't': if (!parse_literal("true")) return false; break;
        case 'f': if (!parse_literal("false")) return false; break;
        case 'n': if (!parse_literal("null")) return false; break;
        case '[': {
            if (!opened(']')) return false;
            ++p_;
            int d = peek_ws();
            if (d == ']') {
                ++p_;
                closed();
                // An empty container is a finished value, so control goes on to the closing loop.
                // It has to be caught here, because ']' cannot start a value.
                break;
            }
            if (d < 0) return syntax("EOF while parsing a list");
            continue;
        }
        case '{': {
            if (!opened('}')) return false;
            ++p_;
            bool has = false;
            std::string_view key;
            if (!first_key(has, key)) return false;
            if (!has) {
                closed();
                break;
            }
            // first_key has consumed the key and colon, so the next pass starts at the member's
            // value.
            continue;
        }
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                Number n;
                // The number is discarded but still fully checked, so a skipped 1e400 fails too.
                if (!parse_number(n)) return false;
                break;
            }
            return syntax("expected value");
        }
        // A value ended: close containers until one wants another element.
        for (;;) {
            // No container is open, so the value just ended is the one the caller asked to skip.
            if (open.empty()) return true;
            bool has = false;
            if (open.back() == ']') {
                if (!next_element(has)) return false;
            } else {
                std::string_view key;
                if (!next_key(has, key)) return false;
            }
            if (has) break;
            closed();
        }
    }
}

bool Reader::check_text() {
    // The first pass checks UTF-8 over the whole input, so a bad byte is reported even when a
    // syntax fault comes earlier in the text.
    p_ = begin_;
    while (p_ != end_) {
        const auto* at = reinterpret_cast<const unsigned char*>(p_);
        if (*at < 0x80) {
            ++p_;
            continue;
        }
        std::size_t n = utf8_sequence(at, reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return syntax("invalid UTF-8");
        p_ += n;
    }
    p_ = begin_;
    // Turns on depth counting for skipped values, so the walk calls enter and leave for each
    // container.
    count_skipped_ = true;
    return skip_value() && finish();
}

std::string read_failure(const Reader& r, std::string_view input, const ReadRules& rules) {
    if (rules.text_faults_first) {
        Reader text(input, rules);
        // Scans the input again with a fresh reader, leaving r and its recorded failure intact. If
        // the text itself has no fault, the failure from r, such as a wrong type, is reported.
        if (!text.check_text()) return text.error_text();
    }
    return r.error_text();
}

// Describes the value at the cursor. Scalars are consumed first, so the position is just after
// them, and a malformed scalar reports its own fault instead. Arrays and objects are named without
// being read, which leaves the position at their opening bracket.
bool Reader::invalid_type(std::string_view expected) {
    int c = peek_ws();
    std::string what;
    switch (c) {
    case -1: return fail_eof_value();
    case '"': {
        std::string_view s;
        if (!parse_string(s)) return false;
        what = describe_string(s);
        break;
    }
    case 't':
        if (!parse_literal("true")) return false;
        what = "boolean `true`";
        break;
    case 'f':
        if (!parse_literal("false")) return false;
        what = "boolean `false`";
        break;
    case 'n':
        if (!parse_literal("null")) return false;
        what = "null";
        break;
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default:
        if (c == '-' || is_digit(static_cast<char>(c))) {
            Number n;
            if (!parse_number(n)) return false;
            what = describe_number(n);
            break;
        }
        return syntax("expected value");
    }
    return fail("invalid type: " + what + ", expected " + std::string(expected));
}

bool Reader::invalid_value(std::string_view unexpected, std::string_view expected) {
    // The position is wherever the cursor stands, so the caller decides whether the error falls
    // before or after the value.
    return fail("invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
}

bool Reader::invalid_length(std::size_t length, std::string_view expected) {
    return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

}  // namespace quoralin::records::json_detail
