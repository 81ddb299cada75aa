/*
 * Tells the JSON code in json/api.hpp, at compile time, how each C++ record looks as JSON. A plain
 * record gets a RecordDef, a tuple pairing keys with member pointers, and an enumeration gets an
 * EnumDef, a list of text and value pairs. Three types that no flat table can describe, the device
 * map, the fingerprint set and the tagged call signal, get a hand-written ValueIO instead. Reading
 * a large record works inwards: its table names a member, and that member's type picks the next
 * table or ValueIO. A specialisation must be declared before anything instantiates the template
 * for that type, so keep the special cases above their users.
 */
#pragma once
// Field tables of every record: JSON names, value forms and presence, in declared order.
#include <quoralin/records/calls.hpp>
#include <quoralin/records/content.hpp>
#include <quoralin/records/device_link.hpp>
#include <quoralin/records/e2ee.hpp>
#include <quoralin/records/outbox.hpp>
#include <quoralin/records/roster_snapshot.hpp>
#include <quoralin/records/session.hpp>
#include <quoralin/records/sync.hpp>
#include <quoralin/records/trust.hpp>
#include <quoralin/records/update.hpp>

#include "json/api.hpp"

namespace quoralin::records::json_detail {

// Spelled out just where a later argument of field() follows, such as the second key "created_at"
// or a Written choice; a field with no presence is required too.
inline constexpr Presence req = Presence::required;
// Used for optional texts such as a conversation title, where an absent key and null both mean
// none.
inline constexpr Presence opt = Presence::optional;
// For keys that may be absent: the member then has its default, so a missing "current" is false
// and a missing "refresh_token" is empty.
inline constexpr Presence dflt = Presence::defaulted;

// NAME is separate from T because the name used in errors can differ from the C++ type:
// RosterDeviceRecord reports itself as "VerifiedDevice". R stands for T, so a row can say
// &R::name. The fields come in as variable arguments since their list holds commas, and make_tuple
// lets each have its own type. Tuple order is the declared order, which is also the position of
// each value where a record is read from an array, so moving a field changes what such an array
// means. The macro is undefined at the end of the header.
#define QUORALIN_RECORD(T, NAME, ...)                                \
    template <>                                                      \
    struct RecordDef<T> {                                            \
        using R = T;                                                 \
        static constexpr std::string_view name = NAME;               \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    }

// ---- enumerations ----

template <>
struct EnumDef<ConversationKind> {
    // Applies where a member has the enum type, as in Conversation and CreateConversationRequest.
    // V2Conversation holds its kind as text, so this list does not limit it.
    static constexpr std::pair<std::string_view, ConversationKind> names[] = {
        {"direct", ConversationKind::direct}, {"group", ConversationKind::group}};
};
template <>
struct EnumDef<CallControlAction> {
    static constexpr std::pair<std::string_view, CallControlAction> names[] = {
        {"answer", CallControlAction::answer}, {"reject", CallControlAction::reject}, {"hangup", CallControlAction::hangup}};
};
template <>
struct EnumDef<AccountDeviceState> {
    // Five texts for four states. "pending_key_setup" reads as incomplete and is written back as
    // "incomplete", so that text does not survive a round trip. Keep a state's own name ahead of
    // its second spelling: a search by value that stops at the first match would otherwise write
    // the wrong one.
    static constexpr std::pair<std::string_view, AccountDeviceState> names[] = {
        {"active", AccountDeviceState::active},
        {"incomplete", AccountDeviceState::incomplete},
        {"pending_key_setup", AccountDeviceState::incomplete},
        {"security_blocked", AccountDeviceState::security_blocked},
        {"revoked", AccountDeviceState::revoked}};
};
template <>
struct EnumDef<DeviceLinkStatus> {
    // Each text has its own value here, unlike the device states above, so reading a status and
    // writing it again gives the same text.
    static constexpr std::pair<std::string_view, DeviceLinkStatus> names[] = {
        {"pending", DeviceLinkStatus::pending},     {"claimed", DeviceLinkStatus::claimed},
        {"approved", DeviceLinkStatus::approved},   {"key_setup", DeviceLinkStatus::key_setup},
        {"consumed", DeviceLinkStatus::consumed},   {"cancelled", DeviceLinkStatus::cancelled},
        {"expired", DeviceLinkStatus::expired}};
};

// ---- trust ----

QUORALIN_RECORD(AccountDevice, "AccountDevice",
                field("device_id", &R::device_id), field("name", &R::name), field("platform", &R::platform),
                field("state", &R::state),
                field<TimestampForm>("added_at_ms", &R::added_at_ms, req, "created_at"),
                field<TimestampForm>("last_seen_at_ms", &R::last_seen_at_ms, dflt, "last_seen_at"),
                field("current", &R::current, dflt));
// The hash is taken as plain text; a value that is not base64url passes this table and has to be
// caught where it is decoded.
QUORALIN_RECORD(TrustSummary, "TrustSummary",
                field("sequence", &R::sequence), field("head_hash", &R::head_hash),
                field("revocation_epoch", &R::revocation_epoch));
// Nested members need no special row: "trust" is read through the TrustSummary table and each
// entry of "devices" through the AccountDevice table.
QUORALIN_RECORD(DevicesResponse, "DevicesResponse",
                field("account_id", &R::account_id), field("current_device_id", &R::current_device_id),
                field("trust", &R::trust), field("devices", &R::devices));
QUORALIN_RECORD(TrustTransitionWire, "TrustTransitionWire",
                field("signed_bytes", &R::signed_bytes), field("signature", &R::signature));
// Sequence, hash and epoch lie flat beside the account id here, while DevicesResponse and
// TrustGenesisResponse nest the same three keys under "trust".
QUORALIN_RECORD(TrustResponse, "TrustResponse",
                field("account_id", &R::account_id), field("sequence", &R::sequence), field("head_hash", &R::head_hash),
                field("revocation_epoch", &R::revocation_epoch), field("transitions", &R::transitions));
// CreateDeviceLinkResponse and PresenceChallengeResponse also carry the name "Response", so an
// error text naming "struct Response" does not tell which of the three was being read.
QUORALIN_RECORD(TrustGenesisResponse, "Response", field("account_id", &R::account_id), field("trust", &R::trust));
QUORALIN_RECORD(TrustGenesisRequest, "TrustGenesisRequest",
                field("idempotency_key", &R::idempotency_key), field("transition_body", &R::transition_body),
                field("transition_signature", &R::transition_signature), field("name", &R::name),
                field("platform", &R::platform));
// Serves both the boundary taken out of a device-revocation answer and the one inside
// LinkedDeviceCredentials; in either place "committed_at" may be left out.
QUORALIN_RECORD(RevocationBoundary, "RevocationBoundary",
                field("sequence", &R::sequence), field("head_hash", &R::head_hash),
                field("revocation_epoch", &R::revocation_epoch), field("committed_at", &R::committed_at, dflt));

// ---- roster snapshot (read only) ----

QUORALIN_RECORD(RosterCheckpointRecord, "TrustCheckpoint",
                field<HyphenatedForm>("account_id", &R::account_id), field("sequence", &R::sequence),
                field("head_hash", &R::head_hash), field("revocation_epoch", &R::revocation_epoch));
// HyphenatedForm holds the id to the 36-character spelling, the same rule the map reader below
// applies to its keys, so both sides of its comparison accept the same texts.
QUORALIN_RECORD(RosterDeviceRecord, "VerifiedDevice",
                field<HyphenatedForm>("device_id", &R::device_id), field("signing_key", &R::signing_key),
                field("olm_key", &R::olm_key), field("key_version", &R::key_version),
                field<NameForm>("state", &R::state));

// Reads the device object entry by entry: the key becomes a Uuid, the record is read into the map
// under that id, and the two are compared. It has no write or convert, since the snapshot is only
// ever read from text here.
template <>
struct ValueIO<std::map<Uuid, RosterDeviceRecord>, Plain> {
    static bool read(Reader& r, std::map<Uuid, RosterDeviceRecord>& out) {
        if (r.peek_ws() != '{') return r.invalid_type("a map");
        if (!r.enter()) return false;
        r.bump();
        // Entries left from an earlier use of the map would otherwise be reported as duplicates
        // below.
        out.clear();
        bool has = false;
        std::string_view key;
        if (!r.first_key(has, key)) return false;
        while (has) {
            // The key is last used before the record is read, as reading the record goes through
            // further keys on the same Reader; after that the parsed id stands in for it.
            auto id = Uuid::parse_hyphenated(key);
            if (!id) return r.custom("invalid UUID \"" + std::string(key) + "\"");
            // Compares parsed ids, not texts: hex digits may be of either case, so "AB..." and
            // "ab..." spellings of one id count as duplicates. The test has to come before
            // out[*id], which inserts the entry and would make contains() true for every key.
            if (out.contains(*id)) return r.custom("duplicate device `" + std::string(key) + "`");
            // Inserts a default record and fills it in place. When a later step fails, the
            // half-read entry stays in the map, so a caller must not use the map after false.
            RosterDeviceRecord& device = out[*id];
            if (!ValueIO<RosterDeviceRecord>::read(r, device)) return false;
            // The key and the record name the same device; a map that disagrees is corrupt.
            if (device.device_id != *id) return r.custom("device key does not match its device_id");
            // Moves to the next entry or clears has, which ends the loop; an empty object never
            // enters it and gives an empty map.
            if (!r.next_key(has, key)) return false;
        }
        // Pairs with enter() and is reached on success only; the error returns above leave the
        // nesting open, as they end the whole read.
        r.leave();
        return true;
    }
};

// Reads an array of 32-byte fingerprints. The order of the input is lost: std::set keeps them
// sorted byte by byte.
template <>
struct ValueIO<std::set<Bytes32>, Plain> {
    static bool read(Reader& r, std::set<Bytes32>& out) {
        out.clear();
        return read_sequence(r, "a sequence", [&] {
            // Has no initial value, which is fine only because it is inserted after a read that
            // returned true.
            Bytes32 fingerprint;
            if (!ValueIO<Bytes32>::read(r, fingerprint)) return false;
            // insert() gives second == false when the fingerprint is already there. A new one
            // yields true and skips the error; a repeated one returns the result of custom(), like
            // the other error returns.
            return out.insert(fingerprint).second || r.custom("duplicate revoked fingerprint");
        });
    }
};

// Uses the two readers above through the types of "devices" and "revoked_fingerprints". In the
// array form the positions are checkpoint, devices, fingerprints.
QUORALIN_RECORD(RosterSnapshotRecord, "VerifiedRoster",
                field("checkpoint", &R::checkpoint), field("devices", &R::devices),
                field("revoked_fingerprints", &R::revoked_fingerprints));

// ---- session ----

QUORALIN_RECORD(StoredSession, "StoredSession",
                field("version", &R::version), field("access_token", &R::access_token),
                field("refresh_token", &R::refresh_token, dflt),
                field("access_expires_at", &R::access_expires_at, dflt),
                field("refresh_expires_at", &R::refresh_expires_at, dflt));
// No field is defaulted, in contrast to StoredSession: an answer lacking a token or an expiry is
// refused instead of becoming a session with an empty one.
QUORALIN_RECORD(RefreshedSession, "RefreshedSession",
                field("access_token", &R::access_token), field("refresh_token", &R::refresh_token),
                field("access_expires_at", &R::access_expires_at), field("refresh_expires_at", &R::refresh_expires_at));
QUORALIN_RECORD(RefreshSessionRequest, "RefreshSessionRequest", field("refresh_token", &R::refresh_token));
// "boundary" is required as a whole, though inside it the commit time may still be missing.
QUORALIN_RECORD(LinkedDeviceCredentials, "LinkedDeviceCredentials",
                field("device_id", &R::device_id), field("access_token", &R::access_token),
                field("refresh_token", &R::refresh_token), field("access_expires_at", &R::access_expires_at),
                field("refresh_expires_at", &R::refresh_expires_at), field("boundary", &R::boundary));

// ---- sync and conversations ----

QUORALIN_RECORD(SyncV2Event, "SyncV2Event",
                field("server_sequence", &R::server_sequence), field("event_order", &R::event_order),
                field("conversation_id", &R::conversation_id), field("sender_device_id", &R::sender_device_id),
                field("client_event_id", &R::client_event_id), field("event_kind", &R::event_kind),
                field("created_at", &R::created_at), field("ciphertext", &R::ciphertext));
// has_more starts as false in the struct but is required here, so an answer without it is an error
// and not taken for the last page.
QUORALIN_RECORD(SyncV2Response, "SyncV2Response",
                field("events", &R::events), field("next_cursor", &R::next_cursor), field("has_more", &R::has_more));
QUORALIN_RECORD(SyncErrorResponse, "SyncErrorResponse",
                field("code", &R::code), field("message", &R::message), field("retryable", &R::retryable));
QUORALIN_RECORD(SyncAckRequest, "SyncAckRequest", field("cursor", &R::cursor));
QUORALIN_RECORD(RecoverCursorResponse, "RecoverCursorResponse",
                field("cursor", &R::cursor), field("acknowledged_event_order", &R::acknowledged_event_order));
// The kind is any text at this level, so one conversation of an unfamiliar kind does not make the
// whole directory unreadable.
QUORALIN_RECORD(V2Conversation, "V2Conversation",
                field("conversation_id", &R::conversation_id), field("kind", &R::kind), field("title", &R::title, opt),
                field("member_device_ids", &R::member_device_ids), field("created_at", &R::created_at));
QUORALIN_RECORD(V2ConversationsResponse, "V2ConversationsResponse", field("conversations", &R::conversations));
// Here the id's key is "id", not "conversation_id", and the kind is the enum: a text other than
// "direct" or "group" fails the read, though V2Conversation would accept it.
QUORALIN_RECORD(Conversation, "Conversation",
                field("id", &R::id), field("kind", &R::kind), field("member_device_ids", &R::member_device_ids),
                field("created_at", &R::created_at));
QUORALIN_RECORD(CreateConversationResponse, "CreateConversationResponse", field("conversation", &R::conversation));
// The title has no Written::omit_if_empty, so a request without one still carries the key, with
// null as its value.
QUORALIN_RECORD(CreateConversationRequest, "CreateConversationRequest",
                field("kind", &R::kind), field("member_device_ids", &R::member_device_ids),
                field("title", &R::title, opt));
// The key bytes use the plain form of Bytes, an array of numbers: the bytes 01 ff go out as
// [1,255], not as base64.
QUORALIN_RECORD(ActivateRequest, "ActivateRequest",
                field("invite_token", &R::invite_token), field("display_name", &R::display_name),
                field("device_public_key", &R::device_public_key));
QUORALIN_RECORD(ActivateResponse, "ActivateResponse",
                field("user_id", &R::user_id), field("device_id", &R::device_id), field("access_token", &R::access_token));

// ---- outbox and delivery ----

QUORALIN_RECORD(V2EventEnvelope, "V2EventEnvelope",
                field("recipient_device_id", &R::recipient_device_id), field("ciphertext", &R::ciphertext));
QUORALIN_RECORD(V2EventRoster, "V2EventRoster",
                field("account_id", &R::account_id), field("sequence", &R::sequence), field("head_hash", &R::head_hash),
                field("revocation_epoch", &R::revocation_epoch));
QUORALIN_RECORD(V2OutboxPayload, "V2OutboxPayload", field("rosters", &R::rosters), field("envelopes", &R::envelopes));
QUORALIN_RECORD(SendV2EventResponse, "SendV2EventResponse",
                field("server_sequence", &R::server_sequence), field("event_order", &R::event_order),
                field("duplicate", &R::duplicate), field("rosters", &R::rosters));
// Takes over the rosters and envelopes of a V2OutboxPayload and adds the two ids and the event
// kind. The keys stand in alphabetical order, unlike those of the payload, where rosters come
// first.
QUORALIN_RECORD(SendV2EventRequest, "SendV2EventRequest",
                field("client_event_id", &R::client_event_id), field("conversation_id", &R::conversation_id),
                field("envelopes", &R::envelopes), field("event_kind", &R::event_kind), field("rosters", &R::rosters));
// The same three keys as TrustSummary, kept as a type of its own; a key added to one does not
// reach the other.
QUORALIN_RECORD(DeliveryBoundary, "DeliveryBoundary",
                field("sequence", &R::sequence), field("head_hash", &R::head_hash),
                field("revocation_epoch", &R::revocation_epoch));
// The {} fills the place of a second key, which this field does not have. With dflt and
// omit_if_empty together, a missing bundle is accepted on reading and leaves no key behind on
// writing.
QUORALIN_RECORD(DeliveryDevice, "DeliveryDevice", field("device_id", &R::device_id), field("key_bundle", &R::key_bundle),
                field("device_key_bundle", &R::device_key_bundle, dflt, {}, Written::omit_if_empty));
QUORALIN_RECORD(DeliveryAccount, "DeliveryAccount",
                field("account_id", &R::account_id), field("boundary", &R::boundary), field("devices", &R::devices));
QUORALIN_RECORD(DeliveryRoster, "DeliveryRoster",
                field("conversation_id", &R::conversation_id), field("accounts", &R::accounts));
QUORALIN_RECORD(GroupOlmEntry, "GroupOlmEntry",
                field("recipient_device_id", &R::recipient_device_id), field("ciphertext", &R::ciphertext));
QUORALIN_RECORD(GroupOlmEnvelope, "GroupOlmEnvelope",
                field("version", &R::version), field("conversation_id", &R::conversation_id),
                field("client_event_id", &R::client_event_id), field("entries", &R::entries));
QUORALIN_RECORD(UploadBlobRequest, "UploadBlobRequest",
                field("conversation_id", &R::conversation_id), field("ciphertext", &R::ciphertext));
QUORALIN_RECORD(UploadBlobResponse, "UploadBlobResponse",
                field("blob_id", &R::blob_id), field("ciphertext_size", &R::ciphertext_size));
QUORALIN_RECORD(PublishKeyBundleRequest, "PublishKeyBundleRequest", field("key_bundle", &R::key_bundle));

// ---- contents ----

QUORALIN_RECORD(AttachmentThumbnail, "AttachmentThumbnail", field("mime", &R::mime), field("data", &R::data));
QUORALIN_RECORD(AttachmentChunkContent, "AttachmentChunkContent",
                field("index", &R::index), field("count", &R::count), field("blob_id", &R::blob_id),
                field("plaintext_size", &R::plaintext_size), field("ciphertext_size", &R::ciphertext_size),
                field("ciphertext_sha256", &R::ciphertext_sha256), field("key", &R::key), field("nonce", &R::nonce));
// An attachment with neither thumbnail nor chunks is written with the eleven keys before them;
// each of the two adds its key only when it holds something, and either may be absent on reading.
QUORALIN_RECORD(AttachmentContent, "AttachmentContent",
                field("version", &R::version), field("blob_id", &R::blob_id),
                field("conversation_id", &R::conversation_id), field("client_event_id", &R::client_event_id),
                field("file_name", &R::file_name), field("mime", &R::mime), field("plaintext_size", &R::plaintext_size),
                field("ciphertext_size", &R::ciphertext_size), field("ciphertext_sha256", &R::ciphertext_sha256),
                field("key", &R::key), field("nonce", &R::nonce),
                field("thumbnail", &R::thumbnail, dflt, {}, Written::omit_if_empty),
                field("chunks", &R::chunks, dflt, {}, Written::omit_if_empty));
// "waveform" may be absent on reading, but without omit_if_empty an empty one is still written,
// unlike an attachment's thumbnail.
QUORALIN_RECORD(VoiceNoteContent, "VoiceNoteContent",
                field("version", &R::version), field("blob_id", &R::blob_id),
                field("conversation_id", &R::conversation_id), field("client_event_id", &R::client_event_id),
                field("mime", &R::mime), field("duration_ms", &R::duration_ms), field("waveform", &R::waveform, dflt),
                field("plaintext_size", &R::plaintext_size), field("ciphertext_size", &R::ciphertext_size),
                field("ciphertext_sha256", &R::ciphertext_sha256), field("key", &R::key), field("nonce", &R::nonce));
// Both keys may be absent independently, so {} reads as an empty preview, and a type without data
// is not refused here.
QUORALIN_RECORD(PendingAttachmentPreview, "PendingAttachmentPreview",
                field("thumbnail_mime", &R::thumbnail_mime, dflt), field("thumbnail_data", &R::thumbnail_data, dflt));

// ---- calls ----

// The tagged payload: "kind" names the variant (only "opaque"), the other keys are its fields.
template <>
struct ValueIO<RtcSignalPayload, Plain> {
    // Shared by read() and convert(), so a value of the wrong type gives the same wording from
    // text and from a parsed value.
    static constexpr std::string_view expecting = "internally tagged enum RtcSignalPayload";

