#include <algorithm>
#include <functional>
#include <tuple>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <quoralin/records/json_members.hpp>

#include "connect.hpp"
#include "on_connection.hpp"
#include "pending_upload.hpp"
#include "quoralin/store/messages.hpp"
#include "quoralin/store/preview.hpp"
#include "quoralin/store/text.hpp"

namespace quoralin::client_core::store {
namespace {

using IdSet = std::unordered_set<Uuid, UuidHash>;

// Newest first in one pass over the page table; the ciphertext is fetched only for rows that have
// no plaintext. created_at_ms is SQLite's unixepoch() of created_at, taken when the event was stored.
constexpr const char* kDeliveredSql = R"sql(
SELECT p.client_event_id, p.sender_device_id, p.event_kind,
       COALESCE(p.plaintext, (SELECT e.ciphertext FROM cached_events e WHERE e.server_sequence = p.server_sequence)),
       p.plaintext IS NOT NULL,
       COALESCE(p.content_kind, 'text'),
       p.created_at_ms,
       p.server_sequence
FROM message_page_projection p
WHERE p.conversation_id = ?1
ORDER BY p.server_sequence DESC LIMIT ?2
)sql";

// The same columns for the page before a sequence, and for the edits and deletions after it,
// which may name rows of that page.
#define QUORALIN_PAGE_COLUMNS                                                                              \
    "SELECT p.client_event_id, p.sender_device_id, p.event_kind, "                                        \
    "COALESCE(p.plaintext, (SELECT e.ciphertext FROM cached_events e WHERE e.server_sequence = p.server_sequence)), " \
    "p.plaintext IS NOT NULL, COALESCE(p.content_kind, 'text'), p.created_at_ms, p.server_sequence "   \
    "FROM message_page_projection p "
constexpr const char* kOlderSql = QUORALIN_PAGE_COLUMNS
    "WHERE p.conversation_id = ?1 AND p.server_sequence < ?3 ORDER BY p.server_sequence DESC LIMIT ?2";
constexpr const char* kLaterChangesSql = QUORALIN_PAGE_COLUMNS
    "WHERE p.conversation_id = ?1 AND p.server_sequence >= ?2 AND p.content_kind IN ('edit', 'delete') "
    "ORDER BY p.server_sequence DESC";
#undef QUORALIN_PAGE_COLUMNS

constexpr const char* kOutboxSql = R"sql(
SELECT o.client_event_id, o.event_kind, COALESCE(d.plaintext, o.ciphertext),
       d.client_event_id IS NOT NULL, COALESCE(d.content_kind, 'text'),
       o.created_at_ms, o.attempt_count, o.last_error
FROM outbox o LEFT JOIN decrypted_messages d ON d.client_event_id = o.client_event_id
WHERE o.conversation_id = ?1 AND o.state != 'sent'
ORDER BY o.created_at_ms
)sql";

// How many rows the page will hold at most, so it is allocated once: the conversation's cached
// events (capped by the limit) and its unsent items. Only a hint; a stale count just means regrowth.
constexpr const char* kSizeHintSql = R"sql(
SELECT COALESCE((SELECT cached_event_count FROM conversation_summary_projection WHERE conversation_id = ?1), 0),
       (SELECT COUNT(*) FROM outbox WHERE conversation_id = ?1 AND state != 'sent')
       + (SELECT COUNT(*) FROM pending_plaintext_messages WHERE conversation_id = ?1)
       + (SELECT COUNT(*) FROM pending_upload_messages WHERE conversation_id = ?1)
)sql";

constexpr const char* kPlaintextSql =
    "SELECT client_event_id, content_kind, plaintext, created_at_ms, attempt_count, last_error "
    "FROM pending_plaintext_messages WHERE conversation_id = ?1 ORDER BY created_at_ms, client_event_id";

// Delivered rows mostly repeat the kinds of the row before and one of a few senders: a repeat
// reuses what was read and checked there instead of parsing and validating the same bytes again.
struct RepeatedColumns {
    struct Sender {
        std::string text;
        Uuid id;
    };
    std::vector<Sender> senders;  // the first few distinct ones seen
    std::optional<std::string> event_kind;
    std::optional<std::string> content_kind;
};

Result<std::string_view> repeated_text(const sql::Statement& st, int col, std::optional<std::string>& last) {
    if (auto raw = st.raw_text(col); raw && last && *raw == *last) return std::string_view(*last);
    QS_ASSIGN(auto checked, st.text_view(col));
    last.emplace(checked);
    return std::string_view(*last);
}

