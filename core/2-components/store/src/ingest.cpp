#include "ingest.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "connect.hpp"
#include "on_connection.hpp"
#include "snapshot.hpp"

namespace quoralin::client_core::store {
namespace {

constexpr std::uint64_t kMaxStorableSequence = std::numeric_limits<std::int64_t>::max();

struct ExistingCopy {
    std::string content_kind;
    Bytes plaintext;
};

Result<std::optional<ExistingCopy>> decrypted_copy(sql::Connection& conn, const Uuid& client_event_id) {
    QS_ASSIGN(auto st, conn.prepare("SELECT content_kind, plaintext FROM decrypted_messages WHERE client_event_id = ?1"));
    st.bind(1, client_event_id);
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::optional<ExistingCopy>{};
    ExistingCopy copy;
    QS_ASSIGN(copy.content_kind, st.text(0));
    QS_ASSIGN(copy.plaintext, st.blob(1));
    return std::optional<ExistingCopy>(std::move(copy));
}

Result<std::optional<std::string>> decrypted_kind(sql::Connection& conn, const Uuid& client_event_id) {
    QS_ASSIGN(auto st, conn.prepare("SELECT content_kind FROM decrypted_messages WHERE client_event_id = ?1"));
    st.bind(1, client_event_id);
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::optional<std::string>{};
    QS_ASSIGN(auto kind, st.text(0));
    return std::optional<std::string>(std::move(kind));
}

Result<std::optional<std::string>> local_device_text(sql::Connection& conn) {
    QS_ASSIGN(auto st, conn.prepare("SELECT device_id FROM local_account WHERE singleton = 1"));
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::optional<std::string>{};
    return st.opt_text(0);
}

// The account's other devices as last verified (their text forms).
Result<std::unordered_set<std::string>> account_device_texts(sql::Connection& conn) {
    std::unordered_set<std::string> out;
    QS_ASSIGN(auto st, conn.prepare("SELECT device_id FROM local_account_devices"));
    for (;;) {
        QS_ASSIGN(bool row, st.step());
        if (!row) return out;
        QS_ASSIGN(auto id, st.text(0));
        out.insert(std::move(id));
    }
}

Result<std::int64_t> read_pointer(sql::Connection& conn, const Uuid& conversation_id) {
    QS_ASSIGN(auto st, conn.prepare("SELECT last_read_sequence FROM conversation_read_state WHERE conversation_id = ?1"));
    st.bind(1, conversation_id);
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::int64_t{0};
    QS_ASSIGN(auto pointer, st.opt_integer(0));
    return pointer.value_or(0);
}

// What the events of one conversation do to its rows, gathered over the batch and written once:
// a page comes from a few conversations, and a write per event and row cost more than the events.
struct ConversationTally {
    Uuid id;
    std::int64_t read_pointer = 0;
    std::int64_t max_sequence = 0;
    std::optional<Uuid> first_foreign;  // the first sender that is not this account's, in batch order
    std::int64_t added = 0;             // newly cached events
    std::int64_t unread = 0;
    const CachedEvent* latest = nullptr;  // the newly cached event with the highest sequence
};

Status write_summary(sql::Connection& conn, const ConversationTally& c) {
    const CachedEvent& event = *c.latest;
    // An event whose plaintext is already known (our own, acknowledged after it was queued) is
    // summarised as decrypted: the decryption pass skips it, so nothing would correct it later.
    QS_ASSIGN(auto copy, decrypted_copy(conn, event.client_event_id));
    QS_ASSIGN(auto st, conn.prepare(R"sql(
INSERT INTO conversation_summary_projection (
    conversation_id, latest_sequence, latest_created_at_ms, latest_client_event_id, latest_event_kind,
    latest_body, latest_decrypted, latest_content_kind, unread_count, cached_event_count)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)
ON CONFLICT(conversation_id) DO UPDATE SET
    cached_event_count = cached_event_count + excluded.cached_event_count,
    unread_count = unread_count + excluded.unread_count,
    latest_created_at_ms = CASE WHEN excluded.latest_sequence >= latest_sequence
                                THEN excluded.latest_created_at_ms ELSE latest_created_at_ms END,
    latest_client_event_id = CASE WHEN excluded.latest_sequence >= latest_sequence
                                  THEN excluded.latest_client_event_id ELSE latest_client_event_id END,
    latest_event_kind = CASE WHEN excluded.latest_sequence >= latest_sequence
                             THEN excluded.latest_event_kind ELSE latest_event_kind END,
    latest_body = CASE WHEN excluded.latest_sequence >= latest_sequence
                       THEN excluded.latest_body ELSE latest_body END,
    latest_decrypted = CASE WHEN excluded.latest_sequence >= latest_sequence
                            THEN excluded.latest_decrypted ELSE latest_decrypted END,
    latest_content_kind = CASE WHEN excluded.latest_sequence >= latest_sequence
                               THEN excluded.latest_content_kind ELSE latest_content_kind END,
    latest_sequence = MAX(latest_sequence, excluded.latest_sequence)
)sql"));
    st.bind(1, c.id).bind(2, static_cast<std::int64_t>(event.server_sequence)).bind(3, event.created_at.unix_ms());
    st.bind(4, event.client_event_id).bind(5, event.event_kind);
    st.bind(6, copy ? copy->plaintext : event.ciphertext);
    st.bind(7, std::int64_t{copy ? 1 : 0});
    st.bind(8, copy ? copy->content_kind : std::string("text"));
    st.bind(9, c.unread).bind(10, c.added);
    return st.run();
}

}  // namespace

bool counts_as_unread(std::string_view kind) {
    return kind != "edit" && kind != "delete" && kind != "call_answer" && kind != "call_reject" && kind != "call_hangup";
}

Status ingest_events(sql::Connection& conn, std::span<const CachedEvent> events) {
    for (const auto& event : events)
        if (event.server_sequence > kMaxStorableSequence) return fail(kOutOfRangeSequence);
    QS_ASSIGN(auto local_device, local_device_text(conn));
    const std::string unread_unless = local_device.value_or("");
    QS_ASSIGN(auto account_devices, account_device_texts(conn));
    std::vector<ConversationTally> tallies;
    for (const auto& event : events) {
        const auto sequence = static_cast<std::int64_t>(event.server_sequence);
        auto tally = std::find_if(tallies.begin(), tallies.end(),
                                  [&](const ConversationTally& t) { return t.id == event.conversation_id; });
        if (tally == tallies.end()) {
            // The conversation as its first event here describes it, when it is new.
            QS_TRY(sql::run(conn,
                            "INSERT INTO local_conversations (conversation_id, kind, title, default_title, "
                            "created_at_ms, last_sequence) VALUES (?1, 'direct', '', 'direct', ?2, ?3) "
                            "ON CONFLICT(conversation_id) DO NOTHING",
                            event.conversation_id, event.created_at.unix_ms(), sequence));
            ConversationTally fresh;
            fresh.id = event.conversation_id;
            fresh.max_sequence = sequence;
            QS_ASSIGN(fresh.read_pointer, read_pointer(conn, event.conversation_id));
            tallies.push_back(std::move(fresh));
            tally = std::prev(tallies.end());
        }
        tally->max_sequence = std::max(tally->max_sequence, sequence);
        const std::string sender = event.sender_device_id.to_string();
        const bool own = sender == unread_unless || account_devices.contains(sender);
        if (!tally->first_foreign && local_device && !own) tally->first_foreign = event.sender_device_id;

        QS_ASSIGN(auto st, conn.prepare(
                               "INSERT INTO cached_events (server_sequence, conversation_id, sender_device_id, "
                               "client_event_id, event_kind, ciphertext, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                               // An event already cached, found by either of its keys; nothing else is ignored.
                               "ON CONFLICT(server_sequence) DO NOTHING ON CONFLICT(client_event_id) DO NOTHING"));
        st.bind(1, sequence).bind(2, event.conversation_id).bind(3, sender);
        st.bind(4, event.client_event_id).bind(5, event.event_kind).bind(6, event.ciphertext);
        st.bind(7, records::format_rfc3339(event.created_at, records::UtcSuffix::plus_zero));
        QS_TRY(st.run());
        if (st.changes() != 1) continue;
        ++tally->added;
        if (!tally->latest || sequence > static_cast<std::int64_t>(tally->latest->server_sequence)) tally->latest = &event;
        if (!own && sequence > tally->read_pointer) {
            QS_ASSIGN(auto kind, decrypted_kind(conn, event.client_event_id));
            if (!kind || counts_as_unread(*kind)) ++tally->unread;
        }
    }
    for (const auto& tally : tallies) {
        if (tally.latest) QS_TRY(write_summary(conn, tally));
        QS_TRY(sql::run(conn,
                        "UPDATE local_conversations SET last_sequence = MAX(last_sequence, ?2), "
                        "peer_device_id = CASE WHEN peer_device_id IS NULL AND kind = 'direct' AND ?3 IS NOT NULL "
                        "THEN ?3 ELSE peer_device_id END WHERE conversation_id = ?1",
                        tally.id, tally.max_sequence,
                        tally.first_foreign ? std::optional<std::string>(tally.first_foreign->to_string()) : std::nullopt));
    }
    return {};
}

Status ingest_event(sql::Connection& conn, const CachedEvent& event) { return ingest_events(conn, {&event, 1}); }

namespace {

// The decrypted copy, with the unread correction; the summary's latest fields only when the
// caller does not know that no conversation has this event as its latest.
Status store_decrypted_copy(sql::Connection& conn, const Uuid& client_event_id, std::string_view content_kind,
                            std::span<const std::uint8_t> plaintext, bool maybe_latest) {
    std::optional<std::string> old_kind;
    {
        QS_ASSIGN(auto st, conn.prepare("SELECT content_kind FROM decrypted_messages WHERE client_event_id = ?1"));
        st.bind(1, client_event_id);
        QS_ASSIGN(bool row, st.step());
        if (row) {
            QS_ASSIGN(old_kind, st.text(0));
        }
    }
    const Bytes body(plaintext.begin(), plaintext.end());
    QS_TRY(sql::run(conn, "INSERT OR REPLACE INTO decrypted_messages (client_event_id, content_kind, plaintext) "
                          "VALUES (?1, ?2, ?3)",
                    client_event_id, content_kind, body));
    // The ingest counted an undecrypted event as text; correct by the difference of the kinds.
    std::int64_t correction = (old_kind && !counts_as_unread(*old_kind)) ? 0 : -1;
    if (counts_as_unread(content_kind)) correction += 1;
    if (correction != 0) {
        QS_TRY(sql::run(conn,
                        std::string("UPDATE conversation_summary_projection SET unread_count = MAX(0, unread_count + ?2) "
                                    "WHERE conversation_id = (SELECT e.conversation_id FROM cached_events e "
                                    "WHERE e.client_event_id = ?1 AND e.sender_device_id != ") +
                            kLocalDeviceSql + " AND e.sender_device_id NOT IN " + kAccountDevicesSql +
                            " AND e.server_sequence > COALESCE((SELECT r.last_read_sequence FROM conversation_read_state r "
                            "WHERE r.conversation_id = e.conversation_id), 0))",
                        client_event_id, correction));
    }
    // A deletion takes the message it names out of the unread count at once.
    if (content_kind == "delete") {
        QS_ASSIGN(auto st, conn.prepare("SELECT conversation_id FROM cached_events WHERE client_event_id = ?1"));
        st.bind(1, client_event_id);
        QS_ASSIGN(bool row, st.step());
        if (row) {
            QS_ASSIGN(auto conversation, st.text(0));
            if (auto id = Uuid::parse(conversation)) QS_TRY(recount_unread(conn, *id));
        }
    }
    if (!maybe_latest) return {};
    return sql::run(conn,
                    "UPDATE conversation_summary_projection SET latest_body = ?2, latest_decrypted = 1, "
                    "latest_content_kind = ?3 WHERE latest_client_event_id = ?1",
                    client_event_id, body, content_kind);
}

}  // namespace

Status store_decrypted_message(sql::Connection& conn, const Uuid& client_event_id, std::string_view content_kind,
                               std::span<const std::uint8_t> plaintext) {
    return store_decrypted_copy(conn, client_event_id, content_kind, plaintext, true);
}

Result<SyncBatchOutcome> apply_sync_batch(const ClientStore& store, std::span<const CachedEvent> events,
                                          std::string_view next_cursor, Durability durability) {
    if (next_cursor.empty() || next_cursor.size() > 1024) return fail("v2 sync cursor has invalid length");
    QS_ASSIGN(auto conn, connect(store, durability));
    return apply_sync_batch_on(conn, events, next_cursor);
}

Result<SyncBatchOutcome> apply_sync_batch_on(sql::Connection& conn, std::span<const CachedEvent> events,
                                             std::string_view next_cursor) {
    if (next_cursor.empty() || next_cursor.size() > 1024) return fail("v2 sync cursor has invalid length");
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    SyncBatchOutcome outcome;
    const auto unstorable = [](const CachedEvent& e) { return e.server_sequence > kMaxStorableSequence; };
    if (std::none_of(events.begin(), events.end(), unstorable)) {
        QS_TRY(ingest_events(conn, events));
    } else {
        std::vector<CachedEvent> storable;
        for (const auto& event : events) {
            if (!unstorable(event)) {
                storable.push_back(event);
                continue;
            }
            // One unstorable event must not block the page (and with it every later page).
            store_log("skipped sync event " + event.client_event_id.to_string() + " of conversation " +
                      event.conversation_id.to_string() + ": server sequence " + std::to_string(event.server_sequence) +
                      " does not fit the store");
            ++outcome.skipped_events;
        }
        QS_TRY(ingest_events(conn, storable));
    }
    QS_TRY(tx.commit());
    return outcome;
}

namespace {

Result<std::vector<UndecryptedEvent>> undecrypted_events_of_kinds_on(sql::Connection& conn,
                                                                     std::initializer_list<std::string_view> kinds) {
    std::vector<UndecryptedEvent> out;
    if (kinds.size() == 0) return out;
    // One pass over the cache in its own order for all the kinds, grouped by kind here: sorted in
    // SQL, every ciphertext would be copied through a temporary tree and back.
    std::string in;
    for (std::size_t i = 1; i <= kinds.size(); ++i) in += (i > 1 ? ", ?" : "?") + std::to_string(i);
    QS_ASSIGN(auto st, conn.prepare(
                           "SELECT e.client_event_id, e.conversation_id, e.sender_device_id, e.event_kind, e.ciphertext "
                           "FROM cached_events e WHERE e.event_kind IN (" + in + ") AND NOT EXISTS "
                           "(SELECT 1 FROM decrypted_messages d WHERE d.client_event_id = e.client_event_id) "
                           "ORDER BY e.server_sequence"));
    int index = 0;
    for (auto kind : kinds) st.bind(++index, kind);
    for (;;) {
        QS_ASSIGN(bool row, st.step());
        if (!row) break;
        UndecryptedEvent e;
        QS_ASSIGN(e.client_event_id, st.uuid(0));
        QS_ASSIGN(e.conversation_id, st.uuid(1));
        QS_ASSIGN(e.sender_device_id, st.uuid(2));
        QS_ASSIGN(e.event_kind, st.text(3));
        QS_ASSIGN(e.ciphertext, st.blob(4));
        out.push_back(std::move(e));
    }
    // Those of the first kind, then those of the next, each still in sequence order.
    const auto rank = [&](const UndecryptedEvent& e) {
        return std::find(kinds.begin(), kinds.end(), std::string_view(e.event_kind)) - kinds.begin();
    };
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return out;
}

Status save_decryption_batch_on(sql::Connection& conn, std::span<const DecryptedMessage> messages,
                                const SnapshotExpectation& expected, std::span<const std::uint8_t> encrypted_snapshot) {
    bool empty_plaintext = false;
    for (const auto& m : messages) empty_plaintext = empty_plaintext || m.plaintext.empty();
    if (messages.empty() || encrypted_snapshot.empty() || empty_plaintext)
        return fail("decryption batch and crypto snapshot cannot be empty");
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    // The conversations' latest events, read once: storing copies does not change which they are,
    // and most of a batch is not among them.
    std::unordered_set<std::string> latest;
    {
        QS_ASSIGN(auto st, conn.prepare("SELECT latest_client_event_id FROM conversation_summary_projection "
                                        "WHERE latest_client_event_id IS NOT NULL"));
        for (;;) {
            QS_ASSIGN(bool row, st.step());
            if (!row) break;
            if (auto id = st.raw_text(0)) latest.emplace(*id);
        }
    }
    for (const auto& m : messages)
        QS_TRY(store_decrypted_copy(conn, m.client_event_id, m.content_kind, m.plaintext,
                                    latest.contains(m.client_event_id.to_string())));
    QS_TRY(replace_crypto_snapshot(conn, expected, encrypted_snapshot));
    return tx.commit();
}

}  // namespace

Result<std::vector<UndecryptedEvent>> undecrypted_events_of_kind(const ClientStore& store, std::string_view event_kind) {
    return undecrypted_events_of_kinds(store, {event_kind});
}

Result<std::vector<UndecryptedEvent>> undecrypted_events_of_kinds(const ClientStore& store,
                                                                  std::initializer_list<std::string_view> kinds) {
    if (kinds.size() == 0) return std::vector<UndecryptedEvent>{};
    QS_ASSIGN(auto conn, connect(store));
    return undecrypted_events_of_kinds_on(conn, kinds);
}

std::map<Uuid, std::vector<UndecryptedEvent>> group_records_by_id(std::vector<UndecryptedEvent> events) {
    std::map<Uuid, std::vector<UndecryptedEvent>> groups;
    for (auto& e : events) {
        auto key = e.conversation_id;
        groups[key].push_back(std::move(e));
    }
    return groups;
}

Status save_decryption_batch(const ClientStore& store, std::span<const DecryptedMessage> messages,
                             const SnapshotExpectation& expected, std::span<const std::uint8_t> encrypted_snapshot,
                             Durability durability) {
    QS_ASSIGN(auto conn, connect(store, durability));
    return save_decryption_batch_on(conn, messages, expected, encrypted_snapshot);
}

// With a connection shared on this thread the scope takes it for each of its calls only, so
// the operations between them share it too; otherwise the scope holds a connection of its own.
struct IngestScope::Held {
    ClientStore store;
    std::optional<sql::Connection> own;
    std::int64_t cache_size = 0;  // the shared connection's own, put back at the end
    Held(ClientStore s, std::int64_t size) : store(std::move(s)), cache_size(size) {}
    Held(const Held&) = delete;
    ~Held() {
        if (own || !free_shared_connection(store)) return;
        if (auto conn = connect(store))
            if (auto st = conn->prepare("PRAGMA cache_size = " + std::to_string(cache_size))) (void)st->run();
    }
    Result<sql::Connection> lend(std::optional<Durability> durability) {
        if (durability) return connect(store, *durability);
        return connect(store);
    }
};

IngestScope::IngestScope(std::unique_ptr<Held> held) : held_(std::move(held)) {}
IngestScope::IngestScope(IngestScope&&) noexcept = default;
IngestScope& IngestScope::operator=(IngestScope&&) noexcept = default;
IngestScope::~IngestScope() = default;

Result<IngestScope> IngestScope::open(const ClientStore& store) {
    const bool shared = free_shared_connection(store);
    QS_ASSIGN(auto conn, connect(store));
    std::int64_t cache_size = 0;
    {
        QS_ASSIGN(auto st, conn.prepare("PRAGMA cache_size"));
        QS_ASSIGN(bool row, st.step());
        if (row) {
            QS_ASSIGN(cache_size, st.integer(0));
        }
    }
    // Larger than the default cache: a full pass of pages and the rows their triggers write stay
    // in it until they are decrypted.
    {
        QS_ASSIGN(auto st, conn.prepare("PRAGMA cache_size = -8192"));
        QS_TRY(st.run());
    }
    auto held = std::make_unique<Held>(store, cache_size);
    if (!shared) held->own.emplace(std::move(conn));
    return IngestScope(std::move(held));
}

Result<SyncBatchOutcome> IngestScope::apply_sync_batch(std::span<const CachedEvent> events, std::string_view next_cursor,
                                                       Durability durability) {
    if (held_->own) {
        QS_TRY(set_durability(*held_->own, durability));
        return apply_sync_batch_on(*held_->own, events, next_cursor);
    }
    QS_ASSIGN(auto conn, held_->lend(durability));
    return apply_sync_batch_on(conn, events, next_cursor);
}

Result<std::vector<UndecryptedEvent>> IngestScope::undecrypted_events_of_kinds(
    std::initializer_list<std::string_view> kinds) {
    if (held_->own) return undecrypted_events_of_kinds_on(*held_->own, kinds);
    QS_ASSIGN(auto conn, held_->lend(std::nullopt));
    return undecrypted_events_of_kinds_on(conn, kinds);
}

Status IngestScope::save_decryption_batch(std::span<const DecryptedMessage> messages, const SnapshotExpectation& expected,
                                          std::span<const std::uint8_t> encrypted_snapshot, Durability durability) {
    if (held_->own) {
        QS_TRY(set_durability(*held_->own, durability));
        return save_decryption_batch_on(*held_->own, messages, expected, encrypted_snapshot);
    }
    QS_ASSIGN(auto conn, held_->lend(durability));
    return save_decryption_batch_on(conn, messages, expected, encrypted_snapshot);
}

}  // namespace quoralin::client_core::store