    // Checks the tag and stores nothing, as RtcSignalPayload has a single variant. Both the object
    // and the array form go through it.
    static bool read_tag(Reader& r) {
        if (r.peek_ws() != '"') return r.invalid_type("variant identifier");
        std::string_view tag;
        if (!r.parse_string(tag)) return false;
        if (tag != "opaque") return r.custom("unknown variant `" + std::string(tag) + "`, expected `opaque`");
        return true;
    }

    // Accepts an object with its keys in any order, or the array ["opaque", text]. On false,
    // out.ciphertext may already have been overwritten.
    static bool read(Reader& r, RtcSignalPayload& out) {
        int c = r.peek_ws();
        if (c == '{') {
            if (!r.enter()) return false;
            r.bump();
            // kind and ciphertext record which keys were seen; they serve the duplicate test
            // inside the loop and the missing-field test after it.
            bool kind = false, ciphertext = false, has = false;
            std::string_view key;
            if (!r.first_key(has, key)) return false;
            while (has) {
                if (key == "kind") {
                    // Tested before the second value is read, so a repeated key is reported even
                    // when its value is bad as well.
                    if (kind) return r.custom("duplicate field `kind`");
                    kind = true;
                    if (!read_tag(r)) return false;
                } else if (key == "ciphertext") {
                    if (ciphertext) return r.custom("duplicate field `ciphertext`");
                    ciphertext = true;
                    // Stored at once even if "kind" has not come yet. That works only while there
                    // is one variant; with a second, the text would have to be held until the tag
                    // is known.
                    if (!ValueIO<std::string>::read(r, out.ciphertext)) return false;
                } else if (!r.skip_value()) {
                    // Keys other than the two are ignored, but their values must still be passed
                    // over, and one that cannot be skipped fails the read.
                    return false;
                }
                if (!r.next_key(has, key)) return false;
            }
            // Only the end of the object shows that a key is missing. For {} the tag is the one
            // reported, as in convert().
            if (!kind) return r.custom("missing field `kind`");
            if (!ciphertext) return r.custom("missing field `ciphertext`");
            r.leave();
            return true;
        }
        if (c == '[') {
            if (!r.enter()) return false;
            r.bump();
            bool has = false;
            if (!r.first_element(has)) return false;
            if (!has) return r.custom("missing field `kind`");
            if (!read_tag(r)) return false;
            if (!r.next_element(has)) return false;
            // Lengths leave out the tag, so ["opaque"] counts as 0 elements.
            if (!has) return r.invalid_length(0, "struct variant RtcSignalPayload::Opaque with 1 element");
            if (!ValueIO<std::string>::read(r, out.ciphertext)) return false;
            // Starts at 1 for the text just read. Surplus elements are skipped to the end so that
            // the error can give the full number: ["opaque","x",1,2] reports 3.
            std::size_t count = 1;
            if (!r.next_element(has)) return false;
            while (has) {
                ++count;
                if (!r.skip_value() || !r.next_element(has)) return false;
            }
            if (count != 1) return r.invalid_length(count, "1 element in sequence");
            r.leave();
            return true;
        }
        return r.invalid_type(expecting);
    }

