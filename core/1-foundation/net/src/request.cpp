/*
 * Provides the plain data side of the HTTP client: checks on header names and values, builders
 * that fill a Request, lookup in a Response and the mapping of network failures to general errors.
 * Lookup compares names exactly, so it relies on response names having been lowered when they were
 * stored.
 */
#include <quoralin/net/http.hpp>

#include <algorithm>
#include <cctype>

#ifndef QUORALIN_EXTRA_CA_FILE
#define QUORALIN_EXTRA_CA_FILE ""
#endif

namespace quoralin::client_core::net {

namespace {
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
}  // namespace

Error NetError::to_error() const {
    switch (kind) {
        case FailureKind::connect: return Error(ErrorKind::offline, message);
        case FailureKind::timeout: return Error(ErrorKind::timeout, message);
        case FailureKind::transport:
        case FailureKind::body_limit: return Error(ErrorKind::transport, message);
        // A builder failure concerns the request itself and not the network, so it gets an Error
        // without a network kind.
        case FailureKind::builder: break;
    }
    return Error(message);
}

bool is_network_error(const Error& error) { return error.is_network(); }

std::string_view default_ca_file() { return QUORALIN_EXTRA_CA_FILE; }

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    // The punctuation HTTP allows in a name beside letters and digits; space and colon are absent,
    // so a name cannot run into its value.
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) != 0 && u < 0x80 ? true : extra.find(c) != std::string_view::npos;
    });
}

// Tab and bytes from 0x80 up pass, as does an empty value; CR, LF and NUL do not.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

Request& Request::bearer(std::string_view token) {
    // The last field marks the value as sensitive, which makes describe print a placeholder for
    // it.
    headers.push_back(Header{"authorization", "Bearer " + std::string(token), true});
    return *this;
}

Request& Request::header(std::string name, std::string value) {
    headers.push_back(Header{lower(name), std::move(value), false});
    return *this;
}

Request& Request::json(std::string text) {
    // A content type set earlier wins, in whatever case its name was written.
    const bool typed = std::any_of(headers.begin(), headers.end(),
                                   [](const Header& h) { return lower(h.name) == "content-type"; });
    if (!typed) headers.push_back(Header{"content-type", "application/json", false});
    body = std::move(text);
    return *this;
}

std::string Request::describe() const {
    std::string out = method + " " + url;
    for (const auto& h : headers) out += "\n" + h.name + ": " + (h.sensitive ? std::string("<redacted>") : h.value);
    return out;
}

std::optional<std::string_view> Response::header(std::string_view lowercase_name) const {
    // The first match wins when a name repeats, and the view is valid only while this Response
    // keeps its headers unchanged.
    for (const auto& [name, value] : headers)
        if (name == lowercase_name) return std::string_view(value);
    return std::nullopt;
}

}  // namespace quoralin::client_core::net
