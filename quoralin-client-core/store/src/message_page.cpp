/*
 * Builds one conversation's page of messages from delivered rows in cached_events and unsent rows
 * in the outbox, pending plaintexts and pending uploads. The steps in load_message_page_on depend
 * on their order: delivered rows are read newest first and reversed, missing times are filled in,
 * unsent rows with new ids are appended, edits and deletes are folded into their targets, and the
 * page is sorted last. Rows carry both preview text and raw body, because the edit step parses the
 * raw bytes after the rows are mapped. A separate count adds up stored totals without loading
 * messages.
 */
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "connect.hpp"
#include "on_connection.hpp"
#include "content_json.hpp"
#include "pending_upload.hpp"
#include "quoralin/store/messages.hpp"
#include "quoralin/store/preview.hpp"
#include "text.hpp"

namespace quoralin::client_core::store {
namespace {

using IdSet = std::unordered_set<Uuid, UuidHash>;

// Newest first, straight off the index; the rows are reversed in memory rather than sorted again.
constexpr const char* kDeliveredSql = R"sql(
SELECT e.client_event_id, e.sender_device_id, e.event_kind,
       COALESCE(d.plaintext, e.ciphertext),
       d.client_event_id IS NOT NULL,
       COALESCE(d.content_kind, 'text'),
       e.created_at,
       e.server_sequence
FROM cached_events e LEFT JOIN decrypted_messages d ON d.client_event_id = e.client_event_id
WHERE e.conversation_id = ?1
ORDER BY e.server_sequence DESC LIMIT ?2
)sql";

// Column 3 tells whether column 2 holds decrypted plaintext or the stored ciphertext. There is no
// LIMIT here, so unsent rows come on top of the page limit.
constexpr const char* kOutboxSql = R"sql(
SELECT o.client_event_id, o.event_kind, COALESCE(d.plaintext, o.ciphertext),
       d.client_event_id IS NOT NULL, COALESCE(d.content_kind, 'text'),
       o.created_at_ms, o.attempt_count, o.last_error
FROM outbox o LEFT JOIN decrypted_messages d ON d.client_event_id = o.client_event_id
WHERE o.conversation_id = ?1 AND o.state != 'sent'
ORDER BY o.created_at_ms
)sql";

// The column order has to match map_queued_message_row. The id breaks ties between messages queued
// in the same millisecond, so they are read in a repeatable order.
constexpr const char* kPlaintextSql =
    "SELECT client_event_id, content_kind, plaintext, created_at_ms, attempt_count, last_error "
    "FROM pending_plaintext_messages WHERE conversation_id = ?1 ORDER BY created_at_ms, client_event_id";

// SQLite's own conversion, for the created_at forms the fast path below leaves alone.
constexpr const char* kEpochMsSql = "SELECT CAST(unixepoch(?1) AS INTEGER) * 1000";

// Reads exactly n ASCII digits starting at position at. Nothing here checks bounds, so the caller
// must already know that at + n fits inside t.
bool digits(std::string_view t, std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        out = out * 10 + (t[i] - '0');
    }
    return true;
}

