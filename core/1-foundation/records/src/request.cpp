/*
 * Builds HTTP requests for the service from a constant table of methods and paths. start_request
 * finds the row, fills in the path's placeholders and gives the URL to a RequestBuilder, whose
 * calls then add headers, query and body. The builder remembers its first fault and adds nothing
 * after it, so a chain needs no checks until build() returns the request or that error. The
 * functions at the end are such chains for sync, session refresh and event sending.
 */
#include <quoralin/records/request.hpp>

#include <array>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <quoralin/common/hex.hpp>

namespace quoralin::records {

std::string_view to_string(Method method) {
    switch (method) {
    case Method::get: return "GET";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::del: return "DELETE";
    }
    // Reached only by a value outside the enum; the switch has no default, so compilers can warn
    // when a new method lacks a case.
    return "GET";
}

// Compares case exactly, so pass the name in lower case: the builder stores names that way. With
// duplicates, the first one added wins.
const Header* HttpRequest::find_header(std::string_view name) const {
    for (const auto& h : headers)
        if (h.name == name) return &h;
    return nullptr;
}

namespace {

// Accepts the characters HTTP allows in a token, so spaces, colons and non-ASCII bytes are
// refused, as is an empty name.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Refusing control characters keeps a CR or LF in a value from starting another header line. Tab
// is allowed, and so are bytes from 0x80 up, which the unsigned type keeps from looking negative.
// An empty value passes.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Form encoding, not path encoding: a space becomes '+', and other bytes outside the kept set
// become %XX. "a b&c" gives "a+b%26c"; a two-byte UTF-8 character gives two escapes.
std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' ||
            c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHexDigitsUpper[c >> 4];
            out += kHexDigitsUpper[c & 15];
        }
    }
    return out;
}

RequestBuilder::RequestBuilder(Method method, std::string_view url) {
    request_.method = method;
    // Parsed only to check it; the text itself is stored below exactly as given. On a fault the
    // stored URL stays empty.
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) {
        fault("relative URL without a base");
        return;
    }
    if (!parsed->has_authority() || parsed->encoded_host().empty()) {
        fault("URL has no host");
        return;
    }
    request_.url = std::string(url);
}

// Keeps the first cause, since later ones may only follow from it.
void RequestBuilder::fault(std::string cause) {
    if (!error_) error_ = std::move(cause);
}

RequestBuilder& RequestBuilder::bearer_auth(std::string_view token) {
    if (error_) return *this;
    std::string value = "Bearer " + std::string(token);
    if (!valid_header_value(value)) {
        fault("invalid HTTP header value");
        return *this;
    }
    // The name is already in lower case, as find_header expects. The last field is true here and
    // false for the headers added elsewhere in this builder.
    request_.headers.push_back({"authorization", std::move(value), true});
    return *this;
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) {
    if (error_) return *this;
    if (!valid_header_name(name)) {
        fault("invalid HTTP header name");
        return *this;
    }
    if (!valid_header_value(value)) {
        fault("invalid HTTP header value");
        return *this;
    }
    request_.headers.push_back({lower(name), std::string(value), false});
    return *this;
}

// Adds pairs to whatever query the URL already has. With limit=250, a URL ending in /v2/sync gains
// "?limit=250", one ending in "?" gains only "limit=250", and one ending in "?a=1" gains
// "&limit=250". Repeated keys are kept, and no pairs means no separator is added.
RequestBuilder& RequestBuilder::query(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    if (error_) return *this;
    std::string& url = request_.url;
    std::string fragment;
    if (auto hash = url.find('#'); hash != std::string::npos) {
        fragment = url.substr(hash);
        url.erase(hash);
    }
    std::string encoded;
    for (const auto& [key, value] : pairs) {
        if (!encoded.empty()) encoded += '&';
        encoded += form_urlencode(key);
        encoded += '=';
        encoded += form_urlencode(value);
    }
    auto q = url.find('?');
    if (q == std::string::npos) {
        if (!encoded.empty()) url += '?' + encoded;
    } else if (q + 1 == url.size()) {
        if (encoded.empty()) url.pop_back();  // an empty query leaves no '?'
        else url += encoded;
    } else if (!encoded.empty()) {
        url += '&' + encoded;
    }
    url += fragment;
    return *this;
}

RequestBuilder& RequestBuilder::json(const Value& body) { return json_text(write_value(body)); }

