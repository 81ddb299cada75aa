// Defaults of the packet-connection interface and the text forms of its errors.
#include <quoralin/ice/net/packet_conn.hpp>

namespace quoralin::ice::net {

// ---- defaults of the packet-connection interface ----

rt::Task<Result<void>> PacketConn::connect(SocketAddr) { co_return fail_io(IoKind::Other, "Not applicable"); }

// Default for connections that implement recv_from: it waits for one packet and passes on the byte
// count, dropping the sender's address.
rt::Task<Result<std::size_t>> PacketConn::recv(std::span<std::uint8_t> buf) {
    auto r = co_await recv_from(buf);
    if (!r) co_return tl::unexpected(r.error());
    co_return r->n;
}

// Fails unless overridden, since this call carries no destination and the base class knows of no
// peer.
rt::Task<Result<std::size_t>> PacketConn::send(std::span<const std::uint8_t>) {
    co_return fail_io(IoKind::Other, "Not applicable");
}

const char* io_kind_name(IoKind kind) {
    switch (kind) {
        case IoKind::Other: return "Other";
        case IoKind::AddrNotAvailable: return "AddrNotAvailable";
        case IoKind::AddrInUse: return "AddrInUse";
        case IoKind::ConnectionRefused: return "ConnectionRefused";
        case IoKind::PermissionDenied: return "PermissionDenied";
        case IoKind::InvalidInput: return "InvalidInput";
        case IoKind::TimedOut: return "TimedOut";
        case IoKind::NotFound: return "NotFound";
        case IoKind::WouldBlock: return "WouldBlock";
        case IoKind::Unsupported: return "Unsupported";
        case IoKind::NotConnected: return "NotConnected";
        case IoKind::WriteZero: return "WriteZero";
        case IoKind::InvalidData: return "InvalidData";
        case IoKind::UnexpectedEof: return "UnexpectedEof";
        case IoKind::ConnectionReset: return "ConnectionReset";
        case IoKind::BrokenPipe: return "BrokenPipe";
    }
    // Reached just for a value outside the listed enumerators. With no default label above,
    // compilers can warn when a new enumerator lacks a case.
    return "Other";
}

// Text a"b of Kind::Other becomes Other("a\"b"); for another kind with io_kind TimedOut it becomes
// Io(TimedOut: "a\"b").
std::string Error::name_form() const {
    std::string quoted = "\"";
    for (char c : text) {
        // The backslash is escaped too, so an escaped quote can be told from a literal backslash
        // before the closing quote. Control characters pass unchanged.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    if (kind == Kind::Other) return "Other(" + quoted + ")";
    return std::string("Io(") + io_kind_name(io_kind) + ": " + quoted + ")";
}

}  // namespace quoralin::ice::net