Result<Uuid> repeated_uuid(const sql::Statement& st, int col, std::vector<RepeatedColumns::Sender>& seen) {
    constexpr std::size_t kRemembered = 8;
    const auto raw = st.raw_text(col);
    if (raw)
        for (const auto& s : seen)
            if (*raw == s.text) return s.id;
    QS_ASSIGN(auto id, st.uuid(col));
    if (raw && seen.size() < kRemembered) seen.push_back({std::string(*raw), id});
    return id;
}

// Fills m from a delivered row; false when its created_at did not convert.
Result<bool> map_cached_event_message_row(const sql::Statement& st, const Uuid& local_device, RepeatedColumns& repeat,
                                          LocalMessage& m) {
    QS_ASSIGN(m.client_event_id, st.uuid(0));
    QS_ASSIGN(m.sender_device_id, repeated_uuid(st, 1, repeat.senders));
    QS_ASSIGN(auto event_kind, repeated_text(st, 2, repeat.event_kind));
    QS_ASSIGN(m.raw_body, st.blob(3));
    QS_ASSIGN(bool decrypted, st.flag(4));
    QS_ASSIGN(auto content_kind, repeated_text(st, 5, repeat.content_kind));
    QS_ASSIGN(auto created, st.opt_integer(6));
    QS_ASSIGN(auto sequence, st.integer(7));
    m.content_kind = content_kind;
    m.body = message_display_text(event_kind, m.content_kind, m.raw_body, decrypted);
    m.created_at_ms = created.value_or(0);
    m.own = m.sender_device_id == local_device;
    if (sequence >= 0) m.server_sequence = sequence;
    return created.has_value();
}

// Unsent rows share their shape after the first columns.
Status read_unsent_tail(const sql::Statement& st, int first, LocalMessage& m) {
    QS_ASSIGN(m.created_at_ms, st.integer(first));
    QS_ASSIGN(auto attempts, st.u32(first + 1));
    QS_ASSIGN(m.last_error, st.opt_text(first + 2));
    m.failed = attempts >= 10;
    m.own = true;
    m.pending = true;
    return {};
}

Result<LocalMessage> map_outbox_message_row(const sql::Statement& st, const Uuid& local_device) {
    LocalMessage m;
    QS_ASSIGN(m.client_event_id, st.uuid(0));
    QS_ASSIGN(auto event_kind, st.text_view(1));
    QS_ASSIGN(m.raw_body, st.blob(2));
    QS_ASSIGN(bool decrypted, st.flag(3));
    QS_ASSIGN(m.content_kind, st.text(4));
    QS_TRY(read_unsent_tail(st, 5, m));
    m.sender_device_id = local_device;
    m.body = message_display_text(event_kind, m.content_kind, m.raw_body, decrypted);
    return m;
}

// Pending plaintexts and pending uploads: id, content kind, body, then the unsent tail.
Result<LocalMessage> map_queued_message_row(const sql::Statement& st, const Uuid& local_device) {
    LocalMessage m;
    QS_ASSIGN(m.client_event_id, st.uuid(0));
    QS_ASSIGN(m.content_kind, st.text(1));
    QS_ASSIGN(m.raw_body, st.blob(2));
    QS_TRY(read_unsent_tail(st, 3, m));
    m.sender_device_id = local_device;
    m.body = message_display_text("pending", m.content_kind, m.raw_body, true);
    return m;
}

// Pending uploads also carry their staged copy, so the page's reader needs no query per row.
Result<LocalMessage> map_pending_upload_row(const sql::Statement& st, const Uuid& local_device) {
    QS_ASSIGN(auto m, map_queued_message_row(st, local_device));
    QS_ASSIGN(m.staged_path, st.opt_text(6));
    return m;
}

// Ids already on the page, built only once an unsent row turns up: delivered ids are unique, and
// most pages have no unsent rows at all.
class SeenIds {
public:
    bool insert(const Uuid& id, const std::vector<LocalMessage>& page) {
        if (!built_) {
            ids_.reserve(page.size() + 16);
            for (const auto& m : page) ids_.insert(m.client_event_id);
            built_ = true;
        }
        return ids_.insert(id).second;
    }

private:
    IdSet ids_;
    bool built_ = false;
};

template <typename Map>
Status collect_unsent(sql::Statement& st, const Uuid& local_device, Map map, std::vector<LocalMessage>& rows) {
    for (;;) {
        QS_ASSIGN(bool row, st.step());
        if (!row) return {};
        QS_ASSIGN(auto m, map(st, local_device));
        rows.push_back(std::move(m));
    }
}

