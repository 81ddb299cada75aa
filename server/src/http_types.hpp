#pragma once
// Beast-free request and response values, so route handlers compile without Asio.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quoralin::server {

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string path;    // decoded path, no query
    std::map<std::string, std::string> query;
    std::optional<std::string> authorization;
    std::optional<std::string> link_capability;  // "x-link-capability", the new device's only credential
    std::optional<std::string> bootstrap_credential;  // "x-bootstrap-credential", once the link is approved
    std::string content_type;
    std::string body;
    bool loopback_peer = false;
};

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

Response json_response(int status, std::string body);
// {"code":..,"message":..,"retryable":..}: every refusal carries this body.
Response error_response(int status, std::string_view code, std::string_view message, bool retryable = false);

}  // namespace quoralin::server