    // The same rules for a value that is already parsed, with matching messages. The tag is
    // checked before the text is looked up, so a wrong kind is reported first, whereas read()
    // reports whichever fault comes first in the text. Other keys are simply not looked at.
    static bool convert(const Value& v, RtcSignalPayload& out, ValueCtx& c) {
        auto tag_ok = [&c](const Value& t) {
            // Has to come first: get_ref throws when the value is not a string.
            if (!t.is_string()) return c.invalid_type(t, "variant identifier");
            if (t.get_ref<const std::string&>() != "opaque")
                return c.fail("unknown variant `" + t.get<std::string>() + "`, expected `opaque`");
            return true;
        };
        if (v.is_object()) {
            // find() is used because indexing a constant object with a key it lacks is not
            // allowed.
            auto kind = v.find("kind");
            if (kind == v.end()) return c.fail("missing field `kind`");
            if (!tag_ok(*kind)) return false;
            auto text = v.find("ciphertext");
            if (text == v.end()) return c.fail("missing field `ciphertext`");
            return ValueIO<std::string>::convert(*text, out.ciphertext, c);
        }
        if (v.is_array()) {
            if (v.empty()) return c.fail("missing field `kind`");
            // Runs before the length test, so ["other"] is an unknown variant and not a wrong
            // length, just as in read().
            if (!tag_ok(v[0])) return false;
            // Two elements are the tag and the text. One alone reports length 0, and four report 4
            // - 1 = 3, the numbers read() gives.
            if (v.size() != 2)
                return v.size() < 2 ? c.invalid_length(0, "struct variant RtcSignalPayload::Opaque with 1 element")
                                    : c.invalid_length(v.size() - 1, "1 element in sequence");
            return ValueIO<std::string>::convert(v[1], out.ciphertext, c);
        }
        return c.invalid_type(v, expecting);
    }

