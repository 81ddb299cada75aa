#include "quoralin/backend/timeline_rows.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <quoralin/platform/app_log.hpp>
#include <quoralin/primitives/sha256.hpp>
#include <quoralin/records/calls.hpp>
#include <quoralin/records/encoding.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/records/json_writer.hpp>

#include "quoralin/backend/user_texts.hpp"

namespace quoralin::backend {
namespace {

using CallKey = std::pair<records::Uuid, records::Uuid>;

struct CallRecord {
    CallKey key;
    bool offer = false;
};

std::string_view bytes_view(const store::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<CallRecord> call_record(const store::LocalMessage& row) {
    const std::string& kind = row.content_kind;
    if (kind == "call_offer") {
        auto offer = records::parse<records::CallOfferContent>(bytes_view(row.raw_body));
        if (!offer || offer->version != 1) return std::nullopt;
        return CallRecord{{offer->call_id, offer->conversation_id}, true};
    }
    if (kind != "call_answer" && kind != "call_reject" && kind != "call_hangup") return std::nullopt;
    auto control = records::parse<records::CallControlContent>(bytes_view(row.raw_body));
    if (!control || control->version != 1 || records::content_kind_of(control->action) != kind) return std::nullopt;
    return CallRecord{{control->call_id, control->conversation_id}, false};
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

template <typename T, typename Write>
void append_optional(std::string& out, const std::optional<T>& value, Write write) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    write(*value);
    out += ')';
}

using primitives::Sha256;

// A digest OpenSSL refused gives an empty stamp and a log line.
std::string hex_of(Sha256& hash) {
    if (const auto digest = hash.finish()) return records::hex_encode(*digest);
    platform::log_line("timeline row stamp: SHA-256 " + hash.failure());
    return {};
}

void hash_text(Sha256& hash, std::string_view text) {
    hash.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Every field of a row, each one's length or size first, in one buffer: two rows differ exactly
// when their images do, and a row is checked against the one it replaces in one comparison.
void append_image(std::string& out, const store::LocalMessage& row) {
    const auto add = [&](const void* data, std::size_t size) { out.append(static_cast<const char*>(data), size); };
    const auto add_size = [&](std::size_t size) { add(&size, sizeof size); };
    const auto add_text = [&](std::string_view text) {
        add_size(text.size());
        add(text.data(), text.size());
    };
    add(row.client_event_id.bytes().data(), row.client_event_id.bytes().size());
    add(row.sender_device_id.bytes().data(), row.sender_device_id.bytes().size());
    add(&row.body.kind, sizeof row.body.kind);
    add_text(row.body.detail);
    add_text(row.content_kind);
    add_text(bytes_view(row.raw_body));
    add(&row.created_at_ms, sizeof row.created_at_ms);
    const char flags[] = {row.own, row.pending, row.failed, row.edited, row.last_error.has_value(),
                          row.edited_at_ms.has_value(), row.server_sequence.has_value()};
    add(flags, sizeof flags);
    if (row.last_error) add_text(*row.last_error);
    if (row.edited_at_ms) add(&*row.edited_at_ms, sizeof *row.edited_at_ms);
    if (row.server_sequence) add(&*row.server_sequence, sizeof *row.server_sequence);
}

// A row's form is hashed once into its digest; a stamp hashes the digests it covers, so each
// row's bytes are read once however many stamps include it.
std::string digest_of(Sha256& hash, const store::LocalMessage& row) {
    hash.start();
    hash_text(hash, row_text_form(row));
    return hex_of(hash);
}

// Visits what a row's stamp covers, in the order it is hashed: the digests of its rows and of
// its lead's neighbours (as `digest` gives them), then the lead's rendering, if it has one.
template <typename Digest, typename Visit, typename VisitRendering>
void stamp_inputs(const timeline::TimelineItem& item, Digest digest, const std::vector<store::LocalMessage>& rows,
                  const MarkdownCache& cache, Visit visit, VisitRendering visit_rendering) {
    for (const std::size_t i : item.source_indices) visit(*digest(i));
    const std::size_t lead = item.source_index;
    const std::size_t first = lead == 0 ? 0 : lead - 1;
    const std::size_t last = std::min(lead + 1, rows.size() - 1);
    for (std::size_t i = first; i <= last; ++i) visit(*digest(i));
    if (const auto it = cache.find(rows[lead].client_event_id); it != cache.end()) visit_rendering(it->second.html);
}

std::optional<primitives::Digest32> stamp_digest(Sha256& hash, const timeline::TimelineItem& item,
                                                 const std::vector<std::string>& digests,
                                                 const std::vector<store::LocalMessage>& rows, const MarkdownCache& cache) {
    hash.start();
    const auto add_part = [&](const std::string& part) { hash_text(hash, part); };
    stamp_inputs(item, [&](std::size_t i) { return &digests[i]; }, rows, cache, add_part, add_part);
    const auto digest = hash.finish();
    if (!digest) platform::log_line("timeline row stamp: SHA-256 " + hash.failure());
    return digest;
}

std::string stamp_of(Sha256& hash, const timeline::TimelineItem& item, const std::vector<std::string>& digests,
                     const std::vector<store::LocalMessage>& rows, const MarkdownCache& cache) {
    const auto digest = stamp_digest(hash, item, digests, rows, cache);
    return digest ? records::hex_encode(*digest) : std::string();
}

// With `positions`, the entry also names where its rows stand in `rows` (the full key list's
// form); the change answers' entries name their row by event id alone.
enum class Positions { named, left_out };

void append_entry(records::JsonWriter& json, const timeline::TimelineItem& item,
                  const std::vector<store::LocalMessage>& rows, const std::string& stamp,
                  Positions positions = Positions::left_out) {
    json.begin_object().boolean("callOwn", item.call_own).string("callState", item.call_state);
    json.string("contentStamp", stamp).string("eventId", rows[item.source_index].client_event_id.to_string());
    if (positions == Positions::named) {
        const auto& indices = item.source_indices;
        json.integer("sourceIndex", item.source_index);
        // "3,4,7": digits and commas, written in place.
        json.key("sourceIndices").string_written(indices.size() * 21, [&](char* at) {
            char* end = at;
            for (std::size_t k = 0; k < indices.size(); ++k) {
                if (k) *end++ = ',';
                end = std::to_chars(end, end + 20, indices[k]).ptr;
            }
            return static_cast<std::size_t>(end - at);
        });
    }
    json.end_object();
}

// The key of one visual row, with its stamp's digest.
RowKey key_of(const timeline::TimelineItem& item, const std::vector<store::LocalMessage>& rows,
              const std::optional<primitives::Digest32>& stamp) {
    RowKey key;
    key.id = rows[item.source_index].client_event_id;
    if (stamp) key.stamp = *stamp;
    key.call_state = item.call_state;
    key.call_own = item.call_own;
    key.stamped = stamp.has_value();
    key.known = true;
    return key;
}

void append_key(records::JsonWriter& json, const RowKey& key) {
    // The same bytes append_entry writes for the row without its positions.
    json.begin_object().boolean("callOwn", key.call_own).string("callState", key.call_state);
    json.string("contentStamp", key.stamped ? records::hex_encode(key.stamp) : std::string());
    json.string("eventId", key.id.to_string()).end_object();
}

// Where each id stands, for up to `capacity` ids: one open-addressed table, since a node per id
// costs more than the lookups of a 10,000-row answer.
class PlaceTable {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    explicit PlaceTable(std::size_t capacity) {
        std::size_t size = 16;
        while (size < 2 * capacity) size *= 2;
        slots_.assign(size, {store::Uuid(), kNone});
    }
    // False when the id is there already.
    bool insert(const store::Uuid& id, std::size_t place) {
        for (std::size_t i = first(id);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].second == kNone) {
                slots_[i] = {id, place};
                return true;
            }
            if (slots_[i].first == id) return false;
        }
    }
    std::size_t find(const store::Uuid& id) const {
        for (std::size_t i = first(id);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].second == kNone) return kNone;
            if (slots_[i].first == id) return slots_[i].second;
        }
    }

private:
    std::size_t first(const store::Uuid& id) const { return store::UuidHash{}(id) & (slots_.size() - 1); }
    std::vector<std::pair<store::Uuid, std::size_t>> slots_;
};

