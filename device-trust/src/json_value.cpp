/*
 * Reads JSON text into a tree of values by recursive descent. The whole input is checked for valid
 * UTF-8 first, so the string reader can copy plain bytes without decoding them. The parser's
 * methods share one cursor, pos_, and on success leave it just past what they read. The first
 * error ends the parse and is handed up unchanged with the offset where the cursor stood. Numbers
 * are checked for form but kept as text, so their range is left to whoever converts them.
 */
#include "json_value.hpp"

#include <cstdint>

namespace quoralin::device_trust::json {
namespace {

// Bounds the recursion between value, array and object, and with it the stack that nested input
// can use. The outermost value has depth 0, so 33 nested empty arrays pass and a 34th fails.
constexpr int kMaxDepth = 32;

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // n counts the continuation bytes, so the last one sits at i + n and must lie inside the
        // text.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3f);
        }
        // Refuses code points written in more bytes than they need, surrogates, and values above
        // 0x10ffff. The bytes C0 80 give cp = 0 with n = 1 and fail because 0 < 0x80.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n + 1;
    }
    return true;
}

// Expects a code point up to 0x10ffff that is not a surrogate, which the escape handling in string
// ensures before it calls. Example: 0xe9 becomes 0xc0 | 3 = C3 and 0x80 | 0x29 = A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

class Parser {
public:
    explicit Parser(std::string_view in) : in_(in) {}

    Result<Value> document() {
        skip_ws();
        auto v = value(0);
        if (!v) return v;
        skip_ws();
        // The input must hold exactly one value; "1 2" stops here at offset 2.
        if (pos_ != in_.size()) return error("trailing characters");
        return v;
    }

private:
    tl::unexpected<Error> error(const std::string& what) const {
        return fail(what + " at offset " + std::to_string(pos_));
    }

    void skip_ws() {
        while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
            ++pos_;
    }

    // Moves the cursor only on a match. Near the end substr gives a shorter piece, which then
    // differs from the word. What follows the word is not looked at: in "truex" the x is refused
    // by the caller, which wants a separator or the end.
    bool literal(std::string_view word) {
        if (in_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    Result<Value> value(int depth) {
        if (depth > kMaxDepth) return error("recursion limit exceeded");
        if (pos_ >= in_.size()) return error("EOF while parsing a value");
        Value v;
        // Taken before anything is read, so later errors point at the first character of the
        // value.
        v.offset = pos_;
        const char c = in_[pos_];
        if (c == '{') return object(depth, std::move(v));
        if (c == '[') return array(depth, std::move(v));
        if (c == '"') {
            auto s = string();
            if (!s) return fail(std::move(s.error()));
            v.kind = Value::Kind::String;
            v.text = std::move(*s);
            return v;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(std::move(v));
        if (literal("true")) {
            v.kind = Value::Kind::Bool;
            v.boolean = true;
            return v;
        }
        if (literal("false")) {
            v.kind = Value::Kind::Bool;
            return v;
        }
        // A new Value already has the kind Null, so nothing needs to be set.
        if (literal("null")) return v;
        return error("expected value");
    }

    Result<Value> number(Value v) {
        const std::size_t start = pos_;
        auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
            return pos_ - from;
        };
        // value has already seen a character at pos_, so this index is in range.
        if (in_[pos_] == '-') ++pos_;
        // A leading zero must stand alone. For "01" the number ends after the 0, and the caller
        // then finds a 1 where it wants a separator or the end.
        if (pos_ < in_.size() && in_[pos_] == '0') {
            ++pos_;
        } else if (digits() == 0) {
            return error("invalid number");
        }
        if (pos_ < in_.size() && in_[pos_] == '.') {
            ++pos_;
            if (digits() == 0) return error("invalid number");
        }
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (digits() == 0) return error("invalid number");
        }
        v.kind = Value::Kind::Number;
        // Keeps the literal as written, so a large u64 loses no digits on a way through floating
        // point and errors can quote it.
        v.text = std::string(in_.substr(start, pos_ - start));
        return v;
    }

    Result<std::uint32_t> hex4() {
        // pos_ never passes the end, so the subtraction cannot wrap.
        if (in_.size() - pos_ < 4) return error("EOF while parsing a string");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = in_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
            else return error("invalid escape");
        }
        return v;
    }

