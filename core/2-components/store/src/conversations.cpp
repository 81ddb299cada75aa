// Writing and reading conversation rows and their members.
#include <algorithm>
#include <unordered_set>

#include "connect.hpp"
#include "on_connection.hpp"
#include "ingest.hpp"
#include "title_columns.hpp"
#include "quoralin/store/conversations.hpp"
#include "quoralin/store/text.hpp"

namespace quoralin::client_core::store {
namespace {

bool title_ok(std::string_view title) { return text::within_limit_not_blank(title, 128); }

Status replace_members(sql::Connection& conn, const Conversation& conversation) {
    QS_TRY(sql::run(conn, "DELETE FROM local_conversation_members WHERE conversation_id = ?1", conversation.id));
    for (const auto& device : conversation.member_device_ids)
        QS_TRY(sql::run(conn, "INSERT INTO local_conversation_members (conversation_id, device_id) VALUES (?1, ?2)",
                        conversation.id, device));
    return {};
}

Result<std::optional<Uuid>> local_device(sql::Connection& conn) {
    QS_ASSIGN(auto st, conn.prepare("SELECT device_id FROM local_account WHERE singleton = 1"));
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::optional<Uuid>{};
    QS_ASSIGN(auto device, st.uuid(0));
    return std::optional<Uuid>(device);
}

}  // namespace

namespace {

// The writes of save_conversation inside the caller's transaction.
Status save_conversation_on(sql::Connection& conn, const Conversation& conversation, std::string_view title,
                            const std::optional<Uuid>& peer_device_id) {
    {
        QS_ASSIGN(auto st, conn.prepare(
                               "INSERT INTO local_conversations (conversation_id, kind, title, peer_device_id, created_at_ms) "
                               "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(conversation_id) DO UPDATE SET "
                               "kind = excluded.kind, title = excluded.title, default_title = NULL, "
                               "peer_device_id = CASE WHEN excluded.kind = 'group' THEN NULL "
                               "ELSE COALESCE(excluded.peer_device_id, peer_device_id) END"));
        st.bind(1, conversation.id).bind(2, kind_text(conversation.kind)).bind(3, title);
        if (peer_device_id && conversation.kind == ConversationKind::direct) st.bind(4, *peer_device_id);
        else st.bind_null(4);
        st.bind(5, conversation.created_at.unix_ms());
        QS_TRY(st.run());
    }
    return replace_members(conn, conversation);
}

// The writes of insert_discovered_conversation inside the caller's transaction.
Status insert_discovered_on(sql::Connection& conn, const Conversation& conversation) {
    std::optional<Uuid> peer;
    if (conversation.kind == ConversationKind::direct) {
        QS_ASSIGN(auto me, local_device(conn));
        if (me)
            for (const auto& device : conversation.member_device_ids)
                if (device != *me) {
                    peer = device;
                    break;
                }
    }
    {
        QS_ASSIGN(auto st, conn.prepare(
                               "INSERT INTO local_conversations (conversation_id, kind, title, default_title, peer_device_id, "
                               "created_at_ms) VALUES (?1, ?2, '', ?2, ?3, ?4) ON CONFLICT(conversation_id) DO UPDATE SET "
                               "kind = excluded.kind, "
                               "peer_device_id = CASE WHEN excluded.kind = 'group' THEN NULL "
                               "ELSE COALESCE(peer_device_id, excluded.peer_device_id) END, "
                               "default_title = CASE WHEN default_title = 'direct' THEN excluded.default_title "
                               "ELSE default_title END "
                               "WHERE kind != excluded.kind"));
        st.bind(1, conversation.id).bind(2, kind_text(conversation.kind));
        if (peer) st.bind(3, *peer);
        else st.bind_null(3);
        st.bind(4, conversation.created_at.unix_ms());
        QS_TRY(st.run());
    }
    return replace_members(conn, conversation);
}

bool saved_as_titled_group(const Conversation& conversation, const std::optional<std::string>& title) {
    return conversation.kind == ConversationKind::group && title && title_ok(*title);
}

// True when the stored rows already say what discovery would write: a directory lists every
// conversation on every pass, and nearly always nothing about them changed.
Result<bool> discovery_changes_nothing(sql::Connection& conn, const Conversation& conversation,
                                       const std::optional<std::string>& title) {
    {
        QS_ASSIGN(auto st, conn.prepare("SELECT kind, title, default_title, peer_device_id FROM local_conversations "
                                        "WHERE conversation_id = ?1"));
        st.bind(1, conversation.id);
        QS_ASSIGN(bool row, st.step());
        if (!row) return false;
        QS_ASSIGN(auto kind, st.text(0));
        if (kind != kind_text(conversation.kind)) return false;
        if (saved_as_titled_group(conversation, title)) {
            QS_ASSIGN(auto stored_title, st.text(1));
            if (stored_title != *title || !st.is_null(2) || !st.is_null(3)) return false;
        }
    }
    QS_ASSIGN(auto st, conn.prepare("SELECT device_id FROM local_conversation_members WHERE conversation_id = ?1"));
    st.bind(1, conversation.id);
    std::vector<std::string> stored;
    for (;;) {
        QS_ASSIGN(bool row, st.step());
        if (!row) break;
        QS_ASSIGN(auto device, st.text(0));
        stored.push_back(std::move(device));
    }
    std::vector<std::string> wanted;
    for (const auto& device : conversation.member_device_ids) wanted.push_back(device.to_string());
    std::sort(stored.begin(), stored.end());
    std::sort(wanted.begin(), wanted.end());
    return stored == wanted;
}

}  // namespace

Status save_conversation(const ClientStore& store, const Conversation& conversation, std::string_view title,
                         const std::optional<Uuid>& peer_device_id, const std::optional<MetadataEntry>& metadata) {
    if (!title_ok(title)) return fail("conversation title must contain 1..=128 bytes");
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    QS_TRY(save_conversation_on(conn, conversation, title, peer_device_id));
    if (metadata)
        QS_TRY(sql::run(conn,
                        "INSERT INTO client_metadata (key, value) VALUES (?1, ?2) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                        metadata->key, metadata->value));
    return tx.commit();
}

Status insert_discovered_conversation(const ClientStore& store, const Conversation& conversation) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    QS_TRY(insert_discovered_on(conn, conversation));
    return tx.commit();
}

Title stored_title(const std::optional<std::string>& default_title, std::string title,
                   std::string_view conversation_id) {
    if (!default_title) return given_title(std::move(title));
    const auto kind = *default_title == "group" ? TitleKind::group_default : TitleKind::direct_default;
    return Title{kind, std::string(conversation_id.substr(0, 8))};
}

std::vector<Uuid> dedupe_member_devices(const std::vector<Uuid>& members) {
    std::unordered_set<Uuid, UuidHash> seen;
    std::vector<Uuid> out;
    for (const auto& m : members)
        if (seen.insert(m).second) out.push_back(m);
    return out;
}

Status apply_discovered_conversations(const ClientStore& store, std::vector<DiscoveredConversation> entries) {
    for (auto& e : entries) e.conversation.member_device_ids = dedupe_member_devices(e.conversation.member_device_ids);
    QS_ASSIGN(auto conn, connect(store));
    // Read first, outside any transaction: when nothing changed no write lock is taken at all.
    std::vector<const DiscoveredConversation*> changed;
    for (const auto& e : entries) {
        QS_ASSIGN(bool same, discovery_changes_nothing(conn, e.conversation, e.title));
        if (!same) changed.push_back(&e);
    }
    if (changed.empty()) return {};
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    for (const auto* e : changed) {
        if (saved_as_titled_group(e->conversation, e->title))
            QS_TRY(save_conversation_on(conn, e->conversation, *e->title, std::nullopt));
        else
            QS_TRY(insert_discovered_on(conn, e->conversation));
    }
    return tx.commit();
}

Status apply_discovered_conversation(const ClientStore& store, Conversation conversation,
                                     const std::optional<std::string>& title) {
    std::vector<DiscoveredConversation> one;
    one.push_back({std::move(conversation), title});
    return apply_discovered_conversations(store, std::move(one));
}

Status rename_conversation(const ClientStore& store, const Uuid& conversation_id, std::string_view title) {
    if (!text::is_valid_utf8(title)) return fail("conversation title must contain 1..=128 bytes");
    const auto trimmed = text::trim(title);
    if (trimmed.empty() || trimmed.size() > 128) return fail("conversation title must contain 1..=128 bytes");
    QS_ASSIGN(auto conn, connect(store));
    QS_TRY(sql::run(conn, "UPDATE local_conversations SET title = ?2, default_title = NULL WHERE conversation_id = ?1",
                    conversation_id, trimmed));
    if (conn.changes() == 0) return fail("conversation does not exist");
    return {};
}

Result<std::vector<Uuid>> conversation_member_devices(const ClientStore& store, const Uuid& conversation_id) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto st, conn.prepare(
                           "SELECT device_id FROM local_conversation_members WHERE conversation_id = ?1 ORDER BY device_id"));
    st.bind(1, conversation_id);
    std::vector<std::string> texts;
    for (;;) {
        QS_ASSIGN(bool row, st.step());
        if (!row) break;
        QS_ASSIGN(auto t, st.text(0));
        texts.push_back(std::move(t));
    }
    std::vector<Uuid> ids;
    for (const auto& t : texts) {
        auto parsed = Uuid::parse(t);
        if (!parsed) return fail(std::move(parsed.error()).context("invalid group member device id"));
        ids.push_back(*parsed);
    }
    return ids;
}