// Flags the members of one longest strictly increasing subsequence of `values`.
std::vector<char> longest_increasing(const std::vector<std::size_t>& values) {
    std::vector<std::size_t> ends;  // ends[k]: index of the smallest end of a run k + 1 long
    std::vector<std::size_t> before(values.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto at = std::lower_bound(ends.begin(), ends.end(), values[i],
                                         [&](std::size_t e, std::size_t v) { return values[e] < v; });
        if (at != ends.begin()) before[i] = *(at - 1);
        if (at == ends.end()) ends.push_back(i);
        else *at = i;
    }
    std::vector<char> kept(values.size(), 0);
    for (std::size_t i = ends.empty() ? values.size() : ends.back(); i < values.size(); i = before[i]) kept[i] = 1;
    return kept;
}

}  // namespace

namespace timeline {

std::vector<TimelineItem> build_timeline_items(const std::vector<store::LocalMessage>& rows) {
    std::vector<TimelineItem> items;
    items.reserve(rows.size());
    std::map<CallKey, std::size_t> folds;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const auto record = call_record(row);
        const bool settled = !row.pending && !row.failed;
        if (record && settled) {
            if (const auto it = folds.find(record->key); it != folds.end()) {
                TimelineItem& target = items[it->second];
                target.source_indices.push_back(i);
                // An end whose audio never connected says so; otherwise a decline or an end stays.
                const bool unconnected = row.body.kind == store::Shown::call_unconnected;
                if (unconnected && target.call_state != "call_reject") target.call_state = "call_unconnected";
                else if (target.call_state != "call_reject" && target.call_state != "call_hangup" &&
                         target.call_state != "call_unconnected")
                    target.call_state = row.content_kind;
                continue;
            }
        }
        // An invitation marked missed when it was loaded stays so until a later event of its call joins it.
        std::string state = record ? row.content_kind : std::string();
        if (record && record->offer && row.body.kind == store::Shown::call_missed) state = "call_missed";
        if (record && row.body.kind == store::Shown::call_unconnected) state = "call_unconnected";
        items.push_back({{i}, std::move(state), i, row.own});
        if (record && record->offer && settled) folds.emplace(record->key, items.size() - 1);
    }
    return items;
}

}  // namespace timeline

