#pragma once
// Compact JSON output into one buffer. Texts are checked for UTF-8 as they are escaped; a bad
// text marks the whole output unusable, so nothing half-valid is ever handed out.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "reader.hpp"

namespace quoralin::records::json_detail {

class Writer {
public:
    Writer() { out_.reserve(128); }

    void raw(char c) { out_ += c; }
    void raw(std::string_view s) { out_.append(s); }
    void u64(std::uint64_t v) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        (void)ec;
        out_.append(buf, end);
    }
    void i64(std::int64_t v) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        (void)ec;
        out_.append(buf, end);
    }
    void f64(double v);
    void string(std::string_view s);
    void key(std::string_view k) {
        string(k);
        out_ += ':';
    }

    bool bad_text() const { return bad_text_; }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    bool bad_text_ = false;
};

}  // namespace quoralin::records::json_detail
