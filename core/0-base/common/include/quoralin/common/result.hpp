#pragma once
// Failures travel as values: an error is a chain of context texts, the outermost first.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quoralin {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error in an outer context text ("while doing X").
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    // The outermost message: what a user-facing prefix is followed by.
    const std::string& message() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.front();
    }
    // The innermost message: the original cause.
    const std::string& root() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.back();
    }
    const std::vector<std::string>& chain() const { return chain_; }

    // "outer: inner: cause".
    std::string full() const {
        std::string out;
        for (const auto& part : chain_) {
            if (!out.empty()) out += ": ";
            out += part;
        }
        return out;
    }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

// A failure must not pass unseen: a discarded Result is a compiler warning. Handle it, or log
// it with its whole chain (Error::full()).
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
    using Base = tl::expected<T, Error>;

public:
    using Base::Base;
    Result() = default;
    Result(Base base) : Base(std::move(base)) {}
};

using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

// Adds an outer context to a failed result, passing a success through.
template <typename T>
Result<T> with_context(Result<T> result, std::string outer) {
    if (!result) return tl::unexpected<Error>(std::move(result.error()).context(std::move(outer)));
    return result;
}

}  // namespace quoralin
