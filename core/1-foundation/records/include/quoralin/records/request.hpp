#pragma once
// Building service requests as plain data: method, URL, headers and body bytes. Nothing here
// touches the network; the HTTP client sends what build() returns. The first fault while
// building is kept and returned by build() as a "builder error".
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quoralin/records/json.hpp>
#include <quoralin/records/outbox.hpp>
#include <quoralin/records/uuid.hpp>

namespace quoralin::records {

enum class Method { get, post, put, del };
std::string_view to_string(Method method);  // "GET", "POST", "PUT", "DELETE"

struct Header {
    std::string name;  // lower case
    std::string value;
    bool sensitive = false;  // keep out of logs and header-compression tables
    bool operator==(const Header&) const = default;
};

struct HttpRequest {
    Method method = Method::get;
    std::string url;  // absolute, with its query
    std::vector<Header> headers;
    std::optional<std::string> body;

    // First header of that name, if any.
    const Header* find_header(std::string_view name) const;
};

using QueryPairs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class RequestBuilder {
public:
    RequestBuilder(Method method, std::string_view url);

    // "authorization: Bearer <token>", the token exactly as given, marked sensitive.
    RequestBuilder& bearer_auth(std::string_view token);
    RequestBuilder& header(std::string_view name, std::string_view value);
    RequestBuilder& user_agent(std::string_view text) { return header("user-agent", text); }
    // application/x-www-form-urlencoded pairs appended to the URL's query.
    RequestBuilder& query(std::span<const std::pair<std::string_view, std::string_view>> pairs);
    RequestBuilder& query(QueryPairs pairs) { return query(std::span(pairs.begin(), pairs.size())); }
    // Compact JSON body; adds "content-type: application/json" unless a content-type is set.
    RequestBuilder& json(const Value& body);
    template <typename T>
    RequestBuilder& json(const T& record) {
        return json_text(write(record));
    }
    RequestBuilder& json_text(Result<std::string> body);

    // The request, or the first builder error ("builder error: <cause>"). Consumes the builder.
    Result<HttpRequest> build();

private:
    void fault(std::string cause);
    HttpRequest request_;
    std::optional<std::string> error_;
};

// Every request the client makes.
enum class Endpoint {
    health,
    activate,
    refresh_session,
    list_conversations,
    create_conversation,
    sync,
    sync_ack,
    sync_cursor_recover,
    send_events,
    delivery_roster,
    publish_keys,
    update_manifest,
    update_installer,
    device_presence,
    ice_config,
    upload_blob,
    download_blob,
    create_device_link,
    get_device_link,
    delete_device_link,
    approve_device_link,
    claim_device_link,
    pending_admit,
    key_setup,
    consume_device_link,
    send_noise_frame,
    poll_noise_issuer,
    poll_noise_target,
    trust_genesis,
    get_trust,
    list_account_devices,
    revoke_device,
    presence_challenge,
};

enum class Auth { none, bearer, bearer_when_token };

struct EndpointSpec {
    Endpoint id;
    Method method;
    std::string_view path;    // after the origin; "{name}" marks a parameter, in order
    Auth auth;
    std::string_view header;  // the other header it carries, or empty
    std::string_view query;   // query keys in order, comma-separated, or empty
    std::string_view body;    // the body record, or empty
};

std::span<const EndpointSpec> endpoint_table();
const EndpointSpec& endpoint_spec(Endpoint id);

// The path with its parameters put in, in order (UUIDs as their lower-case text).
std::string endpoint_path(Endpoint id, std::initializer_list<std::string_view> params = {});
// Starts a request to origin + path with the endpoint's method.
RequestBuilder start_request(Endpoint id, std::string_view origin, std::initializer_list<std::string_view> params = {});

// The requests whose bodies or queries this library builds itself.
Result<HttpRequest> sync_page_request(std::string_view origin, std::string_view token,
                                      const std::optional<std::string>& cursor);
Result<HttpRequest> sync_ack_request(std::string_view origin, std::string_view token, std::string_view cursor);
Result<HttpRequest> cursor_recover_request(std::string_view origin, std::string_view token);
Result<HttpRequest> refresh_session_request(std::string_view origin, std::string_view refresh_token);
Result<HttpRequest> send_events_request(std::string_view origin, std::string_view token, const Uuid& client_event_id,
                                        const Uuid& conversation_id, const V2OutboxPayload& payload);

// The query encoding used by query(): WHATWG application/x-www-form-urlencoded.
std::string form_urlencode(std::string_view text);

}  // namespace quoralin::records