// Unconvertible times take the running time of the delivered rows before them (or, at the start,
// the first known time after them), so one bad date never fails or scrambles the page.
void fill_missing_times(std::span<LocalMessage> rows, const std::vector<char>& has_time) {
    std::optional<std::int64_t> running;
    std::vector<LocalMessage*> leading;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& m = rows[i];
        if (has_time[i]) running = std::max(running.value_or(m.created_at_ms), m.created_at_ms);
        else if (running) m.created_at_ms = *running;
        else leading.push_back(&m);
    }
    if (leading.empty()) return;
    const auto first_known = std::find(has_time.begin(), has_time.end(), 1);
    const std::int64_t fill =
        first_known == has_time.end() ? 0 : rows[static_cast<std::size_t>(first_known - has_time.begin())].created_at_ms;
    for (auto* m : leading) m->created_at_ms = fill;
}

bool is_change(const LocalMessage& m) { return m.content_kind == "edit" || m.content_kind == "delete"; }

// The "target" (a UUID) and optional "text" of an edit or delete body.
struct EditFields {
    Uuid target;
    std::optional<std::string> text;
};

std::optional<EditFields> edit_fields(std::span<const std::uint8_t> body) {
    const auto value = records::parse_body(body);
    if (!value) return std::nullopt;
    const auto* target = records::string_member(*value, "target");
    if (!target) return std::nullopt;
    auto id = Uuid::parse(*target);
    if (!id) return std::nullopt;
    EditFields out{*id, std::nullopt};
    if (const auto* text = records::string_member(*value, "text")) out.text = *text;
    return out;
}

// Ids are unique on a page, so the kept row an edit or delete names is found through an index of
// the kept rows before it (a page of many edits stays linear). Rows are dropped by marking them and
// compacting once at the end.
void apply_message_edits(std::vector<LocalMessage>& page) {
    const auto first = std::find_if(page.begin(), page.end(), is_change);
    if (first == page.end()) return;
    const auto start = static_cast<std::size_t>(first - page.begin());
    std::unordered_map<Uuid, std::size_t, UuidHash> kept;
    kept.reserve(page.size());
    for (std::size_t i = 0; i < start; ++i) kept.emplace(page[i].client_event_id, i);
    std::vector<char> dropped(page.size(), 0);
    for (std::size_t i = start; i < page.size(); ++i) {
        const auto& row = page[i];
        if (!is_change(row)) {
            kept.emplace(row.client_event_id, i);
            continue;
        }
        dropped[i] = 1;
        auto fields = edit_fields(row.raw_body);
        if (!fields) continue;
        const auto found = kept.find(fields->target);
        if (found == kept.end() || page[found->second].sender_device_id != row.sender_device_id) continue;
        LocalMessage& target = page[found->second];
        if (row.content_kind == "delete") {
            dropped[found->second] = 1;
            kept.erase(found);
            continue;
        }
        if (!fields->text) continue;
        auto trimmed = text::trim(*fields->text);
        if (trimmed.empty() || trimmed.size() > 4096) continue;
        target.body = plain_text(std::string(trimmed));
        target.edited = true;
        target.edited_at_ms = row.created_at_ms;
        if (row.pending) target.pending = true;
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < page.size(); ++i)
        if (!dropped[i]) {
            if (out != i) page[out] = std::move(page[i]);
            ++out;
        }
    page.erase(page.begin() + static_cast<std::ptrdiff_t>(out), page.end());
}

// Appends the delivered rows a statement yields newest first, in sequence order; all_timed tells
// whether every one of them had a time of its own.
Status read_delivered_newest_first(sql::Statement& st, const Uuid& local_device_id, std::vector<LocalMessage>& page,
                                   bool* all_timed = nullptr) {
    const std::size_t start = page.size();
    std::vector<char> has_time;
    RepeatedColumns repeat;
    for (;;) {
        QS_ASSIGN(bool more, st.step());
        if (!more) break;
        QS_ASSIGN(bool timed, map_cached_event_message_row(st, local_device_id, repeat, page.emplace_back()));
        has_time.push_back(timed);
    }
    const std::span<LocalMessage> rows(page.data() + start, page.size() - start);
    std::reverse(rows.begin(), rows.end());
    std::reverse(has_time.begin(), has_time.end());
    fill_missing_times(rows, has_time);
    if (all_timed) *all_timed = std::find(has_time.begin(), has_time.end(), 0) == has_time.end();
    return {};
}