// Takes a Result so that a failed write becomes a builder fault instead of needing a check in each
// caller.
RequestBuilder& RequestBuilder::json_text(Result<std::string> body) {
    if (error_) return *this;
    if (!body) {
        fault("JSON body could not be written: " + body.error().message());
        return *this;
    }
    // A content type set earlier is kept, so call header() before this to override the default;
    // calling it afterwards would add a second entry.
    if (!request_.find_header("content-type")) request_.headers.push_back({"content-type", "application/json", false});
    request_.body = std::move(*body);
    return *this;
}

// Moves the request out, so call it once, as the last step.
Result<HttpRequest> RequestBuilder::build() {
    if (error_) return fail("builder error: " + *error_);
    return std::move(request_);
}

namespace {

// Add a row and raise the array size together: too many rows don't compile, and too few leave
// blank ones at the end that endpoint_table would expose. The health row must stay first because
// endpoint_spec falls back to it. Only the id, method and path are read by the functions below;
// credentials, headers and query parameters listed in a row still have to be added by whoever
// builds the request.
constexpr std::array<EndpointSpec, 33> kEndpoints{{
    {Endpoint::health, Method::get, "/health", Auth::none, "", "", ""},
    {Endpoint::activate, Method::post, "/v1/activate", Auth::none, "", "", "ActivateRequest"},
    {Endpoint::refresh_session, Method::post, "/v2/sessions/refresh", Auth::none, "", "", "{refresh_token}"},
    {Endpoint::list_conversations, Method::get, "/v2/conversations", Auth::bearer, "", "", ""},
    {Endpoint::create_conversation, Method::post, "/v2/conversations", Auth::bearer, "", "", "CreateConversationRequest"},
    {Endpoint::sync, Method::get, "/v2/sync", Auth::bearer, "", "limit,cursor", ""},
    {Endpoint::sync_ack, Method::post, "/v2/sync/ack", Auth::bearer, "", "", "{cursor}"},
    {Endpoint::sync_cursor_recover, Method::post, "/v2/sync/cursor/recover", Auth::bearer, "", "", "{}"},
    {Endpoint::send_events, Method::post, "/v2/events", Auth::bearer, "", "", "SendV2EventRequest"},
    {Endpoint::delivery_roster, Method::get, "/v2/conversations/{conversation_id}/delivery-roster", Auth::bearer, "", "", ""},
    {Endpoint::publish_keys, Method::put, "/v1/devices/{device_id}/keys", Auth::bearer, "", "", "PublishKeyBundleRequest"},
    {Endpoint::update_manifest, Method::get, "/windows-update.json", Auth::none, "user-agent", "", ""},
    {Endpoint::update_installer, Method::get, "{installer_url}", Auth::none, "user-agent", "", ""},
    {Endpoint::device_presence, Method::get, "/v2/devices/{device_id}/presence", Auth::bearer, "", "", ""},
    {Endpoint::ice_config, Method::get, "/v1/calls/ice-config", Auth::bearer, "", "", ""},
    {Endpoint::upload_blob, Method::post, "/v1/blobs", Auth::bearer, "", "", "UploadBlobRequest"},
    {Endpoint::download_blob, Method::get, "/v1/blobs/{blob_id}", Auth::bearer, "", "", ""},
    {Endpoint::create_device_link, Method::post, "/v2/device-links", Auth::bearer, "", "", "CreateDeviceLinkRequest"},
    {Endpoint::get_device_link, Method::get, "/v2/device-links/{link_id}", Auth::bearer, "", "", ""},
    {Endpoint::delete_device_link, Method::del, "/v2/device-links/{link_id}", Auth::bearer, "", "", ""},
    {Endpoint::approve_device_link, Method::post, "/v2/device-links/{link_id}/approve", Auth::bearer, "", "", "ApproveDeviceLinkRequest"},
    {Endpoint::claim_device_link, Method::post, "/v2/device-links/{link_id}/claim", Auth::none, "x-link-capability", "", "ClaimDeviceLinkRequest"},
    {Endpoint::pending_admit, Method::get, "/v2/device-links/{link_id}/pending-admit", Auth::none, "x-bootstrap-credential", "transcript_hash", ""},
    {Endpoint::key_setup, Method::post, "/v2/device-links/{link_id}/key-setup", Auth::none, "", "", "{...}"},
    {Endpoint::consume_device_link, Method::post, "/v2/device-links/{link_id}/consume", Auth::none, "", "", "{...}"},
    {Endpoint::send_noise_frame, Method::post, "/v2/device-links/{link_id}/noise", Auth::bearer_when_token, "x-link-capability", "", "NoiseRelayFrame"},
    {Endpoint::poll_noise_issuer, Method::get, "/v2/device-links/{link_id}/noise?receiver_role=issuer&after_sequence={sequence}", Auth::bearer, "", "", ""},
    {Endpoint::poll_noise_target, Method::get, "/v2/device-links/{link_id}/noise?receiver_role=target&after_sequence={sequence}", Auth::none, "x-link-capability", "", ""},
    {Endpoint::trust_genesis, Method::post, "/v2/account/trust/genesis", Auth::bearer, "", "", "TrustGenesisRequest"},
    {Endpoint::get_trust, Method::get, "/v2/account/trust", Auth::bearer, "", "after_sequence", ""},
    {Endpoint::list_account_devices, Method::get, "/v2/account/devices", Auth::bearer, "", "", ""},
    {Endpoint::revoke_device, Method::post, "/v2/account/devices/{device_id}/revoke", Auth::bearer, "", "", "RevokeDeviceRequest"},
    {Endpoint::presence_challenge, Method::post, "/v2/account/presence-challenge", Auth::bearer, "", "", "{...}"},
}};

}  // namespace

