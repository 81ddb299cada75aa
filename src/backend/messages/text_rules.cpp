/*
 * Parses and writes UUIDs, trims text, counts UTF-8 bytes and checks JSON grammar. The accepted
 * UUID spellings are reduced to one hyphenated form before Qt parses it. The JSON check moves a
 * cursor forward over borrowed text: each reading method starts at the cursor and, on success,
 * leaves it just behind what it read, so the methods must be called in the grammar's order. After
 * a failure the cursor has no defined place and the check is over.
 */
#include "quoralin/backend/text_rules.hpp"

#include <cctype>
#include <string>

namespace quoralin::backend {
namespace {

bool is_hex(QChar c) {
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

bool is_hyphenated(QStringView t) {
    if (t.size() != 36) return false;
    for (qsizetype i = 0; i < 36; ++i) {
        // The groups are 8-4-4-4-12 digits long, which puts the dashes at these four places.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != u'-' : !is_hex(t[i])) return false;
    }
    return true;
}

// A grammar-only JSON check: no values are built, so numbers of any size are well-formed.
class JsonShape {
public:
    // The text is borrowed, not copied, and must outlive the object.
    JsonShape(std::string_view text, int max_depth) : t_(text), max_depth_(max_depth) {}

    // Works once per object, since the cursor is not reset. Whatever follows the value, other than
    // space, makes the text invalid.
    bool valid() {
        skip_space();
        if (!value()) return false;
        skip_space();
        return i_ == t_.size();
    }

private:
    // Each outer turn reads one scalar or opens one container; the inner loop then closes
    // containers until a comma asks for another value. For "[1,{}]" it pushes '[', reads 1, takes
    // the comma, opens and closes the object at once, then pops '[' and returns with the stack
    // empty.
    bool value() {
        // Containers are walked with an explicit stack, so deep nesting cannot exhaust the thread's.
        std::string stack;  // '[' or '{' per open container
        for (;;) {
            skip_space();
            if (i_ >= t_.size()) return false;
            const char c = t_[i_];
            if (c == '[' || c == '{') {
                // Tested before the push, so a limit of 1 accepts "[]" and refuses "[[]]".
                if (static_cast<int>(stack.size()) >= max_depth_) return false;
                stack.push_back(c);
                ++i_;
                skip_space();
                // Only here may a container close without a value before it. After a comma a value
                // or key is required, so "[1,]" fails.
                if (i_ < t_.size() && t_[i_] == (c == '[' ? ']' : '}')) {
                    ++i_;
                    stack.pop_back();
                } else {
                    if (c == '{' && !member_key()) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // After a value: close containers or move to the next element.
            for (;;) {
                if (stack.empty()) return true;
                skip_space();
                if (i_ >= t_.size()) return false;
                const char open = stack.back();
                if (t_[i_] == ',') {
                    ++i_;
                    if (open == '{' && !member_key()) return false;
                    break;
                }
                // The closing bracket must match the innermost open one, so "[1}" is refused.
                if (t_[i_] != (open == '[' ? ']' : '}')) return false;
                ++i_;
                stack.pop_back();
            }
        }
    }

    bool member_key() {
        skip_space();
        if (!string()) return false;
        skip_space();
        if (i_ >= t_.size() || t_[i_] != ':') return false;
        ++i_;
        return true;
    }

    bool scalar() {
        const char c = t_[i_];
        if (c == '"') return string();
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        for (std::string_view word : {"true", "false", "null"}) {
            // What follows the word is not checked here: "truex" passes this step and fails at the
            // 'x', which is no comma, bracket or end.
            if (t_.substr(i_, word.size()) == word) {
                i_ += word.size();
                return true;
            }
        }
        return false;
    }

    bool string() {
        if (i_ >= t_.size() || t_[i_] != '"') return false;
        ++i_;
        while (i_ < t_.size()) {
            const auto c = static_cast<unsigned char>(t_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (i_ >= t_.size()) return false;
            const char e = t_[i_++];
            if (e == 'u') {
                for (int k = 0; k < 4; ++k, ++i_)
                    if (i_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) return false;
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }

    bool digits() {
        const std::size_t from = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
        return i_ > from;
    }

    bool number() {
        if (t_[i_] == '-') ++i_;
        // A leading zero stands alone: "01" is read as 0, and the '1' left over then fails in the
        // caller.
        if (i_ < t_.size() && t_[i_] == '0') ++i_;
        else if (!digits()) return false;
        if (i_ < t_.size() && t_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        return true;
    }

    void skip_space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }

    std::string_view t_;
    // Index of the next unread byte; it only moves forward.
    std::size_t i_ = 0;
    int max_depth_;
};

}  // namespace

// Takes 32 bare digits, the hyphenated form, that form in braces, or with "urn:uuid:" in front in
// any case. The length is compared before text is sliced, because slicing past the end is not
// allowed.
std::optional<QUuid> parse_uuid_text(QStringView text) {
    QString hyphenated;
    if (text.size() == 32) {
        for (QChar c : text)
            if (!is_hex(c)) return std::nullopt;
        hyphenated.reserve(36);
        for (qsizetype i = 0; i < 32; ++i) {
            // These count digits of the input; with the dashes already added they land at 8, 13,
            // 18 and 23 of the output.
            if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated.append(u'-');
            hyphenated.append(text[i]);
        }
    } else if (is_hyphenated(text)) {
        hyphenated = text.toString();
    } else if (text.size() == 38 && text.front() == u'{' && text.back() == u'}' && is_hyphenated(text.sliced(1, 36))) {
        hyphenated = text.sliced(1, 36).toString();
    } else if (text.size() == 45 && text.first(9).compare(u"urn:uuid:", Qt::CaseInsensitive) == 0 &&
               is_hyphenated(text.sliced(9))) {
        hyphenated = text.sliced(9).toString();
    } else {
        return std::nullopt;
    }
    QUuid id = QUuid::fromString(hyphenated);
    // fromString reports failure as the null id, so a null result is accepted only when the text
    // really was all zeros.
    if (id.isNull() && hyphenated != QStringLiteral("00000000-0000-0000-0000-000000000000")) return std::nullopt;
    return id;
}

QString uuid_text(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toLower(); }

// For text that is all space, `begin` meets `end` and the result is empty.
QString trimmed_text(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).isSpace()) ++begin;
    while (end > begin && text.at(end - 1).isSpace()) --end;
    return text.sliced(begin, end - begin);
}

// Counts the bytes without encoding: U+00E9 adds 2, U+20AC adds 3, and a surrogate pair adds 4
// while using up two units.
std::size_t utf8_size(const QString& text) {
    std::size_t n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if (u < 0x80) n += 1;
        else if (u < 0x800) n += 2;
        else if (QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            n += 4;
            ++i;
        } else {
            n += 3;  // BMP character, or an unpaired surrogate written as U+FFFD
        }
    }
    return n;
}

bool is_well_formed_json(std::string_view text, int max_depth) { return JsonShape(text, max_depth).valid(); }

}  // namespace quoralin::backend
