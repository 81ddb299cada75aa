#include "quoralin/backend/model_reload.hpp"

#include <QDateTime>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <set>
#include <unordered_set>
#include <utility>

#include <quoralin/crypto/publication.hpp>
#include <quoralin/platform/app_log.hpp>
#include <quoralin/records/calls.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/service/service_client.hpp>
#include <quoralin/store/conversations.hpp>
#include <quoralin/store/messages.hpp>
#include <quoralin/store/read_scope.hpp>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/user_texts.hpp"
#include "quoralin/backend/worker.hpp"
#include "presence/presence.hpp"

namespace quoralin::backend {
namespace {

int next_revision(int revision) {
    // Wraps instead of overflowing: only the change matters to the interface.
    return static_cast<int>(static_cast<std::uint32_t>(revision) + 1u);
}

std::string_view bytes_view(const store::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool row_matches(const store::ConversationRow& row, const QString& query) {
    return from_utf8(title_text(row.title)).toLower().contains(query) || from_utf8(shown_text(row.preview)).toLower().contains(query);
}

// Only the messages the cache lacks: paging in 50 older rows renders those 50, not all. None
// lacking, no thread. `may_lack` tells which rows can lack one; the rest are known to have one.
template <typename MayLack>
void start_prerender(ChatBackend& backend, std::uint64_t generation, MayLack may_lack) {
    auto& timeline = backend.state_mut().timeline;
    std::vector<store::LocalMessage> missing;
    for (const auto& m : timeline.messages)
        if (may_lack(m) && !timeline.markdown_cache.contains(m.client_event_id)) missing.push_back(m);
    timeline.unrendered.clear();
    for (const auto& m : missing) timeline.unrendered.push_back(m.client_event_id);
    timeline.cache_size_left = timeline.markdown_cache.size();
    if (missing.empty()) return;
    spawn_worker(
        backend.qt_thread(),
        [messages = std::move(missing), generation](GuiQueue& queue) mutable {
            markdown_prerender_worker({std::move(messages), queue.clone(), generation});
        },
        [](ChatBackend&) {});
}

void log_reload_failure(std::string_view what, const Error& error) {
    platform::log_line("model reload: " + std::string(what) + ": " + error.full());
}

// The code both devices of a direct conversation compare; empty until the peer is pinned (its
// first message sent or received) and whenever it cannot be computed.
QString selected_safety_code(ChatBackend& backend, const store::Uuid& conversation, const QString& peer_text,
                             const store::Uuid& own_device) {
    auto& state = backend.state_mut();
    if (!state.session.e2ee_key || !state.session.access_token || !state.store) return {};
    const auto peer = parse_store_uuid(QStringView(peer_text));
    if (!peer) return {};
    const auto key = std::tuple{own_device, conversation, *peer};
    if (auto known = state.conversations.safety_codes.find(key); known != state.conversations.safety_codes.end())
        return known->second;
    auto client = client_core::build_service_client(*state.store, backend.services().target().origin,
                                                    to_utf8(*state.session.access_token), own_device,
                                                    *state.session.e2ee_key);
    if (!client) return {};
    const client_core::CryptoClient crypto{client->store, own_device, crypto::PickleKey(*state.session.e2ee_key),
                                           nullptr, {}};
    auto code = client_core::peer_safety_code(crypto, *peer);
    if (!code) return {};
    const QString text = from_utf8(*code);
    state.conversations.safety_codes.emplace(key, text);
    return text;
}

using Word = std::u32string;

std::vector<Word> words_of(const QString& text, std::size_t min_length) {
    std::vector<Word> words;
    Word current;
    const auto flush = [&] {
        if (current.size() >= min_length) words.push_back(current);
        current.clear();
    };
    for (const char32_t c : text.toUcs4()) {
        if (QChar::isLetterOrNumber(c)) current.push_back(c);
        else flush();
    }
    flush();
    return words;
}

std::size_t levenshtein(const Word& a, const Word& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

bool words_close(const Word& q, const Word& b) {
    std::size_t prefix = 0;
    while (prefix < q.size() && prefix < b.size() && q[prefix] == b[prefix]) ++prefix;
    if (prefix >= 4) return true;
    const std::size_t longer = std::max(q.size(), b.size());
    return levenshtein(q, b) <= (longer <= 7 ? 1u : 2u);
}

}  // namespace

std::int64_t now_epoch_ms() { return std::max<qint64>(QDateTime::currentMSecsSinceEpoch(), 0); }

QString normalise_query(const QString& query) { return trimmed_text(query).toLower(); }

bool message_matches_search(const QString& normalised_query, bool fuzzy, const store::LocalMessage& row) {
    const QString body = from_utf8(shown_text(row.body)).toLower();
    if (body.contains(normalised_query)) return true;
    if (!fuzzy) return false;
    const auto body_words = words_of(body, 3);
    for (const Word& q : words_of(normalised_query, 1)) {
        if (std::none_of(body_words.begin(), body_words.end(), [&](const Word& b) { return words_close(q, b); }))
            return false;
    }
    return true;
}

std::vector<store::LocalMessage> filter_messages(const std::vector<store::LocalMessage>& rows,
                                                 const QString& normalised_query, bool fuzzy) {
    std::vector<store::LocalMessage> kept;
    for (const auto& row : rows)
        if (message_matches_search(normalised_query, fuzzy, row)) kept.push_back(row);
    return kept;
}

std::optional<std::size_t> find_active_call_offer(const std::vector<store::LocalMessage>& rows, std::int64_t now_ms) {
    for (std::size_t i = rows.size(); i-- > 0;) {
        const auto& row = rows[i];
        if (row.own || row.content_kind != "call_offer") continue;
        auto offer = records::parse<records::CallOfferContent>(bytes_view(row.raw_body));
        if (!offer || !call_invitation_valid(*offer, now_ms)) continue;
        const bool settled = std::any_of(rows.begin() + static_cast<std::ptrdiff_t>(i) + 1, rows.end(), [&](const auto& later) {
            auto control = records::parse<records::CallControlContent>(bytes_view(later.raw_body));
            return control && control->call_id == offer->call_id && control->conversation_id == offer->conversation_id;
        });
        if (!settled) return i;
    }
    return std::nullopt;
}

void mark_missed_calls(std::vector<store::LocalMessage>& rows, std::int64_t now_ms) {
    std::set<std::pair<store::Uuid, store::Uuid>> settled;
    for (const auto& row : rows) {
        if (row.content_kind != "call_answer" && row.content_kind != "call_reject" && row.content_kind != "call_hangup")
            continue;
        if (auto control = records::parse<records::CallControlContent>(bytes_view(row.raw_body)))
            settled.emplace(control->call_id, control->conversation_id);
    }
    for (auto& row : rows) {
        if (row.own || row.content_kind != "call_offer" || row.body.kind != store::Shown::call_offer) continue;
        auto offer = records::parse<records::CallOfferContent>(bytes_view(row.raw_body));
        if (!offer || now_ms < offer->expires_at_ms || settled.contains({offer->call_id, offer->conversation_id}))
            continue;
        row.body.kind = store::Shown::call_missed;
    }
}

void mark_missed_calls(std::vector<store::ConversationRow>& rows, std::int64_t now_ms) {
    // The list's preview is the newest item: an invitation there had nothing after it.
    for (auto& row : rows)
        if (row.preview.kind == store::Shown::call_offer && row.invitation_expires_at_ms != 0 &&
            now_ms >= row.invitation_expires_at_ms)
            row.preview.kind = store::Shown::call_missed;
}

void mark_unconnected_calls(std::vector<store::LocalMessage>& rows, const std::vector<store::Uuid>& unconnected) {
    if (unconnected.empty()) return;
    for (auto& row : rows) {
        if (row.content_kind != "call_hangup" || row.body.kind != store::Shown::call_ended) continue;
        auto control = records::parse<records::CallControlContent>(bytes_view(row.raw_body));
        if (control && std::find(unconnected.begin(), unconnected.end(), control->call_id) != unconnected.end())
            row.body.kind = store::Shown::call_unconnected;
    }
}

void mark_unconnected_calls(std::vector<store::ConversationRow>& rows, const std::vector<store::Uuid>& unconnected) {
    for (auto& row : rows)
        if (row.preview.kind == store::Shown::call_ended && row.preview_call_id &&
            std::find(unconnected.begin(), unconnected.end(), *row.preview_call_id) != unconnected.end())
            row.preview.kind = store::Shown::call_unconnected;
}

MessagePosition parse_message_position(const std::optional<std::string>& text) {
    MessagePosition position;
    if (!text || *text == "end") return position;
    if (auto id = parse_store_uuid(std::string_view(*text))) {
        position.id = *id;
        position.limit = 500;
        return position;
    }
    auto value = records::parse_value(*text);
    if (!value || !value->is_object()) return position;
    if (auto it = value->find("id"); it != value->end() && it->is_string())
        position.id = parse_store_uuid(std::string_view(it->get_ref<const std::string&>()));
    if (auto it = value->find("offset"); it != value->end() && it->is_number()) {
        const double offset = it->get<double>();
        position.offset = std::isfinite(offset) ? offset : 0.0;
    }
    if (auto it = value->find("limit"); it != value->end() && it->is_number_unsigned())
        position.limit = std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 50, kMaxMessageWindow);
    return position;
}

void prune_markdown_cache(MarkdownCache& cache, const std::vector<store::LocalMessage>& old_messages,
                          const std::vector<store::LocalMessage>& new_messages) {
    // The usual reload finds the same rows in the same order: compare them pairwise.
    if (old_messages.size() == new_messages.size() && cache.size() <= new_messages.size() &&
        std::equal(old_messages.begin(), old_messages.end(), new_messages.begin(),
                   [](const store::LocalMessage& a, const store::LocalMessage& b) {
                       return a.client_event_id == b.client_event_id && a.body == b.body;
                   })) {
        return;
    }
    std::unordered_map<store::Uuid, const store::ShownText*, store::UuidHash> old_bodies;
    for (const auto& m : old_messages) old_bodies.emplace(m.client_event_id, &m.body);
    std::unordered_set<store::Uuid, store::UuidHash> unchanged;
    for (const auto& m : new_messages) {
        const auto it = old_bodies.find(m.client_event_id);
        if (it != old_bodies.end() && *it->second == m.body) unchanged.insert(m.client_event_id);
    }
    std::erase_if(cache, [&](const auto& entry) { return !unchanged.contains(entry.first); });
}

void markdown_prerender_worker(MarkdownPrerenderJob job) {
    MarkdownCache cache = render_markdown_cache(job.messages);
    job.messages.clear();
    job.queue.post([cache = std::move(cache), generation = job.generation](ChatBackend& backend) mutable {
        apply_markdown_cache(backend, std::move(cache), generation);
    });
}

void apply_markdown_cache(ChatBackend& backend, MarkdownCache cache, std::uint64_t generation) {
    auto& state = backend.state_mut();
    if (state.timeline.reload_generation != generation) return;
    for (auto& [id, rendered] : cache) state.timeline.markdown_cache.insert_or_assign(id, std::move(rendered));
    state.timeline.rows_put_in_front.reset();
    backend.setMessage_revision(next_revision(state.timeline.message_revision));
}

namespace {

// Where the next page of older rows starts: the conversation, the local device and the oldest
// delivered row held. Empty when no page can be read (a search narrows the list, nothing
// delivered is loaded yet, the window would overflow).
struct OlderPageKey {
    store::Uuid conversation;
    store::Uuid own_device;
    std::int64_t before = 0;
};

std::optional<OlderPageKey> older_page_key(const ChatBackendState& state, std::size_t count) {
    if (!state.store || !state.conversations.selected_conversation || !normalise_query(state.timeline.message_query).isEmpty())
        return std::nullopt;
    if (state.timeline.messages.size() + count > kMaxMessageWindow) return std::nullopt;
    const auto own_device = parse_store_uuid(QStringView(state.session.device_id));
    std::optional<std::int64_t> oldest;
    for (const auto& m : state.timeline.messages)
        if (m.server_sequence) oldest = std::min(oldest.value_or(*m.server_sequence), *m.server_sequence);
    if (!own_device || !oldest) return std::nullopt;
    return OlderPageKey{*state.conversations.selected_conversation, *own_device, *oldest};
}

struct OlderPage {
    std::vector<store::LocalMessage> rows;
    std::uint64_t total = 0;
};

std::optional<OlderPage> read_older_page(store::ReadScope& scope, const OlderPageKey& key, std::size_t count) {
    auto loaded = scope.load_older_message_page(key.conversation, key.own_device, key.before, count);
    auto counted = scope.conversation_message_count(key.conversation);
    if (!loaded || !counted) return std::nullopt;
    return OlderPage{std::move(*loaded), *counted};
}

}  // namespace

void read_older_messages_ahead(ChatBackend& backend, std::size_t count) {
    auto& state = backend.state_mut();
    if (!state.timeline.has_older_messages) return;
    const std::uint64_t generation = state.timeline.reload_generation;
    auto& ahead = state.timeline.older_page_ahead;
    // Asked on every scrolled frame near the top: while a read for this chat and reload is held
    // or under way, skip the walk over every row for the oldest one. Taking the page drops it;
    // a page taken for other rows checks them itself.
    if (ahead && ahead->generation == generation && ahead->conversation == state.conversations.selected_conversation) return;
    const auto key = older_page_key(state, count);
    if (!key) return;
    ahead.emplace();
    ahead->conversation = key->conversation;
    ahead->before = key->before;
    ahead->generation = generation;
    const auto unread = [key = *key, generation](ChatBackend& b) {
        auto& kept = b.state_mut().timeline.older_page_ahead;
        if (kept && !kept->ready && kept->for_page(key.conversation, key.before, generation)) kept.reset();
    };
    spawn_worker(
        backend.qt_thread(),
        [store = *state.store, key = *key, generation, count, unread](GuiQueue& queue) {
            std::optional<OlderPage> page;
            if (auto scope = store::ReadScope::open(store)) page = read_older_page(*scope, key, count);
            if (!page) {
                queue.post(unread);
                return;
            }
            MarkdownCache rendered = render_markdown_cache(page->rows);
            queue.post([key, generation, page = std::move(*page), rendered = std::move(rendered)](ChatBackend& b) mutable {
                auto& kept = b.state_mut().timeline.older_page_ahead;
                // Asked for again since (another chat, a reload, the page taken): not these rows.
                if (!kept || kept->ready || !kept->for_page(key.conversation, key.before, generation)) return;
                kept->rows = std::move(page.rows);
                kept->total = page.total;
                kept->rendered = std::move(rendered);
                kept->ready = true;
            });
        },
        unread);
}

bool page_in_older_messages(ChatBackend& backend, std::size_t count) {
    auto& state = backend.state_mut();
    const auto key = older_page_key(state, count);
    if (!key) return false;
    std::optional<TimelineState::OlderPageAhead> ahead = std::exchange(state.timeline.older_page_ahead, std::nullopt);
    std::vector<store::LocalMessage> older;
    std::uint64_t total = 0;
    MarkdownCache rendered;
    if (ahead && ahead->ready && ahead->for_page(key->conversation, key->before, state.timeline.reload_generation) &&
        ahead->rows.size() <= count) {
        older = std::move(ahead->rows);
        total = ahead->total;
        rendered = std::move(ahead->rendered);
    } else {
        if (!state.timeline.paging_reads) {
            auto opened = store::ReadScope::open_for_paging(*state.store);
            if (!opened) return false;
            state.timeline.paging_reads.emplace(std::move(*opened));
        }
        auto page = read_older_page(*state.timeline.paging_reads, *key, count);
        if (!page) {
            state.timeline.paging_reads.reset();
            return false;
        }
        older = std::move(page->rows);
        total = page->total;
        // A page is small: rendered here, its rows arrive with their text as it will stay, in
        // one update, instead of a second pass over every row when a background rendering lands.
        rendered = render_markdown_cache(older);
    }
    mark_missed_calls(older, backend.services().call_clock_ms());
    mark_unconnected_calls(older, state.call.unconnected_calls);
    state.timeline.held_page.reset();
    const std::size_t added = older.size();
    auto& positions = state.timeline.message_positions;
    const int revision = next_revision(state.timeline.message_revision);
    const bool indexed = positions.built_for == MessagePositions::Rows{state.timeline.messages.data(), state.timeline.messages.size(),
                                                                       state.timeline.message_revision};
    for (auto& [id, text] : rendered) state.timeline.markdown_cache.insert_or_assign(id, std::move(text));
    if (state.timeline.rows_put_in_front) *state.timeline.rows_put_in_front += added;
    // Room for the whole chat, as far as the window goes, is taken once and touched only as
    // pages come in: grown by doubling, each outgrown copy of the rows was left on the heap.
    if (auto& held = state.timeline.messages; held.capacity() < held.size() + added)
        held.reserve(std::max<std::size_t>(held.size() + added, static_cast<std::size_t>(std::min<std::uint64_t>(total, kMaxMessageWindow))));
    state.timeline.messages.insert(state.timeline.messages.begin(), std::make_move_iterator(older.begin()),
                          std::make_move_iterator(older.end()));
    const std::size_t page_size = state.timeline.messages.size();
    // The positions of the held rows move by the page: only the page's rows are added to them.
    if (indexed) {
        positions.shift += added;
        for (std::size_t i = 0; i < added; ++i)
            positions.at.insert_or_assign(state.timeline.messages[i].client_event_id, i - positions.shift);
        positions.built_for = {state.timeline.messages.data(), page_size, revision};
    }
    state.timeline.message_base = total > page_size ? static_cast<std::size_t>(total - page_size) : 0;
    // Row indices held elsewhere move with the rows.
    if (state.call.incoming_call_index) *state.call.incoming_call_index += static_cast<int>(added);
    if (state.media.voice_player_index >= 0 && added > 0)
        backend.setVoice_player_index(state.media.voice_player_index + static_cast<int>(added));
    backend.setMessage_count(static_cast<int>(page_size));
    backend.setMessage_revision(revision);
    backend.setHas_older_messages(added > 0 && page_size < total);
    return true;
}

namespace {

// The selected conversation's newest page. Without a search, and while the rows held are the ones
// the last read gave, only what changed since is read and `replaced` gets the held rows that left
// or changed; otherwise the whole page is read and `replaced` stays empty.
struct PageRead {
    std::vector<store::LocalMessage> page;
    std::optional<std::vector<store::LocalMessage>> replaced;
    std::int64_t read_from = 0;
    bool held_edited = false;
};

Result<PageRead> read_selected_page(TimelineState& timeline, store::ReadScope& scope, const store::Uuid& conversation,
                                    const store::Uuid& own_device, std::size_t limit, bool searching) {
    auto& held = timeline.held_page;
    if (searching) {
        held.reset();
        auto page = scope.load_message_page(conversation, own_device, limit);
        if (!page) return fail(page.error());
        return PageRead{std::move(*page), std::nullopt};
    }
    if (!held || held->rows != timeline.messages.data() || held->size != timeline.messages.size()) {
        // A whole read that records what it read.
        held.emplace();
        std::vector<store::LocalMessage> none;
        auto read = scope.refresh_message_page(conversation, own_device, limit, none, held->window);
        if (!read) {
            held.reset();
            return fail(read.error());
        }
        return PageRead{std::move(read->page), std::nullopt};
    }
    // The held rows as the store gave them: a missed call is the window's reading at this moment.
    for (auto& m : timeline.messages)
        if (m.body.kind == store::Shown::call_missed && m.content_kind == "call_offer") m.body.kind = store::Shown::call_offer;
    auto refreshed = scope.refresh_message_page(conversation, own_device, limit, timeline.messages, held->window);
    if (!refreshed) {
        held.reset();
        return fail(refreshed.error());
    }
    PageRead out{std::move(refreshed->page), std::move(refreshed->replaced), refreshed->read_from, refreshed->held_edited};
    if (refreshed->whole) {
        // Every held row was replaced: prune against all of them as a whole read does.
        timeline.messages = std::move(*out.replaced);
        out.replaced.reset();
    }
    return out;
}

// The cache entries of rows that left or changed, when only those were read again; the entries
// of every other row stay, their rows being exactly as they were.
void prune_replaced_markdown(MarkdownCache& cache, const PageRead& read, const std::vector<store::LocalMessage>& new_messages) {
    const auto& replaced = *read.replaced;
    if (replaced.empty() || cache.empty()) return;
    std::unordered_map<store::Uuid, const store::ShownText*, store::UuidHash> old_bodies;
    for (const auto& m : replaced) old_bodies.emplace(m.client_event_id, &m.body);
    std::unordered_set<store::Uuid, store::UuidHash> unchanged;
    for (const auto& m : new_messages) {
        // A held row that was not read again is one of the replaced ones only when edited.
        if (!read.held_edited && m.server_sequence && *m.server_sequence < read.read_from) continue;
        const auto it = old_bodies.find(m.client_event_id);
        if (it != old_bodies.end() && *it->second == m.body) unchanged.insert(m.client_event_id);
    }
    for (const auto& [id, body] : old_bodies)
        if (!unchanged.contains(id)) cache.erase(id);
}

// The GUI thread's store operations share one connection from the first reload on.
void share_gui_connection(ChatBackend& backend) {
    auto& state = backend.state_mut();
    if (state.gui_connection || !state.store || QThread::currentThread() != backend.thread()) return;
    if (auto shared = store::share_connection(*state.store)) state.gui_connection = std::move(*shared);
}

// A few new rows (a message or two arriving) are rendered here, before they are announced: they
// show their text as it stays at once, instead of a plain first showing that a thread's
// rendering replaces a moment later, laid out twice.
constexpr std::size_t kRenderedHere = 4;

template <typename MayLack>
void render_few_here(TimelineState& timeline, MayLack may_lack) {
    std::vector<store::LocalMessage> missing;
    for (const auto& m : timeline.messages) {
        if (!may_lack(m) || m.content_kind != "text" || timeline.markdown_cache.contains(m.client_event_id)) continue;
        if (missing.size() == kRenderedHere) return;
        missing.push_back(m);
    }
    if (missing.empty()) return;
    for (auto& [id, rendered] : render_markdown_cache(missing)) timeline.markdown_cache.insert_or_assign(id, std::move(rendered));
}

}  // namespace

void reload_models(ChatBackend& backend) {
    auto& state = backend.state_mut();
    if (!state.store) return;
    const store::ClientStore& db = *state.store;
    const std::uint64_t generation = ++state.timeline.reload_generation;
    share_gui_connection(backend);

    // One connection for all the reads below: a connection of its own per read costs a frame's
    // worth at the largest window. A failed read is logged and keeps the rows the list had, so
    // one bad read does not blank the window.
    std::optional<store::ReadScope> scope = std::exchange(state.timeline.reload_reads, std::nullopt);
    bool scope_failed = false;
    const auto log_reload_failure = [&](std::string_view what, const Error& error) {
        scope_failed = true;
        quoralin::backend::log_reload_failure(what, error);
    };
    if (!scope) {
        if (auto opened = store::ReadScope::open(db)) scope.emplace(std::move(*opened));
        else log_reload_failure("open the store", opened.error());
    }
    std::vector<store::ConversationRow> rows;
    bool rows_kept = !scope;
    if (scope) {
        if (auto listed = scope->list_conversation_summaries(store::kMaxListedConversations)) {
            rows = std::move(*listed);
        } else {
            log_reload_failure("read the conversation list", listed.error());
            rows_kept = true;
        }
    }
    if (rows_kept) rows = state.conversations.rows;
    const std::int64_t call_now_ms = backend.services().call_clock_ms();
    mark_missed_calls(rows, call_now_ms);
    const auto own_device = parse_store_uuid(QStringView(state.session.device_id));

    // The call events of every conversation: an invitation rings whatever conversation is open.
    if (scope) {
        if (auto events = scope->recent_call_events(kRecentCallEvents)) state.call.recent_call_events = std::move(*events);
        else log_reload_failure("read the call events", events.error());
        if (auto ids = scope->unconnected_calls()) state.call.unconnected_calls = std::move(*ids);
        else log_reload_failure("read the calls that never connected", ids.error());
    }
    mark_unconnected_calls(rows, state.call.unconnected_calls);
    std::optional<IncomingInvitation> invitation;
    if (!state.call.call_active && own_device)
        invitation = find_ringing_invitation(state.call.recent_call_events, *own_device, state.call.settled_here, call_now_ms);
    // The call's conversation as the list names it, before a search narrows the list.
    const std::optional<store::Uuid> call_conversation =
        state.call.active_call ? std::optional(state.call.active_call->conversation_id)
                               : invitation ? std::optional(invitation->offer.conversation_id) : std::nullopt;
    std::optional<QString> call_title;
    if (call_conversation)
        for (const auto& row : rows)
            if (row.conversation_id == *call_conversation) call_title = from_utf8(title_text(row.title));

    if (const QString query = normalise_query(state.conversations.conversation_query); !query.isEmpty())
        std::erase_if(rows, [&](const store::ConversationRow& row) { return !row_matches(row, query); });

    std::optional<store::Uuid> selection;
    const store::ConversationRow* selected_row = nullptr;
    for (const auto& row : rows)
        if (state.conversations.selected_conversation && row.conversation_id == *state.conversations.selected_conversation) selected_row = &row;
    if (!selected_row && !rows.empty()) selected_row = &rows.front();
    if (selected_row) selection = selected_row->conversation_id;

    std::uint64_t total = 0;
    std::vector<store::LocalMessage> page;
    std::optional<PageRead> refreshed;  // set when only what changed was read
    // The shown rows stay only while they are the same conversation's.
    const bool same_selection = selection && selection == state.conversations.selected_conversation;
    bool page_kept = selection && !scope && same_selection;
    const QString message_query = normalise_query(state.timeline.message_query);
    bool page_read = false;
    if (selection && scope) {
        if (auto count = scope->conversation_message_count(*selection)) total = *count;
        else log_reload_failure("count the messages", count.error());
        if (own_device) {
            const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(state.timeline.message_limit, kMaxMessageWindow));
            if (auto loaded = read_selected_page(state.timeline, *scope, *selection, *own_device, limit, !message_query.isEmpty())) {
                page = std::move(loaded->page);
                if (loaded->replaced) refreshed = std::move(*loaded);
                page_read = true;
            } else {
                log_reload_failure("read the message page", loaded.error());
                page_kept = same_selection;
            }
        }
    }
    if (!page_read) state.timeline.held_page.reset();
    if (page_kept) page = state.timeline.messages;
    mark_missed_calls(page, call_now_ms);
    mark_unconnected_calls(page, state.call.unconnected_calls);