// The time at which this device queued one of its own delivered messages (its outbox row keeps
// it), or nothing for a message that did not leave through this outbox.
using TypedTime = std::function<Result<std::optional<std::int64_t>>(const Uuid&)>;

Status order_message_page(std::vector<LocalMessage>& page, const TypedTime& typed_time) {
    // Sort keys are computed once and rows are moved once: pages reach 10,000 rows on the GUI thread.
    struct Key {
        std::int64_t sort_time;
        bool unsent;
        std::int64_t sequence;
        std::int64_t created;
        const Uuid* id;
        std::size_t index;
    };
    std::vector<Key> keys(page.size());
    std::vector<std::size_t> delivered;
    std::optional<std::int64_t> oldest_unsent;
    for (std::size_t i = 0; i < page.size(); ++i) {
        const auto& m = page[i];
        keys[i] = Key{m.created_at_ms, !m.server_sequence, m.server_sequence.value_or(0), m.created_at_ms,
                      &m.client_event_id, i};
        if (m.server_sequence) delivered.push_back(i);
        else oldest_unsent = std::min(oldest_unsent.value_or(m.created_at_ms), m.created_at_ms);
    }
    const auto by_sequence = [&](std::size_t a, std::size_t b) {
        if (keys[a].sequence != keys[b].sequence) return keys[a].sequence < keys[b].sequence;
        return *keys[a].id < *keys[b].id;
    };
    // Delivered rows arrive in sequence order; sort only when they do not.
    if (!std::is_sorted(delivered.begin(), delivered.end(), by_sequence))
        std::sort(delivered.begin(), delivered.end(), by_sequence);
    std::int64_t running = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i : delivered) {
        running = std::max(running, keys[i].sort_time);
        keys[i].sort_time = running;
    }
    // An own message shows at its delivery time, which for a message sent late (offline, retried,
    // a restart) is long after the later ones were typed. An unsent row goes below every own
    // message typed before it, and above an own message typed after it (one that went out while
    // this row had failed for good), so the sender's timeline keeps the order of typing. Only
    // delivered rows placed after the oldest unsent row can matter; most pages have none. Delivered
    // times are whole seconds, so a row sent in the second the oldest unsent one was typed may read
    // as older than it: the rows of that second count too.
    struct Own {
        std::int64_t typed;
        std::int64_t sort_time;
        std::size_t key;  // of the delivered row
    };
    std::vector<Own> own;  // in descending delivery order
    if (oldest_unsent && typed_time) {
        constexpr std::int64_t kDeliveredTimeStep = 1000;
        const std::int64_t since = *oldest_unsent > std::numeric_limits<std::int64_t>::min() + kDeliveredTimeStep
                                       ? *oldest_unsent - kDeliveredTimeStep
                                       : std::numeric_limits<std::int64_t>::min();
        for (auto it = delivered.rbegin(); it != delivered.rend() && keys[*it].sort_time > since; ++it) {
            if (!page[*it].own) continue;
            QS_ASSIGN(auto typed, typed_time(page[*it].client_event_id));
            if (typed) own.push_back({*typed, keys[*it].sort_time, *it});
        }
    }
    // (unsent key, the first own delivered row typed after it), for the few rows that must go above one.
    std::vector<std::pair<std::size_t, std::size_t>> above;
    if (!own.empty()) {
        std::vector<Own> by_typed = own;
        std::sort(by_typed.begin(), by_typed.end(), [](const Own& a, const Own& b) { return a.typed < b.typed; });
        for (std::size_t i = 1; i < by_typed.size(); ++i)
            by_typed[i].sort_time = std::max(by_typed[i].sort_time, by_typed[i - 1].sort_time);
        for (std::size_t u = 0; u < keys.size(); ++u) {
            auto& k = keys[u];
            if (!k.unsent) continue;
            auto after = std::lower_bound(by_typed.begin(), by_typed.end(), k.created,
                                          [](const Own& o, std::int64_t t) { return o.typed < t; });
            if (after != by_typed.begin()) k.sort_time = std::max(k.sort_time, std::prev(after)->sort_time);
            // own is in descending delivery order: the last match is the first delivered
            std::optional<std::size_t> first_later;
            for (const auto& o : own)
                if (o.typed > k.created) first_later = o.key;
            if (first_later) above.emplace_back(u, *first_later);
        }
    }
    const auto by_time = [](const Key& a, const Key& b) {
        if (a.sort_time != b.sort_time) return a.sort_time < b.sort_time;
        if (a.unsent != b.unsent) return !a.unsent;
        if (a.sequence != b.sequence) return a.sequence < b.sequence;
        if (a.created != b.created) return a.created < b.created;
        return *a.id < *b.id;
    };
    // Usually a long ordered run of delivered rows with a few unsent ones after it: sorting the
    // tail and merging it in is the same stable order as sorting everything.
    const auto tail = std::is_sorted_until(keys.begin(), keys.end(), by_time);
    if (tail == keys.end() && above.empty()) return {};  // already in order: no row moves
    std::stable_sort(tail, keys.end(), by_time);
    std::inplace_merge(keys.begin(), tail, keys.end(), by_time);
    // In typed order, each such row moves just above the own message typed after it.
    std::sort(above.begin(), above.end(), [&](const auto& a, const auto& b) {
        return std::tie(page[a.first].created_at_ms, page[a.first].client_event_id) <
               std::tie(page[b.first].created_at_ms, page[b.first].client_event_id);
    });
    for (const auto& [row, before] : above) {
        const auto at = [&](std::size_t index) {
            return std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.index == index; });
        };
        auto from = at(row);
        const Key moved = *from;
        keys.erase(from);
        keys.insert(at(before), moved);
    }
    std::vector<LocalMessage> ordered;
    ordered.reserve(page.size());
    for (const auto& k : keys) ordered.push_back(std::move(page[k.index]));
    page = std::move(ordered);
    return {};
}

