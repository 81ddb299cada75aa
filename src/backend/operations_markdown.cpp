// Markdown accessors, the link test and the timeline row keys. The accessors only read the
// rendering cache; a row without an entry shows its escaped body until its rendering arrives.
#include <algorithm>

#include "quoralin/backend/backend_operations.hpp"
#include "quoralin/backend/markdown.hpp"
#include "quoralin/backend/operations_common.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/timeline_rows.hpp"
#include "quoralin/backend/user_texts.hpp"

namespace quoralin::backend {
namespace {

// Turns rows of the message window into HTML, plain text or Markdown source, and tells the
// interface which rows changed. The text accessors find a row by index; the HTML and plain-text
// ones then look for its rendering under client_event_id and fall back to the body.
// message_row_changes compares the current rows with served_rows and replaces that list on each
// call, so its answers must be applied in the order they were produced.
const store::LocalMessage* row_at(const ChatBackend& backend, int index) {
    const auto& rows = backend.state().messages;
    // Negative indexes become 0, so -1 reads the first row; an empty window still gives null.
    const auto i = static_cast<std::size_t>(std::max(index, 0));
    return i < rows.size() ? &rows[i] : nullptr;
}

// The result points into the cache, so use it before the cache changes.
const RenderedMarkdown* rendering_of(const ChatBackend& backend, const store::LocalMessage& row) {
    const auto& cache = backend.state().markdown_cache;
    const auto it = cache.find(row.client_event_id);
    return it == cache.end() ? nullptr : &it->second;
}

}  // namespace

QString message_markdown_html(const ChatBackend& backend, int index) {
    const auto* row = row_at(backend, index);
    if (!row) return {};
    if (const auto* rendered = rendering_of(backend, *row)) return from_utf8(rendered->html);
    // This fallback is shown as HTML, so the body must be escaped; message_plain_text returns the
    // same body unescaped.
    return from_utf8(escape_body(shown_text(row->body)));
}

QString message_plain_text(const ChatBackend& backend, int index) {
    const auto* row = row_at(backend, index);
    if (!row) return {};
    if (const auto* rendered = rendering_of(backend, *row)) return from_utf8(rendered->plain_text);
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
    return from_utf8(message_row_keys_json(state.messages, state.markdown_cache));
}

QString message_row_changes(ChatBackend& backend, int held) {
    auto& state = backend.state_mut();
    std::vector<std::string> now = message_row_entries(state.messages, state.markdown_cache, state.message_base);
    // A list that holds something else than what was served last gets everything.
    if (held < 0 || static_cast<std::size_t>(held) != state.served_rows.size()) {
        // Blank entries stand for rows of unknown content. If 5 were served but the caller holds
        // 3, three blanks match no real row, so all 3 are replaced; a negative count starts from
        // an empty list.
        state.served_rows.assign(static_cast<std::size_t>(std::max(held, 0)), std::string());
    }
    const RowSplice splice = row_splice(state.served_rows, now);
    std::string out = "{\"base\":" + std::to_string(state.message_base) + ",\"at\":" + std::to_string(splice.at) +
                      ",\"removed\":" + std::to_string(splice.removed) + ",\"rows\":[";
    // Inserted rows are read from the new list: with at 2 and inserted 2, now[2] and now[3] are
    // sent.
    for (std::size_t i = 0; i < splice.inserted; ++i) {
        if (i) out += ',';
        out += now[splice.at + i];
    }
    out += "]}";
    // Must follow the loop, which still reads now. The next call should pass this list's size as
    // held.
    state.served_rows = std::move(now);
    return from_utf8(out);
}

}  // namespace quoralin::backend
