/*
 * Turns a URL into a checked target, builds TLS client contexts and brings a TLS stream up under
 * deadlines. parse_target fills the Target whose host connect_tls looks up, names to the server
 * and checks against the certificate. make_tls_context takes its trusted certificates from stores
 * kept per thread. Failures come back as NetError values, whose kind and during_connect flag tell
 * a caller whether a connection was made.
 */
#include "connection.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quoralin::client_core::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

NetError builder_error(std::string what) { return NetError{FailureKind::builder, "builder error: " + std::move(what)}; }

// For failures once the connection is up: during_connect stays false, so is_connect() is false
// even for a timeout, unlike the errors of connect_error.
NetError transport_error(std::string_view what, const error_code& ec) {
    if (ec == beast::error::timeout) return NetError{FailureKind::timeout, "network timeout"};
    if (ec == beast::http::error::body_limit)
        return NetError{FailureKind::body_limit, "response body exceeds the size limit"};
    return NetError{FailureKind::transport, "request failed: " + std::string(what) + ": " + ec.message()};
}

NetResult<Target> parse_target(std::string_view text, std::string_view scheme) {
    // The absolute-URI grammar has no fragment, so a URL with a "#" part fails here too.
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return tl::unexpected(builder_error("URL is not absolute"));
    const auto& url = *parsed;
    std::string url_scheme(url.scheme());
    for (auto& c : url_scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (url_scheme != scheme) return tl::unexpected(builder_error("URL scheme must be " + std::string(scheme)));
    if (!url.has_authority() || url.encoded_host().empty()) return tl::unexpected(builder_error("URL has no host"));

    Target target;
    target.host_is_ip = url.host_type() == boost::urls::host_type::ipv4 ||
                        url.host_type() == boost::urls::host_type::ipv6;
    // This form is percent-decoded and has no brackets around an IPv6 address, as the resolver and
    // the certificate check need it; host_header below keeps the URL's own spelling.
    target.host = url.host_address();
    for (auto& c : target.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Decoding "%00" yields a NUL, at which the C string calls in connect_tls would stop and so
    // check a shorter name.
    if (target.host.find('\0') != std::string::npos) return tl::unexpected(builder_error("URL host is invalid"));
    if (url.has_port()) {
        // port_number() is 0 for a number too large for a port as well as for a written 0, and
        // "host:" has a port that is empty.
        if (url.port().empty() || url.port_number() == 0) return tl::unexpected(builder_error("URL port is invalid"));
        target.port = std::to_string(url.port_number());
    } else {
        target.port = "443";
    }
    target.host_header = std::string(url.encoded_host_and_port());
    target.path = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) target.path += "?" + std::string(url.encoded_query());
    return target;
}

namespace {

// A file as a trust store read it; a file written since is read again.
struct FileVersion {
    std::string path;
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileVersion&) const = default;
};

// A missing file, or the empty path of an unset CA file, keeps present false and zeros, so a file
// that appears later compares as different.
FileVersion version_of(std::string path) {
    FileVersion v;
    v.path = std::move(path);
    struct stat st {};
    if (!v.path.empty() && ::stat(v.path.c_str(), &st) == 0) {
        v.present = true;
        v.device = st.st_dev;
        v.inode = st.st_ino;
        v.size = st.st_size;
        v.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    return v;
}

// What a trust store was read from: the system's bundle and folder (SSL_CERT_FILE and
// SSL_CERT_DIR name others) and the CA file of the client's options.
struct StoreSources {
    FileVersion system_file;
    // Compared by name only: OpenSSL opens the folder's files when a verification looks for an
    // issuer, not when the store is built.
    std::string system_dir;
    FileVersion ca_file;
    bool operator==(const StoreSources&) const = default;
};

StoreSources sources_of(const std::string& ca_file) {
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    return {version_of(file ? file : X509_get_default_cert_file()), dir ? dir : X509_get_default_cert_dir(),
            version_of(ca_file)};
}

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

NetResult<Store> read_store(const std::string& ca_file) {
    Store store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
        // OpenSSL queues errors per thread; entries left behind could be taken for the failure of
        // a later TLS call on this thread.
        ERR_clear_error();
        return tl::unexpected(builder_error("cannot load the system trust store"));
    }
    if (!ca_file.empty() && X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) {
        ERR_clear_error();
        return tl::unexpected(builder_error("cannot load the CA file " + ca_file));
    }
    return store;
}

// Reading the system's hundred-odd certificates costs tens of milliseconds of CPU, and every
// client (each operation, presence, the sync loop's retries while offline) would read them
// again: the contexts made on one thread share the stores that thread read so far, a few, newest
// last. Not across threads: OpenSSL 3.0's lookups into a store that several threads verify
// against at once race (a store freed with corrupted certificates was seen).
constexpr std::size_t kKeptStores = 4;

NetResult<Store> shared_store(const std::string& ca_file) {
    thread_local std::vector<std::pair<StoreSources, Store>> stores;
    // Taken before the files are read: if one changes during the reading, the kept entry carries
    // the older version and the next call reads again.
    const StoreSources sources = sources_of(ca_file);
    for (const auto& [read_from, kept] : stores)
        if (read_from == sources) {
            // The returned Store frees one reference when it goes, so it needs one of its own
            // beside the kept entry's.
            X509_STORE_up_ref(kept.get());
            return Store(kept.get());
        }
    auto store = read_store(ca_file);
    if (!store) return tl::unexpected(store.error());
    // With four kept, a fifth set of sources pushes out the one read longest ago; a hit does not
    // move an entry. Contexts still using the dropped store hold their own references.
    if (stores.size() >= kKeptStores) stores.erase(stores.begin());
    stores.emplace_back(sources, std::move(*store));
    X509_STORE_up_ref(stores.back().second.get());
    return Store(stores.back().second.get());
}

}  // namespace