// Room for the page at once: the conversation's cached events (capped by the limit) and its unsent items.
Status reserve_newest_page(sql::Connection& conn, const Uuid& conversation_id, std::int64_t bound,
                           std::vector<LocalMessage>& page) {
    QS_ASSIGN(auto st, conn.prepare(kSizeHintSql));
    st.bind(1, conversation_id);
    QS_ASSIGN(bool row, st.step());
    if (row) {
        QS_ASSIGN(auto cached, st.integer(0));
        QS_ASSIGN(auto unsent, st.integer(1));
        // capped: a wrong count must not reserve much more than a real page could use
        constexpr std::int64_t kMaxHint = 1 << 16;
        const auto delivered = std::clamp<std::int64_t>(cached, 0, std::min(bound, kMaxHint));
        page.reserve(static_cast<std::size_t>(delivered + std::clamp<std::int64_t>(unsent, 0, kMaxHint)));
    }
    return {};
}

// The unsent items of a conversation in the order the page takes them in.
Result<std::vector<LocalMessage>> read_unsent_rows(sql::Connection& conn, const Uuid& conversation_id,
                                                   const Uuid& local_device_id) {
    std::vector<LocalMessage> rows;
    {
        QS_ASSIGN(auto st, conn.prepare(kOutboxSql));
        st.bind(1, conversation_id);
        QS_TRY(collect_unsent(st, local_device_id, map_outbox_message_row, rows));
    }
    {
        QS_ASSIGN(auto st, conn.prepare(kPlaintextSql));
        st.bind(1, conversation_id);
        QS_TRY(collect_unsent(st, local_device_id, map_queued_message_row, rows));
    }
    {
        QS_ASSIGN(auto st, pending_upload_listing(conn));
        st.bind(1, conversation_id);
        QS_TRY(collect_unsent(st, local_device_id, map_pending_upload_row, rows));
    }
    return rows;
}

// The newest page from its delivered rows in sequence order: the unsent items go behind them
// (one already delivered is skipped), then edits and deletions apply and the rows take their order.
Status finish_newest_page(sql::Connection& conn, std::vector<LocalMessage> unsent, std::vector<LocalMessage>& page) {
    SeenIds seen;
    for (auto& m : unsent)
        if (seen.insert(m.client_event_id, page)) page.push_back(std::move(m));
    QS_TRY(mark_account_messages_own(conn, page));
    apply_message_edits(page);
    return order_message_page(page, [&conn](const Uuid& id) -> Result<std::optional<std::int64_t>> {
        QS_ASSIGN(auto st, conn.prepare("SELECT created_at_ms FROM outbox WHERE client_event_id = ?1 AND state = 'sent'"));
        st.bind(1, id);
        QS_ASSIGN(bool row, st.step());
        if (!row) return std::optional<std::int64_t>{};
        return st.opt_integer(0);
    });
}

}  // namespace