std::string row_text_form(const store::LocalMessage& row) {
    std::string out = "LocalMessage{client_event_id:" + row.client_event_id.to_string();
    out += ",sender_device_id:" + row.sender_device_id.to_string() + ",body:";
    append_quoted(out, shown_text(row.body));
    out += ",content_kind:";
    append_quoted(out, row.content_kind);
    out += ",raw_body:[";
    out.reserve(out.size() + row.raw_body.size() * 4 + 160);
    for (std::size_t i = 0; i < row.raw_body.size(); ++i) {
        if (i) out += ',';
        const unsigned v = row.raw_body[i];
        if (v >= 100) out += static_cast<char>('0' + v / 100);
        if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
        out += static_cast<char>('0' + v % 10);
    }
    out += "],created_at_ms:" + std::to_string(row.created_at_ms);
    out += row.own ? ",own:true" : ",own:false";
    out += row.pending ? ",pending:true" : ",pending:false";
    out += row.failed ? ",failed:true" : ",failed:false";
    out += ",last_error:";
    append_optional(out, row.last_error, [&](const std::string& v) { append_quoted(out, v); });
    out += row.edited ? ",edited:true" : ",edited:false";
    out += ",edited_at_ms:";
    append_optional(out, row.edited_at_ms, [&](std::int64_t v) { out += std::to_string(v); });
    out += ",server_sequence:";
    append_optional(out, row.server_sequence, [&](std::int64_t v) { out += std::to_string(v); });
    out += '}';
    return out;
}