std::span<const EndpointSpec> endpoint_table() { return kEndpoints; }

const EndpointSpec& endpoint_spec(Endpoint id) {
    for (const auto& e : kEndpoints)
        if (e.id == id) return e;
    return kEndpoints[0];
}

// Fills placeholders by position, not by name: the noise polling paths take the link id first,
// then the sequence. For download_blob, "b7" gives "/v1/blobs/b7". Values go in without escaping,
// a missing one leaves its place empty, and extra ones are ignored.
std::string endpoint_path(Endpoint id, std::initializer_list<std::string_view> params) {
    std::string_view path = endpoint_spec(id).path;
    std::string out;
    auto next = params.begin();
    for (std::size_t i = 0; i < path.size();) {
        if (path[i] == '{') {
            auto close = path.find('}', i);
            if (next != params.end()) out += *next++;
            // Relies on every '{' in the table having its '}'.
            i = close + 1;
        } else {
            out += path[i++];
        }
    }
    return out;
}

RequestBuilder start_request(Endpoint id, std::string_view origin, std::initializer_list<std::string_view> params) {
    std::string path = endpoint_path(id, params);
    // This row's path is one placeholder for a complete URL, so putting the origin in front would
    // spoil it.
    if (id == Endpoint::update_installer) return RequestBuilder(endpoint_spec(id).method, path);
    // The other paths begin with '/', so the origin should come without a trailing slash.
    return RequestBuilder(endpoint_spec(id).method, std::string(origin) + path);
}

Result<HttpRequest> sync_page_request(std::string_view origin, std::string_view token, const std::optional<std::string>& cursor) {
    auto b = start_request(Endpoint::sync, origin);
    b.bearer_auth(token);
    // The cursor is form-encoded by query(), so it is passed raw. Without one the parameter is
    // left out, not sent empty.
    if (cursor) b.query({{"limit", "250"}, {"cursor", *cursor}});
    else b.query({{"limit", "250"}});
    return std::move(b).build();
}

Result<HttpRequest> sync_ack_request(std::string_view origin, std::string_view token, std::string_view cursor) {
    auto b = start_request(Endpoint::sync_ack, origin);
    // A fault from the token survives the json() call and comes out of build().
    b.bearer_auth(token).json(Value{{"cursor", std::string(cursor)}});
    return std::move(b).build();
}

Result<HttpRequest> cursor_recover_request(std::string_view origin, std::string_view token) {
    auto b = start_request(Endpoint::sync_cursor_recover, origin);
    // Sends an empty object, {}, rather than no body, so the JSON content type is set as well.
    b.bearer_auth(token).json(Value::object());
    return std::move(b).build();
}

Result<HttpRequest> refresh_session_request(std::string_view origin, std::string_view refresh_token) {
    // No bearer header here: the refresh token in the body is the credential, matching Auth::none
    // in the table.
    auto b = start_request(Endpoint::refresh_session, origin);
    b.json(Value{{"refresh_token", std::string(refresh_token)}});
    return std::move(b).build();
}

Result<HttpRequest> send_events_request(std::string_view origin, std::string_view token, const Uuid& client_event_id,
                                        const Uuid& conversation_id, const V2OutboxPayload& payload) {
    auto b = start_request(Endpoint::send_events, origin);
    // The caller supplies client_event_id, so a retry can repeat the same id; nothing here creates
    // one.
    b.bearer_auth(token).json(send_v2_event_body(client_event_id, conversation_id, payload));
    return std::move(b).build();
}

}  // namespace quoralin::records
