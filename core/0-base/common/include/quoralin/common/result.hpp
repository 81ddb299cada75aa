#pragma once
// Failures travel as values: an error is a chain of context texts, the outermost first, and a
// kind set where the failure happened. Decisions read the kind; the texts are for people.
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quoralin {

enum class ErrorKind {
    internal,        // anything without a more useful kind
    offline,         // no connection could be made
    timeout,         // a deadline passed
    transport,       // the connection broke, or the answer could not be read as one
    refused,         // the server answered with a failure status
    unauthorised,    // the server refused the credentials (401, 403)
    corrupt_input,   // data that does not decode as what it must be
    busy,            // the store is locked by another writer; trying again may work
    stale,           // the stored state changed since it was read
    trust_fork,      // the trust chain disagrees with what was pinned
    trust_rollback,  // the trust chain is older than what was pinned
    limit_reached,   // the account has as many devices as it may
    expired,         // the server ended what was asked for because its time ran out
};

// For logs and tests: the kind's name ("offline").
constexpr std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::internal: return "internal";
        case ErrorKind::offline: return "offline";
        case ErrorKind::timeout: return "timeout";
        case ErrorKind::transport: return "transport";
        case ErrorKind::refused: return "refused";
        case ErrorKind::unauthorised: return "unauthorised";
        case ErrorKind::corrupt_input: return "corrupt_input";
        case ErrorKind::busy: return "busy";
        case ErrorKind::stale: return "stale";
        case ErrorKind::trust_fork: return "trust_fork";
        case ErrorKind::trust_rollback: return "trust_rollback";
        case ErrorKind::limit_reached: return "limit_reached";
        case ErrorKind::expired: return "expired";
    }
    return "internal";
}

// The kind of a refusing HTTP answer.
constexpr ErrorKind kind_of_status(int status) {
    return status == 401 || status == 403 ? ErrorKind::unauthorised : ErrorKind::refused;
}

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }
    Error(ErrorKind kind, std::string message) : kind_(kind) { chain_.push_back(std::move(message)); }

    // Wraps this error in an outer context text ("while doing X"); the kind stays.
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    ErrorKind kind() const { return kind_; }
    // No server was reached in time: worth waiting for the network rather than failing.
    bool is_network() const { return kind_ == ErrorKind::offline || kind_ == ErrorKind::timeout; }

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
    ErrorKind kind_ = ErrorKind::internal;
    std::vector<std::string> chain_;
};

// A failure must not pass unseen: a discarded Result is a compiler warning. Handle it, or log
// it with its whole chain (Error::full()). Results whose failure is not an Error (a code, a
// finished text) use the second parameter and stay just as hard to drop.
template <typename T, typename E = Error>
class [[nodiscard]] Result : public tl::expected<T, E> {
    using Base = tl::expected<T, E>;

public:
    using Base::Base;
    Result() = default;
    Result(Base base) : Base(std::move(base)) {}

    // Two results compare as their expected values; without this the library's templates, which
    // also accept a Result on either side, are ambiguous.
    friend bool operator==(const Result& a, const Result& b) {
        return static_cast<const Base&>(a) == static_cast<const Base&>(b);
    }
    // A result against a plain value or an unexpected, for the same reason.
    template <typename U>
        requires(!std::is_base_of_v<Base, U>)
    friend bool operator==(const Result& a, const U& value) {
        return static_cast<const Base&>(a) == value;
    }
};

using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return tl::unexpected<Error>(Error(kind, std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

// Adds an outer context to a failed result, passing a success through.
template <typename T>
Result<T> with_context(Result<T> result, std::string outer) {
    if (!result) return tl::unexpected<Error>(std::move(result.error()).context(std::move(outer)));
    return result;
}

}  // namespace quoralin