Result<std::vector<LocalMessage>> load_message_page(const ClientStore& store, const Uuid& conversation_id,
                                                    const Uuid& local_device_id, std::size_t limit) {
    QS_ASSIGN(auto conn, connect(store));
    return load_message_page_on(conn, conversation_id, local_device_id, limit);
}

Result<std::vector<LocalMessage>> load_message_page_on(sql::Connection& conn, const Uuid& conversation_id,
                                                       const Uuid& local_device_id, std::size_t limit) {
    const auto bound = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    std::vector<LocalMessage> page;
    QS_TRY(reserve_newest_page(conn, conversation_id, bound, page));
    {
        QS_ASSIGN(auto st, conn.prepare(kDeliveredSql));
        st.bind(1, conversation_id).bind(2, bound);
        QS_TRY(read_delivered_newest_first(st, local_device_id, page));
    }
    QS_ASSIGN(auto unsent, read_unsent_rows(conn, conversation_id, local_device_id));
    QS_TRY(finish_newest_page(conn, std::move(unsent), page));
    return page;
}

namespace {

constexpr const char* kFromSql =
    "SELECT p.client_event_id, p.sender_device_id, p.event_kind, "
    "COALESCE(p.plaintext, (SELECT e.ciphertext FROM cached_events e WHERE e.server_sequence = p.server_sequence)), "
    "p.plaintext IS NOT NULL, COALESCE(p.content_kind, 'text'), p.created_at_ms, p.server_sequence "
    "FROM message_page_projection p "
    "WHERE p.conversation_id = ?1 AND p.server_sequence >= ?3 ORDER BY p.server_sequence DESC LIMIT ?2";
constexpr const char* kPlaintextMarkSql = "SELECT COALESCE(MAX(rowid), 0) FROM decrypted_messages";
// The oldest held event whose plaintext was written after the mark.
constexpr const char* kRewrittenSql =
    "SELECT MIN(e.server_sequence) FROM decrypted_messages d CROSS JOIN cached_events e ON e.client_event_id = d.client_event_id "
    "WHERE d.rowid > ?1 AND e.conversation_id = ?2 AND e.server_sequence BETWEEN ?3 AND ?4";
// Every event stored is counted in the conversation's summary as it is stored.
constexpr const char* kEventCountSql =
    "SELECT COALESCE((SELECT cached_event_count FROM conversation_summary_projection WHERE conversation_id = ?1), 0)";

std::int64_t limit_bound(std::size_t limit) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

Result<std::int64_t> single_integer(sql::Statement& st) {
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::int64_t{0};
    QS_ASSIGN(auto value, st.opt_integer(0));
    return value.value_or(0);
}

std::vector<std::int64_t> delivered_sequences(const std::vector<LocalMessage>& rows) {
    std::vector<std::int64_t> out;
    out.reserve(rows.size());
    for (const auto& m : rows)
        if (m.server_sequence) out.push_back(*m.server_sequence);
    return out;
}

bool has_unsent_change(const std::vector<LocalMessage>& unsent) { return std::any_of(unsent.begin(), unsent.end(), is_change); }

Result<MessagePageRefresh> read_whole_page(sql::Connection& conn, const Uuid& conversation_id, const Uuid& local_device_id,
                                           std::size_t limit, std::vector<LocalMessage>& held, MessagePageWindow& window) {
    QS_ASSIGN(auto mark_st, conn.prepare(kPlaintextMarkSql));
    QS_ASSIGN(auto mark, single_integer(mark_st));
    QS_ASSIGN(auto count_st, conn.prepare(kEventCountSql));
    count_st.bind(1, conversation_id);
    QS_ASSIGN(const std::int64_t events, single_integer(count_st));
    std::vector<LocalMessage> page;
    QS_TRY(reserve_newest_page(conn, conversation_id, limit_bound(limit), page));
    bool all_timed = true;
    {
        QS_ASSIGN(auto st, conn.prepare(kDeliveredSql));
        st.bind(1, conversation_id).bind(2, limit_bound(limit));
        QS_TRY(read_delivered_newest_first(st, local_device_id, page, &all_timed));
    }
    auto sequences = delivered_sequences(page);
    QS_ASSIGN(auto unsent, read_unsent_rows(conn, conversation_id, local_device_id));
    const bool unsent_change = has_unsent_change(unsent);
    QS_TRY(finish_newest_page(conn, std::move(unsent), page));
    window = MessagePageWindow{conversation_id, local_device_id, limit, std::move(sequences), mark, events,
                               all_timed && !unsent_change};
    MessagePageRefresh out{std::move(page), std::move(held), true};
    held.clear();
    return out;
}

}  // namespace

