#pragma once
// The visual rows of the timeline: a call's offer absorbs the later answer, reject and hang-up
// rows of the same call; every other row stands alone. Each row gets a stamp that changes when
// anything it shows may have changed, its neighbours included.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quoralin/backend/chat_backend_state.hpp"

namespace quoralin::backend::timeline {

struct TimelineItem {
    std::vector<std::size_t> source_indices;  // the lead row first, then the folded rows
    std::string call_state;                   // "" for an ordinary row
    std::size_t source_index = 0;
    bool call_own = false;
};

// Pure; one pass with a map from call to item.
std::vector<TimelineItem> build_timeline_items(const std::vector<store::LocalMessage>& rows);

}  // namespace quoralin::backend::timeline

namespace quoralin::backend {

// A text that differs for any two rows that differ in any field; hashed into the stamps.
std::string row_text_form(const store::LocalMessage& row);

// The compact JSON object of one visual row.
std::string timeline_item_row_keys(const timeline::TimelineItem& item, const std::vector<store::LocalMessage>& rows,
                                   const MarkdownCache& cache);

// The JSON array of every visual row, in order; "[]" for no rows.
std::string message_row_keys_json(const std::vector<store::LocalMessage>& rows, const MarkdownCache& cache);

// The JSON object of each visual row, in order, its indices counted from `base` rather than 0.
std::vector<std::string> message_row_entries(const std::vector<store::LocalMessage>& rows, const MarkdownCache& cache,
                                             std::size_t base);

// The entries of rows[0, added] after `added` rows were put in front of a list whose entries
// were message_row_entries(rows[added...]): the new rows' and the first held row's, whose
// neighbour changed; every later entry stays as it was. Nothing when a call row among them
// could fold rows across the boundary: then only the whole list tells.
std::optional<std::vector<std::string>> prepended_row_entries(const std::vector<store::LocalMessage>& rows,
                                                              const MarkdownCache& cache, std::size_t base,
                                                              std::size_t added);

// The one splice that turns `served` into `now`: at `at`, `removed` entries give way to
// now[at, at + inserted). Equal lists give removed == inserted == 0.
struct RowSplice {
    std::size_t at = 0;
    std::size_t removed = 0;
    std::size_t inserted = 0;
};
RowSplice row_splice(const std::vector<std::string>& served, const std::vector<std::string>& now);

}  // namespace quoralin::backend