    std::optional<store::Uuid> invitation_id;
    if (invitation) {
        invitation_id = invitation->client_event_id;
        // Kept past a later reload that no longer finds it ringing: its minute may end before
        // the window's first call check, and is then still a missed call.
        state.call.ringing_call = invitation->offer;
    }
    const std::size_t page_size = page.size();

    // Without a search the page is the list; copying 10,000 rows would cost a frame.
    std::vector<store::LocalMessage> new_messages =
        message_query.isEmpty() ? std::move(page) : filter_messages(page, message_query, state.timeline.message_query_fuzzy);

    const QString title = selected_row ? from_utf8(title_text(selected_row->title)) : QString();
    QString peer;
    QString kind;
    if (selection && scope) {
        if (auto device = scope->conversation_peer_device(*selection); !device)
            log_reload_failure("read the peer device", device.error());
        else if (*device)
            peer = id_text(**device);
        if (auto nature = scope->conversation_kind(*selection); !nature)
            log_reload_failure("read the conversation kind", nature.error());
        else if (*nature)
            kind = (*nature)->notes ? QStringLiteral("notes")
                   : (*nature)->kind == store::ConversationKind::group ? QStringLiteral("group")
                                                                       : QStringLiteral("direct");
    }
    // Only a group shows who wrote; a device in several named chats takes its oldest one's title.
    std::map<store::Uuid, QString> sender_names;
    if (kind == u"group" && scope && own_device) {
        if (auto named = scope->direct_contact_names(*own_device); !named)
            log_reload_failure("read the contact names", named.error());
        else
            for (const auto& contact : *named) sender_names.try_emplace(contact.device_id, from_utf8(contact.title));
    }
    // Kept for the next reload unless a read failed on it; the property changes below run QML
    // that may reload again, on a connection of its own.
    if (scope && !scope_failed) state.timeline.reload_reads = std::move(scope);
    scope.reset();

