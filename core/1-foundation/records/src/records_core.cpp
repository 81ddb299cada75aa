// Readers and writers of the session, sync, outbox, trust and end-to-end records, and the
// roster snapshot's reader.
#include "defs.hpp"

namespace quoralin::records {

QUORALIN_RECORD_IO(AccountDevice);
QUORALIN_RECORD_IO(TrustSummary);
QUORALIN_RECORD_IO(DevicesResponse);
QUORALIN_RECORD_IO(TrustTransitionWire);
QUORALIN_RECORD_IO(TrustResponse);
QUORALIN_RECORD_IO(TrustGenesisResponse);
QUORALIN_RECORD_IO(TrustGenesisRequest);
QUORALIN_RECORD_IO(RevocationBoundary);
QUORALIN_RECORD_READ(RosterSnapshotRecord);
QUORALIN_RECORD_IO(StoredSession);
QUORALIN_RECORD_IO(RefreshedSession);
QUORALIN_RECORD_IO(RefreshSessionRequest);
QUORALIN_RECORD_IO(LinkedDeviceCredentials);
QUORALIN_RECORD_IO(SyncV2Event);
QUORALIN_RECORD_IO(SyncV2Response);
QUORALIN_RECORD_IO(SyncErrorResponse);
QUORALIN_RECORD_IO(SyncAckRequest);
QUORALIN_RECORD_IO(RecoverCursorResponse);
QUORALIN_RECORD_IO(V2Conversation);
QUORALIN_RECORD_IO(V2ConversationsResponse);
QUORALIN_RECORD_IO(Conversation);
QUORALIN_RECORD_IO(CreateConversationResponse);
QUORALIN_RECORD_IO(CreateConversationRequest);
QUORALIN_RECORD_IO(ActivateRequest);
QUORALIN_RECORD_IO(ActivateResponse);
QUORALIN_RECORD_IO(V2EventEnvelope);
QUORALIN_RECORD_IO(V2EventRoster);
QUORALIN_RECORD_IO(V2OutboxPayload);
QUORALIN_RECORD_IO(SendV2EventResponse);
QUORALIN_RECORD_IO(SendV2EventRequest);
QUORALIN_RECORD_IO(DeliveryBoundary);
QUORALIN_RECORD_IO(DeliveryDevice);
QUORALIN_RECORD_IO(DeliveryAccount);
QUORALIN_RECORD_IO(DeliveryRoster);
QUORALIN_RECORD_IO(GroupOlmEntry);
QUORALIN_RECORD_IO(GroupOlmEnvelope);
QUORALIN_RECORD_IO(UploadBlobRequest);
QUORALIN_RECORD_IO(UploadBlobResponse);
QUORALIN_RECORD_IO(PublishKeyBundleRequest);
QUORALIN_RECORD_IO(UnsignedDeviceKeyBundle);
QUORALIN_RECORD_IO(DeviceKeyBundle);
QUORALIN_RECORD_IO(OlmMessage);
QUORALIN_RECORD_IO(OlmEnvelope);
QUORALIN_RECORD_IO(BoundContent);
QUORALIN_RECORD_IO(EncryptedSession);
QUORALIN_RECORD_IO(EncryptedSnapshot);

namespace {
// Looks the value up in the same table that account_device_state_from searches by name, so the two
// directions can't drift apart. A value without a row gives an empty view.
template <typename E>
std::string_view wire_name(E value) {
    for (const auto& [name, v] : json_detail::EnumDef<E>::names)
        if (v == value) return name;
    return {};
}
}  // namespace

std::string_view to_string(AccountDeviceState state) { return wire_name(state); }
// The match is exact, including case; an unknown name gives nullopt, so the caller decides how to
// treat it.
std::optional<AccountDeviceState> account_device_state_from(std::string_view name) {
    for (const auto& [wire, v] : json_detail::EnumDef<AccountDeviceState>::names)
        if (wire == name) return v;
    return std::nullopt;
}
std::string_view to_string(ConversationKind kind) { return wire_name(kind); }
std::string_view to_string(CallControlAction action) { return wire_name(action); }
std::string_view to_string(DeviceLinkStatus status) { return wire_name(status); }
// Puts "call_" before the action's wire name, so a change in the enum table changes the content
// kind too.
std::string content_kind_of(CallControlAction action) { return "call_" + std::string(to_string(action)); }

// Never reports an error: text that doesn't parse as a session record is taken whole as an access
// token. The text abc, for example, gives version 0 and access_token "abc".
StoredSession read_stored_session(std::string_view text) {
    auto session = parse<StoredSession>(text);
    if (session) return std::move(*session);
    StoredSession bare;
    // Zero tells callers that the session came from bare text and that only the token was filled
    // in.
    bare.version = 0;
    bare.access_token = std::string(text);
    return bare;
}

Result<RevocationBoundary> revocation_boundary_of(const Value& answer) {
    // Checked first because find() is only meaningful on an object; an array or a string gets the
    // same error as a missing key.
    if (!answer.is_object()) return fail("device revocation response omitted boundary");
    auto it = answer.find("boundary");
    if (it == answer.end()) return fail("device revocation response omitted boundary");
    // A boundary that is present but malformed, null included, is left to the decoder, and the
    // added context sets that failure apart from an absent one.
    return with_context(from_value<RevocationBoundary>(*it), "decode device revocation boundary");
}

Value to_value(const V2EventRoster& roster) {
    Value v = Value::object();
    v["account_id"] = roster.account_id.to_string();
    v["sequence"] = roster.sequence;
    v["head_hash"] = roster.head_hash;
    v["revocation_epoch"] = roster.revocation_epoch;
    return v;
}

Value to_value(const V2EventEnvelope& envelope) {
    Value v = Value::object();
    v["recipient_device_id"] = envelope.recipient_device_id.to_string();
    v["ciphertext"] = envelope.ciphertext;
    return v;
}

// Builds the body for sending one event. Envelopes and rosters keep the payload's order, and an
// empty list is still written as [] rather than left out. The event kind is fixed here, so the
// payload has no say in it.
Value send_v2_event_body(const Uuid& client_event_id, const Uuid& conversation_id, const V2OutboxPayload& payload) {
    Value body = Value::object();
    body["client_event_id"] = client_event_id.to_string();
    body["conversation_id"] = conversation_id.to_string();
    Value envelopes = Value::array();
    for (const auto& e : payload.envelopes) envelopes.push_back(to_value(e));
    // Moved because the local array isn't needed again, which saves a deep copy of the
    // ciphertexts.
    body["envelopes"] = std::move(envelopes);
    body["event_kind"] = "message.olm.v1";
    Value rosters = Value::array();
    for (const auto& r : payload.rosters) rosters.push_back(to_value(r));
    body["rosters"] = std::move(rosters);
    return body;
}

}  // namespace quoralin::records
