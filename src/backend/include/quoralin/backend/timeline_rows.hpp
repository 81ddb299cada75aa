#pragma once
// The visual rows of the timeline: a call's offer absorbs the later answer, reject and hang-up
// rows of the same call; every other row stands alone. Each row gets a stamp that changes when
// anything it shows may have changed, its neighbours included.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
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

// The compact JSON object of one visual row, with where its rows stand (`sourceIndex`, and
// `sourceIndices` comma-joined).
std::string timeline_item_row_keys(const timeline::TimelineItem& item, const std::vector<store::LocalMessage>& rows,
                                   const MarkdownCache& cache);

// The JSON array of every visual row, in order, in that form; "[]" for no rows.
std::string message_row_keys_json(const std::vector<store::LocalMessage>& rows, const MarkdownCache& cache);

// Each visual row, in order, made afresh, for the change answers: the same objects without the
// positions, which a row that changes places would otherwise change for every row it passes.
std::vector<RowKey> visual_row_keys(const std::vector<store::LocalMessage>& rows, const MarkdownCache& cache);

// The JSON object a key stands for in the change answers.
std::string row_entry_text(const RowKey& key);

// visual_row_keys kept across updates: a row's digest while the row is unchanged, and its
// entry while the digests and the rendering its stamp covers are. An update that moves or
// changes a few of 10,000 rows hashes only those and their neighbours.
class RowEntryCache {
public:
    std::vector<RowKey> entries(const std::vector<store::LocalMessage>& rows, const MarkdownCache& cache);

private:
    struct Slot {
        std::string image;  // the row's fields, as last digested
        std::string digest;
        std::uint64_t version = 0;       // changes with the digest; 0 before the first
        // What the entry's stamp covers, as last made: the digests' versions, the rendering's
        // size and hash. Held in place; a key too long to hold (a call with many rows) is never
        // kept.
        struct Key {
            std::array<std::uint64_t, 9> values{};
            std::size_t size = 0;
            void add(std::uint64_t v) {
                if (size < values.size()) values[size] = v;
                ++size;
            }
            bool fits() const { return size <= values.size(); }
            friend bool operator==(const Key&, const Key&) = default;
        } key;
        RowKey entry;
        std::uint64_t used = 0;
    };
    std::unordered_map<store::Uuid, Slot, store::UuidHash> rows_;
    std::uint64_t generation_ = 0;
    std::uint64_t versions_ = 0;
};

// The keys of rows[0, added] after `added` rows were put in front of a list whose keys were
// visual_row_keys(rows[added...]): the new rows' and the first held row's, whose neighbour
// changed; every later key stays as it was. Nothing when a call row among them could fold
// rows across the boundary: then only the whole list tells.
std::optional<std::vector<RowKey>> prepended_row_keys(const std::vector<store::LocalMessage>& rows,
                                                      const MarkdownCache& cache, std::size_t added);

// The one splice that turns `served` into `now`: at `at`, `removed` entries give way to
// now[at, at + inserted). Equal lists give removed == inserted == 0.
struct RowSplice {
    std::size_t at = 0;
    std::size_t removed = 0;
    std::size_t inserted = 0;
};
RowSplice row_splice(const std::vector<RowKey>& served, const std::vector<RowKey>& now);

// The same when rows changed places: applied in this order to the served entries, the steps
// give `now` without sending the rows that only moved. `moves` each take one entry from
// `from` to `to` of the list as it stands then (as ListModel.move(from, to, 1) does); `sets`
// replace the entry at `at` with now[entry]; the splice ends it, counted on the list the moves
// left. No moves: the splice alone, as row_splice answers.
struct RowMove {
    std::size_t from = 0;
    std::size_t to = 0;
};
struct RowSet {
    std::size_t at = 0;
    std::size_t entry = 0;
};
struct RowChanges {
    std::vector<RowMove> moves;
    std::vector<RowSet> sets;
    RowSplice splice;
};
// Moves are told only while they are few and send fewer rows than the plain splice would.
inline constexpr std::size_t kMaxRowMoves = 32;
RowChanges row_changes(const std::vector<RowKey>& served, const std::vector<RowKey>& now);

// The answer for `changes` over `now`: {"moves" and "sets" when rows moved, then the
// splice's "at", "removed" and "rows"}.
std::string row_changes_json(const RowChanges& changes, const std::vector<RowKey>& now);

// Where a message shows: the event id of the visual row that stands for rows[index] (a call's
// offer for the answer and hang-up folded into it); empty past the end.
std::string visual_row_event_id(const std::vector<store::LocalMessage>& rows, std::size_t index);

}  // namespace quoralin::backend
