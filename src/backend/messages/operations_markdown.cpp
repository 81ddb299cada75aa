// Markdown accessors, the link test and the timeline row keys. The accessors only read the
// rendering cache; a row without an entry shows its escaped body until its rendering arrives.
#include <algorithm>
#include <utility>

#include "messages/message_operations.hpp"
#include "quoralin/backend/markdown.hpp"
#include "bridge/operations_common.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/timeline_rows.hpp"
#include "quoralin/backend/user_texts.hpp"

namespace quoralin::backend {
namespace {

const store::LocalMessage* row_at(const ChatBackend& backend, int index) {
    const auto& rows = backend.state().timeline.messages;
    const auto i = static_cast<std::size_t>(std::max(index, 0));
    return i < rows.size() ? &rows[i] : nullptr;
}

const RenderedMarkdown* rendering_of(const ChatBackend& backend, const store::LocalMessage& row) {
    const auto& cache = backend.state().timeline.markdown_cache;
    const auto it = cache.find(row.client_event_id);
    return it == cache.end() ? nullptr : &it->second;
}

}  // namespace

QString message_markdown_html(const ChatBackend& backend, int index) {
    const auto* row = row_at(backend, index);
    if (!row) return {};
    if (const auto* rendered = rendering_of(backend, *row)) return from_utf8(rendered->html);
    return from_utf8(escape_body(shown_text(row->body)));
}

QString message_plain_text(const ChatBackend& backend, int index) {
    const auto* row = row_at(backend, index);
    if (!row) return {};
    // The cache holds no plain text: a row whose rendering has arrived renders it again.
    if (rendering_of(backend, *row)) return from_utf8(render_markdown(shown_text(row->body)).plain_text);
    return from_utf8(shown_text(row->body));
}

QString message_markdown_source(const ChatBackend& backend, int index) {
    const auto* row = row_at(backend, index);
    if (!row || row->content_kind != "text") return {};
    return from_utf8(shown_text(row->body));
}

bool is_safe_external_link(const ChatBackend&, const QString& link) { return is_safe_link(to_utf8(link)); }

QString message_row_keys(const ChatBackend& backend) {
    const auto& state = backend.state();
    return from_utf8(message_row_keys_json(state.timeline.messages, state.timeline.markdown_cache));
}

QString message_row_changes(ChatBackend& backend, int held) {
    auto& state = backend.state_mut();
    const std::optional<std::size_t> put_in_front = std::exchange(state.timeline.rows_put_in_front, std::size_t{0});
    // A list that holds something else than what was served last gets everything.
    if (held < 0 || static_cast<std::size_t>(held) != state.timeline.served_rows.size()) {
        state.timeline.served_rows.assign(static_cast<std::size_t>(std::max(held, 0)), RowKey{});
    } else if (put_in_front && *put_in_front > 0 && !state.timeline.served_rows.empty() &&
               state.timeline.message_base + *put_in_front == state.timeline.served_base) {
        // Older rows came in front of the held ones: only they and the first held row (its
        // neighbour changed) get new entries, without going over the thousands held.
        if (auto front = prepended_row_keys(state.timeline.messages, state.timeline.markdown_cache, *put_in_front)) {
            auto& served = state.timeline.served_rows;
            served.front() = std::move(front->back());
            front->pop_back();
            served.insert(served.begin(), std::make_move_iterator(front->begin()), std::make_move_iterator(front->end()));
            state.timeline.served_base = state.timeline.message_base;
            return from_utf8(row_changes_json({{}, {}, {0, 1, *put_in_front + 1}}, served));
        }
    }
    if (!state.timeline.row_entries) state.timeline.row_entries = std::make_shared<RowEntryCache>();
    std::vector<RowKey> now = state.timeline.row_entries->entries(state.timeline.messages, state.timeline.markdown_cache);
    QString out = from_utf8(row_changes_json(row_changes(state.timeline.served_rows, now), now));
    state.timeline.served_rows = std::move(now);
    state.timeline.served_base = state.timeline.message_base;
    return out;
}

int message_index_of(const ChatBackend& backend, const QString& event_id) {
    const auto id = parse_store_uuid(QStringView(event_id));
    if (!id) return -1;
    const auto& state = backend.state();
    const auto& rows = state.timeline.messages;
    auto& index = state.timeline.message_positions;
    const auto it = index.at.find(*id);
    if (it != index.at.end()) {
        const std::size_t place = it->second + index.shift;
        if (place < rows.size() && rows[place].client_event_id == *id) return static_cast<int>(place);
    }
    // A row that moved is found again; an id the index made for these rows lacks is not there,
    // and the rows of a removed message ask for it once each.
    const MessagePositions::Rows built_for{rows.data(), rows.size(), state.timeline.message_revision};
    if (it == index.at.end() && index.built_for == built_for) return -1;
    index.at.clear();
    index.shift = 0;
    index.at.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) index.at.emplace(rows[i].client_event_id, i);
    index.built_for = built_for;
    const auto found = index.at.find(*id);
    return found == index.at.end() ? -1 : static_cast<int>(found->second + index.shift);
}

QString message_row_event_id(const ChatBackend& backend, int index) {
    if (index < 0) return {};
    return from_utf8(visual_row_event_id(backend.state().timeline.messages, static_cast<std::size_t>(index)));
}

}  // namespace quoralin::backend