    const QString safety_code = selection && !peer.isEmpty() && own_device
                                    ? selected_safety_code(backend, *selection, peer, *own_device)
                                    : QString();

    state.conversations.rows = std::move(rows);
    // Entries leave the cache only here: when it did not shrink since the last reload, a row kept
    // from it has its rendering unless that reload found it without one.
    const bool cache_kept = state.timeline.markdown_cache.size() >= state.timeline.cache_size_left;
    if (refreshed) prune_replaced_markdown(state.timeline.markdown_cache, *refreshed, new_messages);
    else prune_markdown_cache(state.timeline.markdown_cache, state.timeline.messages, new_messages);
    state.timeline.messages = std::move(new_messages);
    state.timeline.sender_names = std::move(sender_names);
    if (auto& held = state.timeline.held_page) {
        held->rows = state.timeline.messages.data();
        held->size = state.timeline.messages.size();
    }
    state.timeline.rows_put_in_front.reset();
    state.timeline.message_base = message_query.isEmpty() && total > page_size ? static_cast<std::size_t>(total - page_size) : 0;
    state.conversations.selected_conversation = selection;
    // Before the rows are announced: their fields depend on it.
    backend.setSelected_kind(kind);
    // Under a message search the invitation is named where it stands in the filtered list, or
    // not at all when the filter hid it.
    state.call.incoming_call_index.reset();
    state.call.incoming_invitation = invitation;
    if (invitation_id && selection == invitation->offer.conversation_id) {
        for (std::size_t i = 0; i < state.timeline.messages.size(); ++i)
            if (state.timeline.messages[i].client_event_id == *invitation_id) {
                state.call.incoming_call_index = static_cast<int>(i);
                break;
            }
    }