Result<MessagePageRefresh> refresh_message_page(const ClientStore& store, const Uuid& conversation_id,
                                                const Uuid& local_device_id, std::size_t limit,
                                                std::vector<LocalMessage>& held, MessagePageWindow& window) {
    QS_ASSIGN(auto conn, connect(store));
    return refresh_message_page_on(conn, conversation_id, local_device_id, limit, held, window);
}

Result<MessagePageRefresh> refresh_message_page_on(sql::Connection& conn, const Uuid& conversation_id,
                                                   const Uuid& local_device_id, std::size_t limit,
                                                   std::vector<LocalMessage>& held, MessagePageWindow& window) {
    const auto whole = [&] { return read_whole_page(conn, conversation_id, local_device_id, limit, held, window); };
    if (!window.refreshable || window.conversation_id != conversation_id || window.local_device_id != local_device_id ||
        window.limit != limit || window.sequences.empty() || limit == 0)
        return whole();
    const auto& seqs = window.sequences;
    const std::int64_t newest = seqs.back();
    if (newest == std::numeric_limits<std::int64_t>::max()) return whole();

    // Everything is read before a held row moves, so a failed read leaves the held page as it was.
    QS_ASSIGN(auto mark_st, conn.prepare(kPlaintextMarkSql));
    QS_ASSIGN(auto mark, single_integer(mark_st));
    if (mark < window.plaintext_mark) return whole();
    std::int64_t from = newest + 1;  // rows from here on are read again
    if (mark != window.plaintext_mark) {
        QS_ASSIGN(auto st, conn.prepare(kRewrittenSql));
        st.bind(1, window.plaintext_mark).bind(2, conversation_id).bind(3, seqs.front()).bind(4, newest);
        QS_ASSIGN(bool row, st.step());
        if (row) {
            QS_ASSIGN(auto rewritten, st.opt_integer(0));
            if (rewritten) from = std::min(from, *rewritten);
        }
    }
    const auto kept_end = std::lower_bound(seqs.begin(), seqs.end(), from);
    QS_ASSIGN(auto count_st, conn.prepare(kEventCountSql));
    count_st.bind(1, conversation_id);
    QS_ASSIGN(const std::int64_t events, single_integer(count_st));
    std::vector<LocalMessage> fresh;
    bool all_timed = true;
    {
        QS_ASSIGN(auto st, conn.prepare(kFromSql));
        st.bind(1, conversation_id).bind(2, limit_bound(limit)).bind(3, from);
        QS_TRY(read_delivered_newest_first(st, local_device_id, fresh, &all_timed));
    }
    if (!all_timed || fresh.size() >= limit) return whole();
    // Only events after the newest one held may have joined: one that joined below it, or a
    // count that moved otherwise (an event stored while these reads ran), makes another page.
    const auto joined = std::count_if(fresh.begin(), fresh.end(), [&](const LocalMessage& m) { return *m.server_sequence > newest; });
    if (events - window.event_count != joined) return whole();
    QS_ASSIGN(auto unsent, read_unsent_rows(conn, conversation_id, local_device_id));

    // The new window: the held events before `from`, the fresh ones, the oldest beyond the limit dropped.
    std::vector<std::int64_t> sequences(seqs.begin(), kept_end);
    for (const auto& m : fresh) sequences.push_back(*m.server_sequence);
    const std::size_t dropped = sequences.size() > limit ? sequences.size() - limit : 0;
    sequences.erase(sequences.begin(), sequences.begin() + static_cast<std::ptrdiff_t>(dropped));
    const std::int64_t kept_from = sequences.empty() ? from : sequences.front();

    // Ids the fresh edits and deletions name: those held rows may change.
    IdSet targets;
    for (const auto& m : fresh)
        if (is_change(m))
            if (auto fields = edit_fields(m.raw_body)) targets.insert(fields->target);

    MessagePageRefresh out;
    out.read_from = from;
    out.held_edited = !targets.empty();
    out.page = std::move(held);
    held.clear();
    auto& page = out.page;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        auto& m = page[i];
        const bool stays = m.server_sequence && *m.server_sequence >= kept_from && *m.server_sequence < from;
        if (!stays) {
            out.replaced.push_back(std::move(m));
            continue;
        }
        if (!targets.empty() && targets.contains(m.client_event_id)) out.replaced.push_back(m);
        if (kept != i) page[kept] = std::move(m);
        ++kept;
    }
    page.erase(page.begin() + static_cast<std::ptrdiff_t>(kept), page.end());
    // Delivered rows alone, with no edit or deletion among the fresh ones, are in their order
    // already and change nothing.
    const bool settled = unsent.empty() && std::none_of(fresh.begin(), fresh.end(), is_change);
    // What the account's other devices sent is its own, on the fresh rows as on a whole read.
    if (auto marked = settled ? mark_account_messages_own(conn, fresh) : Status{}; !marked) {
        held = std::move(page);
        window.refreshable = false;
        return fail(marked.error());
    }
    page.insert(page.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    const bool unsent_change = has_unsent_change(unsent);
    if (!settled) {
        if (auto finished = finish_newest_page(conn, std::move(unsent), page); !finished) {
            held = std::move(page);
            window.refreshable = false;
            return fail(finished.error());
        }
    }
    window.sequences = std::move(sequences);
    window.plaintext_mark = mark;
    window.event_count = events;
    window.refreshable = !unsent_change;
    return out;
}