std::string timeline_item_row_keys(const timeline::TimelineItem& item, const std::vector<store::LocalMessage>& rows,
                                   const MarkdownCache& cache) {
    Sha256 hash;
    std::vector<std::string> digests(rows.size());
    const std::size_t lead = item.source_index;
    for (std::size_t i = lead == 0 ? 0 : lead - 1; i <= std::min(lead + 1, rows.size() - 1); ++i)
        digests[i] = digest_of(hash, rows[i]);
    for (const std::size_t i : item.source_indices) digests[i] = digest_of(hash, rows[i]);
    std::string out;
    records::JsonWriter json(out);
    append_entry(json, item, rows, stamp_of(hash, item, digests, rows, cache), Positions::named);
    return out;
}

std::string message_row_keys_json(const std::vector<store::LocalMessage>& rows, const MarkdownCache& cache) {
    if (rows.empty()) return "[]";
    Sha256 hash;
    std::vector<std::string> digests;
    digests.reserve(rows.size());
    for (const auto& row : rows) digests.push_back(digest_of(hash, row));
    const auto items = timeline::build_timeline_items(rows);
    std::string out;
    out.reserve(items.size() * 230);  // one entry is about 200 bytes
    records::JsonWriter json(out);
    json.begin_array();
    for (const auto& item : items)
        append_entry(json, item, rows, stamp_of(hash, item, digests, rows, cache), Positions::named);
    json.end_array();
    return out;
}

std::vector<RowKey> visual_row_keys(const std::vector<store::LocalMessage>& rows, const MarkdownCache& cache) {
    std::vector<RowKey> out;
    if (rows.empty()) return out;
    Sha256 hash;
    std::vector<std::string> digests;
    digests.reserve(rows.size());
    for (const auto& row : rows) digests.push_back(digest_of(hash, row));
    const auto items = timeline::build_timeline_items(rows);
    out.reserve(items.size());
    for (const auto& item : items) {
        out.push_back(key_of(item, rows, stamp_digest(hash, item, digests, rows, cache)));
    }
    return out;
}

std::string row_entry_text(const RowKey& key) {
    std::string out;
    records::JsonWriter json(out);
    append_key(json, key);
    return out;
}

std::vector<RowKey> RowEntryCache::entries(const std::vector<store::LocalMessage>& rows, const MarkdownCache& cache) {
    std::vector<RowKey> out;
    ++generation_;
    if (rows.empty()) {
        rows_.clear();
        return out;
    }
    Sha256 hash;
    // Each row's slot, its digest and the digest's version: the slot's while the row is what the
    // slot holds. A second row with the same id (which the store never gives) gets a digest and
    // a version of its own, so its entry is made anew each time.
    std::vector<Slot*> slot_of(rows.size());
    std::vector<const std::string*> digests(rows.size());
    std::vector<std::uint64_t> versions(rows.size());
    std::deque<std::string> repeated;
    std::string image;
    bool calls = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The rows' texts lie all over the heap: asked for ahead, they arrive while earlier
        // rows are compared.
        if (i + 8 < rows.size()) {
            __builtin_prefetch(rows[i + 8].body.detail.data());
            __builtin_prefetch(rows[i + 8].raw_body.data());
        }
        calls = calls || call_record(rows[i]).has_value();
        Slot& slot = rows_[rows[i].client_event_id];
        if (slot.used == generation_) {
            repeated.push_back(digest_of(hash, rows[i]));
            digests[i] = &repeated.back();
            versions[i] = ++versions_;
            continue;
        }
        image.clear();
        append_image(image, rows[i]);
        if (slot.version == 0 || slot.image != image) {
            slot.image = image;
            slot.digest = digest_of(hash, rows[i]);
            slot.version = ++versions_;
        }
        slot.used = generation_;
        slot_of[i] = &slot;
        digests[i] = &slot.digest;
        versions[i] = slot.version;
    }
    // Without call rows every row is a visual row of its own.
    std::vector<timeline::TimelineItem> items;
    timeline::TimelineItem plain{{0}, std::string(), 0, false};
    if (calls) items = timeline::build_timeline_items(rows);
    const std::size_t count = calls ? items.size() : rows.size();
    out.reserve(count);
    // An entry is kept while what its stamp covers is: the versions of the digests, in order,
    // and the rendering, told by its size and hash.
    Slot::Key key;
    const auto digest = [&](std::size_t i) { return digests[i]; };
    const auto add_hash = [&](const std::string& part) { hash_text(hash, part); };
    for (std::size_t n = 0; n < count; ++n) {
        const timeline::TimelineItem* item = &plain;
        if (calls) {
            item = &items[n];
        } else {
            plain.source_indices[0] = n;
            plain.source_index = n;
            plain.call_own = rows[n].own;
        }
        key = {};
        key.add(item->source_indices.size());
        stamp_inputs(
            *item, [&](std::size_t i) { return &versions[i]; }, rows, cache, [&](std::uint64_t v) { key.add(v); },
            [&](const std::string& html) {
                key.add(html.size() + 1);
                key.add(std::hash<std::string>{}(html));
            });
        Slot* lead = slot_of[item->source_index];
        if (lead && lead->entry.known && key.fits() && lead->key == key) {
            out.push_back(lead->entry);
            continue;
        }
        hash.start();
        stamp_inputs(*item, digest, rows, cache, add_hash, add_hash);
        const auto stamp = hash.finish();
        if (!stamp) platform::log_line("timeline row stamp: SHA-256 " + hash.failure());
        out.push_back(key_of(*item, rows, stamp));
        if (lead) {
            lead->key = key;
            lead->entry = out.back();
        }
    }
    // Rows of other chats and rows gone are dropped once they outnumber the rows shown.
    if (rows_.size() > 2 * rows.size() + 256)
        std::erase_if(rows_, [&](const auto& slot) { return slot.second.used != generation_; });
    return out;
}

