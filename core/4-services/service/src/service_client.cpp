/*
 * Builds clients bound to one server origin and one access token. Both public builders go through
 * the same helper, which refuses a blank token, sets the timeouts and trims the origin; they
 * differ in timeouts and in whether a device identity is attached. Requests made from the client
 * then join the trimmed origin and a path and add the token.
 */
#include <quoralin/service/service_client.hpp>

#include <chrono>

namespace quoralin::client_core::inline service {

using namespace std::chrono_literals;

namespace {

bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

Result<ServiceClient> build(client_core::store::ClientStore store, std::string origin, std::string access_token,
                            std::chrono::milliseconds connect, std::chrono::milliseconds whole,
                            std::optional<DeviceIdentity> device) {
    if (is_blank(access_token)) return fail("access token cannot be empty");
    auto options = http_client_builder();
    options.connect_timeout = connect;
    options.request_timeout = whole;
    auto http = net::HttpClient::build(std::move(options));
    if (!http) return fail(http.error().to_error());
    return ServiceClient{std::move(store), trim_trailing_slashes(std::move(origin)), std::move(access_token),
                         std::move(*http), std::move(device)};
}

}  // namespace

// Decodes UTF-8 by hand and stops at the first character that is not white space. The bytes E3 80
// 80 give 3, then 0xC0, then 0x3000, which counts as white space. Empty text is blank; a sequence
// cut off at the end is not.
bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        if (i + len > text.size()) return false;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!white_space(cp)) return false;
        i += len;
    }
    return true;
}

std::string trim_trailing_slashes(std::string origin) {
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

net::ClientOptions http_client_builder() { return net::ClientOptions{}; }

// The path is appended as it stands, and the base has lost its trailing slashes, so the path must
// begin with one.
net::Request ServiceClient::request(std::string method, std::string_view path) const {
    net::Request r{std::move(method), base_url + std::string(path)};
    r.bearer(access_token);
    return r;
}

Result<ServiceClient> build_service_client(client_core::store::ClientStore store, std::string origin, std::string access_token,
                                           const DeviceId& device_id, const PickleKey& pickle_key) {
    return build(std::move(store), std::move(origin), std::move(access_token), 15s, 180s,
                 DeviceIdentity{device_id, pickle_key});
}

// Uses shorter limits than the full client, 10 s to connect and 45 s overall against 15 s and 180
// s, and carries no device identity.
Result<ServiceClient> build_event_sender_client(client_core::store::ClientStore store, std::string origin,
                                                std::string access_token) {
    return build(std::move(store), std::move(origin), std::move(access_token), 10s, 45s, std::nullopt);
}

}  // namespace quoralin::client_core::inline service
