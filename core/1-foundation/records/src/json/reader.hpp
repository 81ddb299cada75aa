#pragma once
// The strict pull parser under every record reader: one forward pass, strings handed out as
// views into the input when they hold no escape (else into one reused scratch buffer), numbers
// classified without allocation, and a remaining-depth counter for arrays and objects.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <quoralin/records/json.hpp>

namespace quoralin::records::json_detail {

// Length of the valid UTF-8 sequence at p (first byte >= 0x80), 0 when invalid.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    unsigned char c = p[0];
    std::size_t avail = static_cast<std::size_t>(end - p);
    if (c >= 0xC2 && c <= 0xDF) {
        return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

struct Number {
    enum Kind : std::uint8_t { unsigned_int, negative_int, floating };
    Kind kind = unsigned_int;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// Describes a number the way the reading errors quote it: integer `5`, floating point `1.5`.
std::string describe_number(const Number& n);

class Reader {
public:
    explicit Reader(std::string_view input, const ReadRules& rules = {})
        : begin_(input.data()),
          p_(input.data()),
          end_(input.data() + input.size()),
          depth_(std::clamp(rules.max_nesting, 0, kMaxNesting) + 1),
          refuse_unknown_(rules.refuse_unknown_fields),
          count_skipped_(rules.text_faults_first) {}

    // Next byte after whitespace, or -1 at the end of the input. Does not consume it.
    int peek_ws() {
        while (p_ != end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
                ++p_;
                continue;
            }
            return c;
        }
        return -1;
    }
    void bump() { ++p_; }

    // p_ at the opening quote. The view is valid until the next string is read.
    bool parse_string(std::string_view& out);
    // p_ at '-' or a digit.
    bool parse_number(Number& out);
    // p_ at 't', 'f' or 'n': the whole word must follow.
    bool parse_literal(std::string_view word);
    // Skips one well-formed value of any kind; counted against the depth only when the text's
    // own faults come first (so a read that succeeds has passed check_text too).
    bool skip_value();
    // The text alone, from its start: valid UTF-8, one well-formed value within the nesting
    // limit, only whitespace after.
    bool check_text();
    bool refuse_unknown() const { return refuse_unknown_; }

    bool enter() {
        if (depth_ == 1) return fail("recursion limit exceeded");
        --depth_;
        return true;
    }
    void leave() { ++depth_; }

    // Object walking, after '{' was consumed: gives the next key (colon consumed) or none.
    bool first_key(bool& has, std::string_view& key);
    bool next_key(bool& has, std::string_view& key);
    // Array walking, after '[' was consumed: tells whether another element follows
    // (and consumes the ']' when none does).
    bool first_element(bool& has);
    bool next_element(bool& has);
    // After the last expected element of a fixed-length array.
    bool end_fixed_array();

    // Whitespace only up to the end.
    bool finish() {
        if (peek_ws() >= 0) return syntax("trailing characters");
        return true;
    }

    // Failure reporting: each returns false so callers can `return r.fail(...)`.
    bool fail(std::string message);
    // A syntax error: the position names the offending character itself.
    bool syntax(std::string message);
    bool fail_eof_value() { return syntax("EOF while parsing a value"); }
    // "invalid type: <what is here>, expected <expected>"; reads the value to describe it.
    bool invalid_type(std::string_view expected);
    bool invalid_value(std::string_view unexpected, std::string_view expected);
    bool invalid_length(std::size_t length, std::string_view expected);
    bool custom(std::string message) { return fail(std::move(message)); }

    bool failed() const { return failed_; }
    // "<message> at line L column C".
    std::string error_text() const;

private:
    bool parse_string_slow(const char* start, std::string_view& out);
    bool parse_escape(std::string& into);
    bool key_and_colon(std::string_view& key);

    const char* begin_;
    const char* p_;
    const char* end_;
    int depth_;
    bool refuse_unknown_;
    bool count_skipped_;
    std::string scratch_;
    std::string message_;
    std::size_t error_pos_ = 0;
    bool failed_ = false;
    bool at_char_ = false;
};

// The error of a failed read of input: a fault of the text itself when the rules put those
// first and there is one, else the reader's own.
std::string read_failure(const Reader& r, std::string_view input, const ReadRules& rules);

// Quotes a string value as the errors do: string "abc".
std::string describe_string(std::string_view s);
std::string describe_float(double f);

}  // namespace quoralin::records::json_detail
