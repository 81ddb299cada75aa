#pragma once
// Compact JSON appended to a caller's buffer, for texts that are not one record: hashed
// canonical forms, hot-path answers, bodies written around a large field. Texts are escaped as
// records::write escapes them.
#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace quoralin::records {

class JsonWriter {
public:
    // Appends to `out`, which must outlive the writer.
    explicit JsonWriter(std::string& out) : out_(out) {}

    JsonWriter& begin_object() { return open('{'); }
    JsonWriter& end_object() { return close('}'); }
    JsonWriter& begin_array() { return open('['); }
    JsonWriter& end_array() { return close(']'); }

    JsonWriter& key(std::string_view name);
    JsonWriter& string(std::string_view value);
    // A text that may not be UTF-8, each invalid sequence written as U+FFFD; the writer stays valid.
    JsonWriter& string_replacing_invalid(std::string_view value);
    JsonWriter& null() { return raw("null"); }
    JsonWriter& boolean(bool value) { return raw(value ? "true" : "false"); }

    template <std::integral T>
        requires(!std::same_as<T, bool>)
    JsonWriter& integer(T value) {
        separate();
        char buffer[24];
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
        out_.append(buffer, written.ptr);
        return *this;
    }

    // One value already written as JSON: a preformatted number, or an entry made earlier.
    JsonWriter& raw(std::string_view fragment) {
        separate();
        out_.append(fragment);
        return *this;
    }

    // A string whose contents `fill(char* at)` writes in place, so a large field needs no copy of
    // its own: `fill` gets `room` bytes and returns how many it used. What it writes must need no
    // escaping (base64, hex).
    template <typename Fill>
    JsonWriter& string_written(std::size_t room, Fill&& fill) {
        separate();
        out_ += '"';
        const std::size_t at = out_.size();
        out_.resize(at + room);
        const std::size_t used = fill(out_.data() + at);
        out_.resize(at + used);
        out_ += '"';
        return *this;
    }

    // A member and its value in one call, so an object reads a member a line.
    JsonWriter& string(std::string_view name, std::string_view value) { return key(name).string(value); }
    JsonWriter& string_replacing_invalid(std::string_view name, std::string_view value) {
        return key(name).string_replacing_invalid(value);
    }
    JsonWriter& null(std::string_view name) { return key(name).null(); }
    JsonWriter& boolean(std::string_view name, bool value) { return key(name).boolean(value); }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    JsonWriter& integer(std::string_view name, T value) { return key(name).integer(value); }
    JsonWriter& raw(std::string_view name, std::string_view fragment) { return key(name).raw(fragment); }

    // False once a text was not UTF-8: what was written is then unusable.
    bool valid() const { return valid_; }

private:
    void separate() {
        if (!first_) out_ += ',';
        first_ = false;
    }
    JsonWriter& open(char c) {
        separate();
        out_ += c;
        first_ = true;
        return *this;
    }
    JsonWriter& close(char c) {
        out_ += c;
        first_ = false;
        return *this;
    }

    std::string& out_;
    bool first_ = true;  // no comma before the next key or value
    bool valid_ = true;
};

}  // namespace quoralin::records