std::optional<std::vector<RowKey>> prepended_row_keys(const std::vector<store::LocalMessage>& rows,
                                                      const MarkdownCache& cache, std::size_t added) {
    if (added == 0 || added >= rows.size()) return std::nullopt;
    // Plain rows stand alone, one visual row each; a call row may fold rows on either side of
    // the boundary into one visual row, which only the whole list can tell.
    for (std::size_t i = 0; i <= added; ++i)
        if (call_record(rows[i])) return std::nullopt;
    Sha256 hash;
    std::vector<std::string> digests(rows.size());
    const std::size_t last = std::min(added + 1, rows.size() - 1);
    for (std::size_t i = 0; i <= last; ++i) digests[i] = digest_of(hash, rows[i]);
    std::vector<RowKey> out;
    out.reserve(added + 1);
    for (std::size_t i = 0; i <= added; ++i) {
        const timeline::TimelineItem item{{i}, std::string(), i, rows[i].own};
        out.push_back(key_of(item, rows, stamp_digest(hash, item, digests, rows, cache)));
    }
    return out;
}

RowSplice row_splice(const std::vector<RowKey>& served, const std::vector<RowKey>& now) {
    std::size_t head = 0;
    const std::size_t common = std::min(served.size(), now.size());
    while (head < common && served[head] == now[head]) ++head;
    std::size_t tail = 0;
    while (tail < common - head && served[served.size() - 1 - tail] == now[now.size() - 1 - tail]) ++tail;
    return {head, served.size() - head - tail, now.size() - head - tail};
}