    // The rows that may lack a rendering: with only what changed read, the new and changed ones.
    std::unordered_set<store::Uuid, store::UuidHash> unrendered;
    std::int64_t read_from = 0;
    const bool only_new = refreshed && cache_kept && !refreshed->held_edited;
    if (only_new) {
        unrendered.insert(state.timeline.unrendered.begin(), state.timeline.unrendered.end());
        read_from = refreshed->read_from;
    }
    const auto may_lack = [&](const store::LocalMessage& m) {
        return !only_new || !m.server_sequence || *m.server_sequence >= read_from ||
               (!unrendered.empty() && unrendered.contains(m.client_event_id));
    };
    render_few_here(state.timeline, may_lack);

    backend.setConversation_count(static_cast<int>(state.conversations.rows.size()));
    backend.setSelected_conversation_id(selection ? id_text(*selection) : QString());
    backend.setMessage_count(static_cast<int>(state.timeline.messages.size()));
    backend.setConversation_revision(next_revision(state.conversations.conversation_revision));
    backend.setMessage_revision(next_revision(state.timeline.message_revision));
    backend.setHas_older_messages(selection.has_value() && page_size < total);
    backend.setSelected_title(title);
    backend.setSelected_peer_id(peer);
    // Whatever selected it (a click, a new chat, a narrowed list), a conversation without a
    // direct peer has no presence to show: a previous peer's text must not stay.
    if (peer.isEmpty()) {
        backend.setPeer_online(false);
        backend.setPeer_presence(presence_without_peer(kind));
    }
    backend.setSafety_code(safety_code);
    if (call_title) backend.setCall_title(*call_title);
    else if (!state.call.call_active) backend.setCall_title(QString());
    backend.setIncoming_call(invitation.has_value());
    if (invitation && !state.call.call_active) {
        backend.setCall_phase(QStringLiteral("incoming"));
        backend.setCall_detail(QStringLiteral("Ключ звонка получен через E2EE-канал"));
    }