Result<std::vector<LocalMessage>> load_older_message_page(const ClientStore& store, const Uuid& conversation_id,
                                                          const Uuid& local_device_id, std::int64_t before_sequence,
                                                          std::size_t limit) {
    QS_ASSIGN(auto conn, connect(store));
    return load_older_message_page_on(conn, conversation_id, local_device_id, before_sequence, limit);
}

Result<std::vector<LocalMessage>> load_older_message_page_on(sql::Connection& conn, const Uuid& conversation_id,
                                                             const Uuid& local_device_id, std::int64_t before_sequence,
                                                             std::size_t limit) {
    const auto bound = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    std::vector<LocalMessage> page;
    // A stretch of only edits and deletions (or of deleted rows) shows nothing: go on past it, so
    // an empty page means there is nothing older.
    for (std::int64_t before = before_sequence;;) {
        page.clear();
        {
            QS_ASSIGN(auto st, conn.prepare(kOlderSql));
            st.bind(1, conversation_id).bind(2, bound).bind(3, before);
            QS_TRY(read_delivered_newest_first(st, local_device_id, page));
        }
        const bool more = bound > 0 && page.size() == static_cast<std::size_t>(bound);
        const std::int64_t lowest = page.empty() ? before : page.front().server_sequence.value_or(before);
        // Later edits and deletions go behind the page, so they apply to its rows as they would on
        // a page that reached this far back; they are dropped from it like every change row.
        {
            QS_ASSIGN(auto st, conn.prepare(kLaterChangesSql));
            st.bind(1, conversation_id).bind(2, before);
            QS_TRY(read_delivered_newest_first(st, local_device_id, page));
        }
        QS_TRY(mark_account_messages_own(conn, page));
        apply_message_edits(page);
        if (!page.empty() || !more) break;
        before = lowest;
    }
    QS_TRY(order_message_page(page, {}));
    return page;
}

Result<std::uint64_t> conversation_message_count(const ClientStore& store, const Uuid& conversation_id) {
    QS_ASSIGN(auto conn, connect(store));
    return conversation_message_count_on(conn, conversation_id);
}

Result<std::uint64_t> conversation_message_count_on(sql::Connection& conn, const Uuid& conversation_id) {
    std::int64_t projected = 0;
    {
        QS_ASSIGN(auto st, conn.prepare(
                               "SELECT COALESCE(cached_event_count, 0) FROM conversation_summary_projection "
                               "WHERE conversation_id = ?1"));
        st.bind(1, conversation_id);
        QS_ASSIGN(bool row, st.step());
        if (row) {
            QS_ASSIGN(projected, st.integer(0));
        }
    }
    QS_ASSIGN(auto st, conn.prepare(
                           "SELECT (SELECT COUNT(*) FROM outbox WHERE conversation_id = ?1 AND state != 'sent') "
                           "+ (SELECT COUNT(*) FROM pending_plaintext_messages WHERE conversation_id = ?1) "
                           "+ (SELECT COUNT(*) FROM pending_upload_messages WHERE conversation_id = ?1)"));
    st.bind(1, conversation_id);
    QS_ASSIGN(bool row, st.step());
    (void)row;
    QS_ASSIGN(auto unsent, st.integer(0));
    std::int64_t total;
    if (__builtin_add_overflow(projected, unsent, &total)) total = std::numeric_limits<std::int64_t>::max();
    if (total < 0) return fail("message count overflow");
    return static_cast<std::uint64_t>(total);
}

}  // namespace quoralin::client_core::store