RowChanges row_changes(const std::vector<RowKey>& served, const std::vector<RowKey>& now) {
    RowChanges out;
    out.splice = row_splice(served, now);
    const RowSplice plain = out.splice;
    const std::size_t head = plain.at, tail = served.size() - plain.at - plain.removed;
    if (plain.removed < 2 || plain.inserted < 2) return out;

    // The rows both lists hold between the equal ends, in the new order, by their served place.
    PlaceTable served_at(plain.removed);
    for (std::size_t k = head; k < head + plain.removed; ++k) {
        if (!served[k].known || !served_at.insert(served[k].id, k)) return out;
    }
    std::vector<std::size_t> common;
    std::vector<char> taken(plain.removed, 0);
    for (std::size_t k = head; k < head + plain.inserted; ++k) {
        if (!now[k].known) return out;
        const std::size_t at = served_at.find(now[k].id);
        if (at == PlaceTable::kNone) continue;
        if (taken[at - head]++) return out;
        common.push_back(at);
    }
    // The longest run that kept its order stays; every other common row moves.
    const std::vector<char> kept = longest_increasing(common);
    const auto moving = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), 0));
    if (moving == 0 || moving > kMaxRowMoves) return out;

    // Each moving row goes right behind the row before it in the new order, or in front of the
    // first kept one; `order` follows the list the moves leave, by served place.
    std::vector<std::size_t> order(served.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto place_of = [&](std::size_t served_place) {
        return static_cast<std::size_t>(std::find(order.begin() + static_cast<std::ptrdiff_t>(head), order.end(), served_place) -
                                        order.begin());
    };
    for (std::size_t i = 0; i < common.size(); ++i) {
        if (kept[i]) continue;
        const std::size_t from = place_of(common[i]);
        std::size_t to = 0;
        if (i > 0) {
            const std::size_t after = place_of(common[i - 1]);
            to = from < after ? after : after + 1;
        } else {
            const std::size_t first_kept = static_cast<std::size_t>(std::find(kept.begin(), kept.end(), 1) - kept.begin());
            const std::size_t before = place_of(common[first_kept]);
            to = from < before ? before - 1 : before;
        }
        if (from == to) continue;
        const auto at = [&](std::size_t k) { return order.begin() + static_cast<std::ptrdiff_t>(k); };
        if (from < to) std::rotate(at(from), at(from + 1), at(to + 1));
        else std::rotate(at(to), at(from), at(from + 1));
        out.moves.push_back({from, to});
    }

    // What the moves leave lines up with `now` by id from both ends; the rest is the splice.
    const std::size_t served_n = served.size(), now_n = now.size(), shorter = std::min(served_n, now_n);
    const auto moved_id = [&](std::size_t k) { return served[order[k]].id; };
    std::size_t at = head;
    while (at < shorter - tail && moved_id(at) == now[at].id) ++at;
    std::size_t end_run = tail;
    while (end_run < shorter - at && moved_id(served_n - 1 - end_run) == now[now_n - 1 - end_run].id) ++end_run;
    const RowSplice splice{at, served_n - at - end_run, now_n - at - end_run};

    // The lined-up rows outside the equal ends: unchanged or set.
    const auto compare = [&](std::size_t k, std::size_t entry) {
        if (served[order[k]] != now[entry]) out.sets.push_back({k, entry});
    };
    for (std::size_t k = head; k < at; ++k) compare(k, k);
    for (std::size_t k = served_n - end_run; k < served_n - tail; ++k) compare(k, k - served_n + now_n);
    if (out.sets.size() + splice.inserted >= plain.inserted) return {{}, {}, plain};
    out.splice = splice;
    return out;
}

std::string row_changes_json(const RowChanges& changes, const std::vector<RowKey>& now) {
    std::string out;
    records::JsonWriter json(out);
    json.begin_object();
    if (!changes.moves.empty()) {
        json.key("moves").begin_array();
        for (const auto& move : changes.moves) json.begin_array().integer(move.from).integer(move.to).end_array();
        json.end_array().key("sets").begin_array();
        for (const auto& set : changes.sets) {
            json.begin_array().integer(set.at);
            append_key(json, now[set.entry]);
            json.end_array();
        }
        json.end_array();
    }
    const RowSplice& splice = changes.splice;
    json.integer("at", splice.at).integer("removed", splice.removed).key("rows").begin_array();
    // The splice's rows start in `now` where the splice starts in the list the moves left.
    for (std::size_t i = 0; i < splice.inserted; ++i) append_key(json, now[splice.at + i]);
    json.end_array().end_object();
    return out;
}

std::string visual_row_event_id(const std::vector<store::LocalMessage>& rows, std::size_t index) {
    if (index >= rows.size()) return {};
    // Only a settled call row can be folded into an earlier offer.
    if (!call_record(rows[index])) return rows[index].client_event_id.to_string();
    for (const auto& item : timeline::build_timeline_items(rows))
        if (std::find(item.source_indices.begin(), item.source_indices.end(), index) != item.source_indices.end())
            return rows[item.source_index].client_event_id.to_string();
    return rows[index].client_event_id.to_string();
}

}  // namespace quoralin::backend