// The context may share its store with others made on this thread, so a certificate added to the
// store through one context would be trusted by the others as well.
NetResult<asio::ssl::context> make_tls_context(const std::string& ca_file) {
    auto store = shared_store(ca_file);
    if (!store) return tl::unexpected(store.error());
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // set1 takes a further reference, so the local one may be released on return.
    SSL_CTX_set1_cert_store(ctx.native_handle(), store->get());
    ctx.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    return ctx;
}

// Both limits count from the same instant, so the whole limit includes the time spent connecting.
// A limit not given leaves its deadline empty, meaning no bound.
Deadlines Deadlines::starting_now(std::optional<std::chrono::milliseconds> connect_timeout,
                                  std::optional<std::chrono::milliseconds> whole_timeout) {
    const auto now = Clock::now();
    Deadlines d;
    if (connect_timeout) d.connect = now + *connect_timeout;
    if (whole_timeout) d.whole = now + *whole_timeout;
    return d;
}

// The earlier deadline wins: with 10 s to connect and 4 s for the whole request, connecting ends
// at 4 s.
std::optional<Clock::time_point> Deadlines::connect_phase() const {
    if (connect && whole) return std::min(*connect, *whole);
    return connect ? connect : whole;
}

void expire_at(beast::tcp_stream& stream, std::optional<Clock::time_point> deadline) {
    if (deadline)
        stream.expires_at(*deadline);
    else
        stream.expires_never();
}

namespace {

NetError connect_error(std::string_view what, const error_code& ec) {
    if (ec == beast::error::timeout) return NetError{FailureKind::timeout, "network timeout: connect", true};
    return NetError{FailureKind::connect, "connection failed: " + std::string(what) + ": " + ec.message()};
}

bool passed(const std::optional<Clock::time_point>& deadline) { return deadline && Clock::now() >= *deadline; }

}  // namespace

// On success the stream is left with the whole-request deadline set. The server name and the
// verified host must be set before the handshake, which uses both.
asio::awaitable<NetResult<void>> connect_tls(TlsStream& stream, const Target& target, const Deadlines& deadlines) {
    auto executor = co_await asio::this_coro::executor;
    auto& tcp = beast::get_lowest_layer(stream);

    // getaddrinfo cannot be interrupted; a lookup that outlives the deadline still fails as
    // a timeout once it returns.
    asio::ip::tcp::resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
    // The stream's timer does not cover the resolver, so the clock is checked by hand, and before
    // `rec`, so that a late lookup counts as a timeout even if it also failed.
    if (passed(deadlines.connect_phase()))
        co_return tl::unexpected(NetError{FailureKind::timeout, "network timeout: connect", true});
    if (rec) co_return tl::unexpected(connect_error("name lookup", rec));

    // One fixed point in time for both TCP and TLS: what the connect uses up is missing from the
    // handshake.
    expire_at(tcp, deadlines.connect_phase());
    auto [cec, endpoint] = co_await tcp.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    if (cec) co_return tl::unexpected(connect_error("tcp", cec));

    SSL* ssl = stream.native_handle();
    // The TLS server name extension carries DNS names only, so an address is not sent and is
    // matched against the certificate's IP entries instead.
    if (!target.host_is_ip) {
        if (!SSL_set_tlsext_host_name(ssl, target.host.c_str()))
            co_return tl::unexpected(NetError{FailureKind::connect, "connection failed: cannot set TLS server name"});
        if (!SSL_set1_host(ssl, target.host.c_str()))
            co_return tl::unexpected(NetError{FailureKind::connect, "connection failed: cannot set verified host"});
    } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str())) {
        co_return tl::unexpected(NetError{FailureKind::connect, "connection failed: cannot set verified address"});
    }
    stream.set_verify_mode(asio::ssl::verify_peer);

    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    // A certificate that fails verification surfaces here too, as kind connect.
    if (hec) co_return tl::unexpected(connect_error("TLS handshake", hec));

    // Replaces the connect deadline, which would otherwise cut off the exchange that follows;
    // without a whole limit the timer is switched off.
    expire_at(tcp, deadlines.whole);
    co_return NetResult<void>{};
}

}  // namespace quoralin::client_core::net::detail