Result<std::optional<Uuid>> conversation_peer_device(const ClientStore& store, const Uuid& conversation_id) {
    QS_ASSIGN(auto conn, connect(store));
    return conversation_peer_device_on(conn, conversation_id);
}

Result<std::optional<Uuid>> conversation_peer_device_on(sql::Connection& conn, const Uuid& conversation_id) {
    QS_ASSIGN(auto st, conn.prepare("SELECT peer_device_id FROM local_conversations WHERE conversation_id = ?1"));
    st.bind(1, conversation_id);
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::optional<Uuid>{};
    QS_ASSIGN(auto peer, st.opt_text(0));
    if (!peer) return std::optional<Uuid>{};
    auto parsed = Uuid::parse(*peer);
    if (!parsed) return fail(std::move(parsed.error()).context("invalid peer device id"));
    return std::optional<Uuid>(*parsed);
}

Result<std::optional<ConversationNature>> conversation_kind_on(sql::Connection& conn, const Uuid& conversation_id) {
    QS_ASSIGN(auto st, conn.prepare(
                           "SELECT kind, EXISTS (SELECT 1 FROM client_metadata WHERE key = 'saved_messages_conversation_id' "
                           "AND lower(value) = ?1) FROM local_conversations WHERE conversation_id = ?1"));
    st.bind(1, conversation_id);
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::optional<ConversationNature>{};
    QS_ASSIGN(auto kind, st.text_view(0));
    QS_ASSIGN(bool notes, st.flag(1));
    return std::optional<ConversationNature>(
        ConversationNature{kind == "group" ? ConversationKind::group : ConversationKind::direct, notes});
}

// A title still at its generated default is no name the person gave.
Result<std::vector<ContactName>> direct_contact_names_on(sql::Connection& conn, const Uuid& local_device_id) {
    QS_ASSIGN(auto st, conn.prepare(
                           "SELECT d.device_id, c.title FROM local_conversations c "
                           "JOIN (SELECT conversation_id, device_id FROM local_conversation_members "
                           "      UNION SELECT conversation_id, peer_device_id FROM local_conversations "
                           "      WHERE peer_device_id IS NOT NULL) d ON d.conversation_id = c.conversation_id "
                           "WHERE c.kind = 'direct' AND c.default_title IS NULL AND d.device_id != ?1 "
                           "ORDER BY c.created_at_ms, c.conversation_id"));
    st.bind(1, local_device_id);
    std::vector<ContactName> out;
    for (;;) {
        QS_ASSIGN(bool row, st.step());
        if (!row) break;
        auto id = Uuid::parse(st.raw_text(0).value_or(""));
        if (!id) continue;  // an unreadable member names nobody
        QS_ASSIGN(auto title, st.text(1));
        out.push_back({*id, std::move(title)});
    }
    return out;
}

}  // namespace quoralin::client_core::store