    Result<std::string> string() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            if (pos_ >= in_.size()) return error("EOF while parsing a string");
            const char c = in_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            // The cast matters where char is signed: without it, UTF-8 bytes from 0x80 up would be
            // negative and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return error("control character in string");
            if (c != '\\') {
                out.push_back(c);
                ++pos_;
                continue;
            }
            ++pos_;
            if (pos_ >= in_.size()) return error("EOF while parsing a string");
            const char e = in_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return fail(std::move(cp.error()));
                    std::uint32_t code = *cp;
                    if (code >= 0xdc00 && code <= 0xdfff) return error("lone trailing surrogate");
                    if (code >= 0xd800 && code <= 0xdbff) {
                        if (!literal("\\u")) return error("lone leading surrogate");
                        auto low = hex4();
                        if (!low) return fail(std::move(low.error()));
                        if (*low < 0xdc00 || *low > 0xdfff) return error("invalid surrogate pair");
                        code = 0x10000 + ((code - 0xd800) << 10) + (*low - 0xdc00);
                    }
                    append_utf8(out, code);
                    break;
                }
                default: return error("invalid escape");
            }
        }
    }

    Result<Value> array(int depth, Value v) {
        v.kind = Value::Kind::Array;
        ++pos_;
        skip_ws();
        if (pos_ < in_.size() && in_[pos_] == ']') {
            ++pos_;
            return v;
        }
        // After a comma the loop asks for another value, so "[1,]" fails with "expected value". An
        // empty array has to be handled before the loop for the same reason.
        while (true) {
            skip_ws();
            auto item = value(depth + 1);
            if (!item) return item;
            v.items.push_back(std::move(*item));
            skip_ws();
            if (pos_ >= in_.size()) return error("EOF while parsing a list");
            if (in_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (in_[pos_] == ']') {
                ++pos_;
                return v;
            }
            return error("expected `,` or `]`");
        }
    }

    Result<Value> object(int depth, Value v) {
        v.kind = Value::Kind::Object;
        ++pos_;
        skip_ws();
        if (pos_ < in_.size() && in_[pos_] == '}') {
            ++pos_;
            return v;
        }
        while (true) {
            skip_ws();
            // Catches the end of input as well as a wrong character, and also the `}` after a
            // trailing comma.
            if (pos_ >= in_.size() || in_[pos_] != '"') return error("key must be a string");
            auto key = string();
            if (!key) return fail(std::move(key.error()));
            skip_ws();
            if (pos_ >= in_.size() || in_[pos_] != ':') return error("expected `:`");
            ++pos_;
            skip_ws();
            auto item = value(depth + 1);
            if (!item) return item;
            // Repeated keys are all kept, which lets the code that uses the tree report them as
            // duplicates instead of silently losing one.
            v.members.emplace_back(std::move(*key), std::move(*item));
            skip_ws();
            if (pos_ >= in_.size()) return error("EOF while parsing an object");
            if (in_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (in_[pos_] == '}') {
                ++pos_;
                return v;
            }
            return error("expected `,` or `}`");
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view input) {
    // Has to come before parsing, since the parser passes bytes from 0x80 up through unchecked.
    // This error carries no offset.
    if (!valid_utf8(input)) return fail("invalid UTF-8");
    return Parser(input).document();
}

std::string describe(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Value::Kind::Number:
            // The spelling decides, not the value: 1e2 is called a floating point number although
            // it is whole.
            return (v.text.find_first_of(".eE") != std::string::npos ? "floating point `" : "integer `") + v.text + "`";
        case Value::Kind::String: return "string \"" + v.text + "\"";
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

}  // namespace quoralin::device_trust::json
