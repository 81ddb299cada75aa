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

// The same when rows changed places: applied in this order to the served entries, the steps
// give `now` without sending the rows that only moved or only had their source indices moved
// (every row a move passes over). `moves` each take one entry from `from` to `to` of the list
// as it stands then (as ListModel.move(from, to, 1) does); `shifts` add `delta` to every
// source index of the entries [at, at + count); `sets` replace the entry at `at` with
// now[entry]; the splice ends it, counted on the list the moves left. No moves: the splice
// alone, as row_splice answers.
struct RowMove {
    std::size_t from = 0;
    std::size_t to = 0;
};
struct RowShift {
    std::size_t at = 0;
    std::size_t count = 0;
    long long delta = 0;
};
struct RowSet {
    std::size_t at = 0;
    std::size_t entry = 0;
};
struct RowChanges {
    std::vector<RowMove> moves;
    std::vector<RowShift> shifts;
    std::vector<RowSet> sets;
    RowSplice splice;
};
// Moves are told only while they are few and send fewer rows than the plain splice would.
inline constexpr std::size_t kMaxRowMoves = 32;
RowChanges row_changes(const std::vector<std::string>& served, const std::vector<std::string>& now);

// The answer for `changes` over `now`, the window's rows counted from `base`: {"base", then
// "moves", "shifts" and "sets" when rows moved, then the splice's "at", "removed" and "rows"}.
std::string row_changes_json(std::size_t base, const RowChanges& changes, const std::vector<std::string>& now);

}  // namespace quoralin::backend