    start_prerender(backend, generation, may_lack);
}

void reload_conversation_rows(ChatBackend& backend) {
    auto& state = backend.state_mut();
    if (!state.store) return;
    auto& scope = state.timeline.reload_reads;
    std::optional<std::vector<store::ConversationRow>> listed;
    if (scope) {
        if (auto read = scope->list_conversation_summaries(store::kMaxListedConversations)) listed = std::move(*read);
        else scope.reset();
    }
    if (!listed) {
        reload_models(backend);
        return;
    }
    auto& rows = *listed;
    mark_missed_calls(rows, backend.services().call_clock_ms());
    mark_unconnected_calls(rows, state.call.unconnected_calls);
    if (const QString query = normalise_query(state.conversations.conversation_query); !query.isEmpty())
        std::erase_if(rows, [&](const store::ConversationRow& row) { return !row_matches(row, query); });
    const auto& held = state.conversations.rows;
    const bool same = rows.size() == held.size() &&
                      std::equal(rows.begin(), rows.end(), held.begin(), [](const auto& a, const auto& b) {
                          return a.conversation_id == b.conversation_id && a.title == b.title;
                      });
    if (!same) {
        reload_models(backend);
        return;
    }
    state.conversations.rows = std::move(rows);
    backend.setConversation_revision(next_revision(state.conversations.conversation_revision));
}

}  // namespace quoralin::backend
