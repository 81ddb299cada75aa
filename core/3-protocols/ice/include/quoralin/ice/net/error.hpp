#pragma once
// Errors of the packet connections and the network handle: an I/O error with a kind and a text,
// or a plain "other" error carrying a text.
#include <cstdint>
#include <string>

#include <quoralin/common/result.hpp>

namespace quoralin::ice::net {

enum class IoKind : std::uint8_t {
    Other,
    AddrNotAvailable,
    AddrInUse,
    ConnectionRefused,
    PermissionDenied,
    InvalidInput,
    TimedOut,
    NotFound,
    WouldBlock,
    Unsupported,
    NotConnected,
    WriteZero,
    InvalidData,
    UnexpectedEof,
    ConnectionReset,
    BrokenPipe,
};

const char* io_kind_name(IoKind kind);

struct Error {
    enum class Kind : std::uint8_t { Io, Other };
    Kind kind = Kind::Other;
    IoKind io_kind = IoKind::Other;
    std::string text;

    static Error io(IoKind k, std::string t) { return Error{Kind::Io, k, std::move(t)}; }
    static Error other(std::string t) { return Error{Kind::Other, IoKind::Other, std::move(t)}; }
    // Io(Kind: "text") or Other("text").
    std::string name_form() const;

    friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = quoralin::Result<T, Error>;

inline tl::unexpected<Error> fail_io(IoKind kind, std::string text) { return tl::unexpected(Error::io(kind, std::move(text))); }
inline tl::unexpected<Error> fail_other(std::string text) { return tl::unexpected(Error::other(std::move(text))); }

}  // namespace quoralin::ice::net