// unixepoch() * 1000 for the form ingest writes, "YYYY-MM-DDTHH:MM:SS[.mmm]+00:00", computed here
// because SQLite's date parsing is a tenth of the page's cost; none for anything else.
std::optional<std::int64_t> stored_time_ms(std::string_view t) {
    // The length test comes first because the fixed indexes below rely on it: 25 characters
    // without a fraction, 29 with a dot and three digits.
    if (t.size() != 25 && t.size() != 29) return std::nullopt;
    if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
    if (t.substr(t.size() - 6) != "+00:00") return std::nullopt;
    int y, mo, d, h, mi, sec, frac;
    if (!digits(t, 0, 4, y) || !digits(t, 5, 2, mo) || !digits(t, 8, 2, d) || !digits(t, 11, 2, h) ||
        !digits(t, 14, 2, mi) || !digits(t, 17, 2, sec))
        return std::nullopt;
    // three fraction digits never carry into the next second; the result drops them anyway
    if (t.size() == 29 && (t[19] != '.' || !digits(t, 20, 3, frac))) return std::nullopt;
    // Years before 1970 and a seconds value of 60 are left to SQLite. The month has to be checked
    // here, before it indexes kDays.
    if (y < 1970 || mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The bool adds one day to February in a leap year: 2024-02-29 passes, while 2023-02-29 goes
    // to SQLite.
    if (d < 1 || d > kDays[mo - 1] + (mo == 2 && leap)) return std::nullopt;  // SQLite rolls these over
    // days from civil (proleptic Gregorian)
    const int yy = mo <= 2 ? y - 1 : y;
    // Years are counted from March here, so the leap day comes last and January and February
    // belong to the year before. An era is 400 years, which is 146097 days.
    const int era = yy / 400;
    const int yoe = yy - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m, with March as 0: April gives 155 / 5
    // = 31 and May gives 308 / 5 = 61.
    const int doy = (153 * (mo > 2 ? mo - 3 : mo + 9) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The subtraction moves day 0 to 1970-01-01. For that date era is 4, yoe 369, doy 306 and doe
    // 135080, and 4 * 146097 + 135080 is exactly 719468.
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    return (days * 86400 + h * 3600 + mi * 60 + sec) * 1000;
}

// A delivered row whose created_at does not convert comes back without a time.
struct DeliveredRow {
    LocalMessage message;
    // While this is false, message.created_at_ms holds a placeholder 0 that fill_missing_times
    // replaces.
    bool has_time = true;
};

// Tries the fast parser first and asks SQLite about everything it declines. An empty optional
// means the date could not be read, which is kept apart from an error, because an error would end
// the whole page load.
Result<std::optional<std::int64_t>> created_at_ms(sql::Connection& conn, const sql::Statement& st, int col) {
    if (auto t = st.text_view(col)) {
        if (auto ms = stored_time_ms(*t)) return ms;
    }
    QS_ASSIGN(auto q, conn.prepare(kEpochMsSql));
    // The column itself is bound, so a value that gave no text view above still reaches SQLite.
    q.bind_column(1, st, col);
    QS_ASSIGN(bool row, q.step());
    if (!row) return fail("no time conversion row");
    return q.opt_integer(0);
}

// Column numbers follow the select list of kDeliveredSql. The event kind is held as a view, so the
// preview is built here, while the statement still stands on this row.
Result<DeliveredRow> map_cached_event_message_row(sql::Connection& conn, const sql::Statement& st,
                                                  const Uuid& local_device) {
    DeliveredRow row;
    LocalMessage& m = row.message;
    QS_ASSIGN(m.client_event_id, st.uuid(0));
    QS_ASSIGN(m.sender_device_id, st.uuid(1));
    QS_ASSIGN(auto event_kind, st.text_view(2));
    QS_ASSIGN(m.raw_body, st.blob(3));
    QS_ASSIGN(bool decrypted, st.flag(4));
    QS_ASSIGN(m.content_kind, st.text(5));
    QS_ASSIGN(auto created, created_at_ms(conn, st, 6));
    QS_ASSIGN(auto sequence, st.integer(7));
    m.body = message_preview_text(event_kind, m.content_kind, m.raw_body, decrypted);
    row.has_time = created.has_value();
    m.created_at_ms = created.value_or(0);
    m.own = m.sender_device_id == local_device;
    // A negative sequence leaves server_sequence empty, and order_message_page then places the row
    // by its time alone, as it does an unsent one.
    if (sequence >= 0) m.server_sequence = sequence;
    return row;
}

// Unsent rows share their shape after the first columns.
Status read_unsent_tail(const sql::Statement& st, int first, LocalMessage& m) {
    QS_ASSIGN(m.created_at_ms, st.integer(first));
    QS_ASSIGN(auto attempts, st.u32(first + 1));
    QS_ASSIGN(m.last_error, st.opt_text(first + 2));
    // Nine attempts still count as waiting and the tenth sets failed. pending stays true in both
    // cases, so a failed row has both flags set.
    m.failed = attempts >= 10;
    m.own = true;
    m.pending = true;
    return {};
}

// Column numbers follow kOutboxSql, with the unsent tail starting at column 5. server_sequence is
// left unset, which is how order_message_page recognises an unsent row.
Result<LocalMessage> map_outbox_message_row(const sql::Statement& st, const Uuid& local_device) {
    LocalMessage m;
    QS_ASSIGN(m.client_event_id, st.uuid(0));
    QS_ASSIGN(auto event_kind, st.text_view(1));
    QS_ASSIGN(m.raw_body, st.blob(2));
    QS_ASSIGN(bool decrypted, st.flag(3));
    QS_ASSIGN(m.content_kind, st.text(4));
    QS_TRY(read_unsent_tail(st, 5, m));
    m.sender_device_id = local_device;
    m.body = message_preview_text(event_kind, m.content_kind, m.raw_body, decrypted);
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
    // Passing true for decrypted keeps the locked-message notice from appearing, whatever the
    // event kind.
    m.body = message_preview_text("pending", m.content_kind, m.raw_body, true);
    return m;
}

// Ids already on the page, built only once an unsent row turns up: delivered ids are unique, and
// most pages have no unsent rows at all.
class SeenIds {
public:
    // Returns true when the id is new to the page and remembers it. The page is read on the first
    // call only, so all delivered rows must be in place by then; ids of rows added later are
    // recorded as they pass through here.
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

// Steps the statement to its end and appends the rows whose ids are new. The same SeenIds goes
// through all three calls, so an id found in several sources keeps its first copy: delivered, then
// outbox, then pending plaintext, then upload. A row that fails to map ends the load with an
// error.
template <typename Map>
Status append_unsent(sql::Statement& st, const Uuid& local_device, Map map, SeenIds& seen,
                     std::vector<LocalMessage>& page) {
    for (;;) {
        QS_ASSIGN(bool row, st.step());
        if (!row) return {};
        QS_ASSIGN(auto m, map(st, local_device));
        if (seen.insert(m.client_event_id, page)) page.push_back(std::move(m));
    }
}

// Unconvertible times take the running time of the delivered rows before them (or, at the start,
// the first known time after them), so one bad date never fails or scrambles the page.
void fill_missing_times(std::vector<DeliveredRow>& rows) {
    // With times none, 50, none, 40, none, the first row waits in leading, the third takes 50, the
    // fourth keeps its 40 while running stays at 50, and the fifth takes 50. The first row then
    // takes 50 as well.
    std::optional<std::int64_t> running;
    // These pointers stay valid because rows is not resized while they are in use.
    std::vector<LocalMessage*> leading;
    for (auto& r : rows) {
        if (r.has_time) running = std::max(running.value_or(r.message.created_at_ms), r.message.created_at_ms);
        else if (running) r.message.created_at_ms = *running;
        else leading.push_back(&r.message);
    }
    auto first_known = std::find_if(rows.begin(), rows.end(), [](const DeliveredRow& r) { return r.has_time; });
    for (auto* m : leading) m->created_at_ms = first_known == rows.end() ? 0 : first_known->message.created_at_ms;
}

// Moves ordinary rows into kept and applies each edit or delete to the rows kept so far, so a
// target has to come earlier in the page than its change. The target must match in both id and
// sender device. Edit and delete rows do not reach the result, even when their body is unreadable
// or their target is not on the page.
std::vector<LocalMessage> apply_message_edits(std::vector<LocalMessage> page) {
    const bool any = std::any_of(page.begin(), page.end(), [](const LocalMessage& m) {
        return m.content_kind == "edit" || m.content_kind == "delete";
    });
    if (!any) return page;
    std::vector<LocalMessage> kept;
    kept.reserve(page.size());
    for (auto& row : page) {
        const bool is_edit = row.content_kind == "edit";
        if (!is_edit && row.content_kind != "delete") {
            kept.push_back(std::move(row));
            continue;
        }
        auto fields = content::edit_fields(row.raw_body);
        if (!fields) continue;
        auto target = std::find_if(kept.begin(), kept.end(), [&](const LocalMessage& m) {
            return m.client_event_id == fields->target && m.sender_device_id == row.sender_device_id;
        });
        if (target == kept.end()) continue;
        if (!is_edit) {
            // Later edits of the same message find no target after this and are dropped too.
            kept.erase(target);
            continue;
        }
        if (!fields->text) continue;
        auto trimmed = text::trim(*fields->text);
        // The limit is in bytes, so it allows 2048 two-byte Cyrillic letters. A refused edit
        // leaves the target as it was.
        if (trimmed.empty() || trimmed.size() > 4096) continue;
        target->body = std::string(trimmed);
        target->edited = true;
        // The target's created_at_ms is left alone, so an edited message keeps its place when the
        // page is sorted.
        target->edited_at_ms = row.created_at_ms;
        // The flag is only raised: an unsent edit makes a delivered message pending, but a
        // delivered edit does not clear a target that is still pending.
        if (row.pending) target->pending = true;
    }
    return kept;
}

// Sorts by time without breaking the server's order: each delivered row's key is raised to at
// least the key of the one before it. Sequences 1, 2, 3 with times 100, 90, 120 get keys 100, 100,
// 120, so an unsent row timed 95 goes before all three. Only the keys change, and created_at_ms
// keeps its value.
void order_message_page(std::vector<LocalMessage>& page) {
    // Sort keys are computed once and rows are moved once: pages reach 10,000 rows on the GUI thread.
    struct Key {
        std::int64_t sort_time;
        bool unsent;
        std::int64_t sequence;
        // Points into page, so every comparison has to finish before the rows are moved out.
        const Uuid* id;
        std::size_t index;
    };
    std::vector<Key> keys(page.size());
    std::vector<std::size_t> delivered;
    for (std::size_t i = 0; i < page.size(); ++i) {
        const auto& m = page[i];
        keys[i] = Key{m.created_at_ms, !m.server_sequence, m.server_sequence.value_or(0), &m.client_event_id, i};
        if (m.server_sequence) delivered.push_back(i);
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
    const auto by_time = [](const Key& a, const Key& b) {
        if (a.sort_time != b.sort_time) return a.sort_time < b.sort_time;
        // At equal times delivered rows go first. Unsent rows all have sequence 0, so among
        // themselves they fall through to the id.
        if (a.unsent != b.unsent) return !a.unsent;
        if (a.sequence != b.sequence) return a.sequence < b.sequence;
        return *a.id < *b.id;
    };
    // Usually a long ordered run of delivered rows with a few unsent ones after it: sorting the
    // tail and merging it in is the same stable order as sorting everything.
    const auto tail = std::is_sorted_until(keys.begin(), keys.end(), by_time);
    if (tail == keys.end()) return;  // already in order: no row moves
    std::stable_sort(tail, keys.end(), by_time);
    std::inplace_merge(keys.begin(), tail, keys.end(), by_time);
    std::vector<LocalMessage> ordered;
    ordered.reserve(page.size());
    for (const auto& k : keys) ordered.push_back(std::move(page[k.index]));
    page = std::move(ordered);
}

}  // namespace

Result<std::vector<LocalMessage>> load_message_page(const ClientStore& store, const Uuid& conversation_id,
                                                    const Uuid& local_device_id, std::size_t limit) {
    QS_ASSIGN(auto conn, connect(store));
    return load_message_page_on(conn, conversation_id, local_device_id, limit);
}

// limit applies to delivered rows before edits are folded in. The page can therefore be shorter,
// when edit rows took up places, or longer, when unsent rows are added.
Result<std::vector<LocalMessage>> load_message_page_on(sql::Connection& conn, const Uuid& conversation_id,
                                                       const Uuid& local_device_id, std::size_t limit) {
    // SQLite treats a negative LIMIT as no limit, so a very large size_t is clamped here; cast
    // directly, the largest 64-bit value would become -1.
    const auto bound = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    std::vector<LocalMessage> page;
    SeenIds seen;
    {
        QS_ASSIGN(auto st, conn.prepare(kDeliveredSql));
        st.bind(1, conversation_id).bind(2, bound);
        std::vector<DeliveredRow> rows;
        for (;;) {
            QS_ASSIGN(bool more, st.step());
            if (!more) break;
            QS_ASSIGN(auto row, map_cached_event_message_row(conn, st, local_device_id));
            rows.push_back(std::move(row));
        }
        // This has to come before fill_missing_times, which carries times forward from older rows
        // to newer ones.
        std::reverse(rows.begin(), rows.end());
        fill_missing_times(rows);
        page.reserve(rows.size() + 16);
        for (auto& r : rows) page.push_back(std::move(r.message));
    }
    {
        QS_ASSIGN(auto st, conn.prepare(kOutboxSql));
        st.bind(1, conversation_id);
        QS_TRY(append_unsent(st, local_device_id, map_outbox_message_row, seen, page));
    }
    {
        QS_ASSIGN(auto st, conn.prepare(kPlaintextSql));
        st.bind(1, conversation_id);
        QS_TRY(append_unsent(st, local_device_id, map_queued_message_row, seen, page));
    }
    {
        QS_ASSIGN(auto st, pending_upload_listing(conn));
        st.bind(1, conversation_id);
        QS_TRY(append_unsent(st, local_device_id, map_queued_message_row, seen, page));
    }
    // Runs once all the sources are in, so an edit still waiting to be sent already shows on the
    // delivered message it changes.
    page = apply_message_edits(std::move(page));
    order_message_page(page);
    return page;
}

// Adds the projected event count to the rows waiting in three tables. These are row counts, with
// no folding of edits and no matching of ids, so the total can differ from the size of a loaded
// page.
Result<std::uint64_t> conversation_message_count(const ClientStore& store, const Uuid& conversation_id) {
    QS_ASSIGN(auto conn, connect(store));
    std::int64_t projected = 0;
    {
        QS_ASSIGN(auto st, conn.prepare(
                               "SELECT COALESCE(cached_event_count, 0) FROM conversation_summary_projection "
                               "WHERE conversation_id = ?1"));
        st.bind(1, conversation_id);
        QS_ASSIGN(bool row, st.step());
        // A conversation without a projection row counts as 0 here, and its unsent rows are still
        // added.
        if (row) {
            QS_ASSIGN(projected, st.integer(0));
        }
    }
    QS_ASSIGN(auto st, conn.prepare(
                           "SELECT (SELECT COUNT(*) FROM outbox WHERE conversation_id = ?1 AND state != 'sent') "
                           "+ (SELECT COUNT(*) FROM pending_plaintext_messages WHERE conversation_id = ?1) "
                           "+ (SELECT COUNT(*) FROM pending_upload_messages WHERE conversation_id = ?1)"));
    st.bind(1, conversation_id);
    // A SELECT made only of scalar subqueries yields exactly one row, so the flag tells nothing.
    QS_ASSIGN(bool row, st.step());
    (void)row;
    QS_ASSIGN(auto unsent, st.integer(0));
    std::int64_t total;
    if (__builtin_add_overflow(projected, unsent, &total)) total = std::numeric_limits<std::int64_t>::max();
    // A negative sum has to stop here, because the cast below would turn -1 into a huge count.
    if (total < 0) return fail("message count overflow");
    return static_cast<std::uint64_t>(total);
}

}  // namespace quoralin::client_core::store