    // Writes the object form only, tag first: the text abc becomes
    // {"kind":"opaque","ciphertext":"abc"}. raw() copies its argument as it stands, so the
    // ciphertext has to go through string().
    static void write(Writer& w, const RtcSignalPayload& p) {
        w.raw("{\"kind\":\"opaque\",\"ciphertext\":");
        w.string(p.ciphertext);
        w.raw('}');
    }
};


// The two times have neither TimestampForm nor a second key, unlike the expiry of
// DeviceLinkSummary, so date texts and other key names are not provided for.
QUORALIN_RECORD(CallOfferContent, "CallOfferContent",
                field("version", &R::version), field("call_id", &R::call_id),
                field("conversation_id", &R::conversation_id), field("key", &R::key),
                field("issued_at_ms", &R::issued_at_ms), field("expires_at_ms", &R::expires_at_ms));
QUORALIN_RECORD(CallControlContent, "CallControlContent",
                field("version", &R::version), field("call_id", &R::call_id),
                field("conversation_id", &R::conversation_id), field("action", &R::action));
// The sender is required on reading but never written. An envelope written here therefore cannot
// be read back through this table until something has added "sender_device_id".
QUORALIN_RECORD(RtcSignalEnvelope, "RtcSignalEnvelope",
                field("type", &R::type), field("version", &R::version), field("call_id", &R::call_id),
                field("conversation_id", &R::conversation_id),
                field("sender_device_id", &R::sender_device_id, req, {}, Written::never),
                field("target_device_id", &R::target_device_id), field("payload", &R::payload));
QUORALIN_RECORD(IceServer, "IceServer",
                field("urls", &R::urls), field("username", &R::username, opt), field("credential", &R::credential, opt));
QUORALIN_RECORD(IceConfigResponse, "IceConfigResponse",
                field("ice_servers", &R::ice_servers), field("ttl_seconds", &R::ttl_seconds));

// ---- device linking ----

QUORALIN_RECORD(CreateDeviceLinkResponse, "Response",
                field("link_id", &R::link_id), field("state", &R::state), field("expires_at", &R::expires_at),
                field("trust", &R::trust));
// The expiry is found under either key, as a number or a strict date text. The seven fields after
// it are defaulted, so a summary with just id, state and expiry can be read.
QUORALIN_RECORD(DeviceLinkSummary, "DeviceLinkSummary",
                field("link_id", &R::link_id), field("state", &R::state),
                field<TimestampForm>("expires_at_ms", &R::expires_at_ms, req, "expires_at"),
                field("target_name", &R::target_name, dflt), field("target_platform", &R::target_platform, dflt),
                field("sas", &R::sas, dflt), field("target_device_id", &R::target_device_id, dflt),
                field("target_bundle", &R::target_bundle, dflt), field("transcript_hash", &R::transcript_hash, dflt),
                field("target_pop", &R::target_pop, dflt));
QUORALIN_RECORD(NoiseRelayFrame, "NoiseRelayFrame",
                field("sender_role", &R::sender_role), field("frame_sequence", &R::frame_sequence),
                field("frame", &R::frame));
QUORALIN_RECORD(NoiseRelayResponse, "NoiseRelayResponse",
                field("protocol_version", &R::protocol_version), field("capability_hash", &R::capability_hash),
                field("origin_hash", &R::origin_hash), field("expires_at", &R::expires_at),
                field("peer_frames", &R::peer_frames));
QUORALIN_RECORD(PresenceChallengeResponse, "Response",
                field("challenge_id", &R::challenge_id), field("message", &R::message),
                field("issued_at", &R::issued_at), field("expires_at", &R::expires_at));
QUORALIN_RECORD(BootstrapCredential, "BootstrapCredential",
                field("bootstrap_credential", &R::bootstrap_credential), field("expires_at", &R::expires_at));
QUORALIN_RECORD(PendingAdmit, "PendingAdmit",
                field("transition_body", &R::transition_body), field("transition_signature", &R::transition_signature));

// ---- end-to-end ----

QUORALIN_RECORD(UnsignedDeviceKeyBundle, "UnsignedDeviceKeyBundle",
                field("version", &R::version), field("device_id", &R::device_id),
                field("curve25519", &R::curve25519), field("ed25519", &R::ed25519),
                field("fallback_key", &R::fallback_key));
// The five keys of UnsignedDeviceKeyBundle in the same order, then the signature. The two lists
// are separate, so a change to one has to be repeated in the other to keep them alike.
QUORALIN_RECORD(DeviceKeyBundle, "DeviceKeyBundle",
                field("version", &R::version), field("device_id", &R::device_id),
                field("curve25519", &R::curve25519), field("ed25519", &R::ed25519),
                field("fallback_key", &R::fallback_key), field("signature", &R::signature));
QUORALIN_RECORD(OlmMessage, "OlmMessage", field("type", &R::type), field("body", &R::body));
QUORALIN_RECORD(OlmEnvelope, "OlmEnvelope",
                field("version", &R::version), field("sender_device_id", &R::sender_device_id),
                field("sender_curve25519", &R::sender_curve25519),
                field("recipient_device_id", &R::recipient_device_id),
                field("recipient_curve25519", &R::recipient_curve25519), field("olm_message", &R::olm_message));
// Carries sender and recipient ids inside the content, under the same keys as OlmEnvelope. The
// table only reads them; it does not compare them with the envelope's.
QUORALIN_RECORD(BoundContent, "BoundContent",
                field("version", &R::version), field("conversation_id", &R::conversation_id),
                field("sender_device_id", &R::sender_device_id),
                field("recipient_device_id", &R::recipient_device_id),
                field("client_event_id", &R::client_event_id), field("content_kind", &R::content_kind),
                field("body", &R::body));
QUORALIN_RECORD(EncryptedSession, "EncryptedSession",
                field("peer_device_id", &R::peer_device_id), field("pickle", &R::pickle));
// "public_bundle", "sessions" and "peer_pins" are read by the rules of their own member types;
// none is defaulted, so a snapshot without one of them is refused.
QUORALIN_RECORD(EncryptedSnapshot, "EncryptedSnapshot",
                field("version", &R::version), field("device_id", &R::device_id),
                field("public_bundle", &R::public_bundle), field("account_pickle", &R::account_pickle),
                field("sessions", &R::sessions), field("peer_pins", &R::peer_pins));

// ---- update ----

QUORALIN_RECORD(WindowsUpdateManifest, "WindowsUpdateManifest",
                field("version", &R::version), field("installerUrl", &R::installer_url), field("sha256", &R::sha256));

#undef QUORALIN_RECORD

}  // namespace quoralin::records::json_detail
