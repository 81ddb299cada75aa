/*
 * Reads a few fields out of JSON message bodies and returns nothing when the shape is wrong.
 * Attachment and voice records arrive already parsed and are checked by record_matches against
 * tables of required fields before a value is taken out. Those records may be objects keyed by
 * name or arrays read by position, so the order of the tables is part of the format. Edit bodies
 * are parsed here from bytes and must be objects.
 */
#include "content_json.hpp"

#include <limits>

namespace quoralin::client_core::store::content {
namespace {
using json = nlohmann::json;

enum class Form { u8, u32, u64, uuid, string };

// Integer forms need a non-negative JSON integer, so -1 and 1.0 fail; for u8, 255 passes and 256
// does not. A uuid is a string in a spelling Uuid::parse accepts.
bool matches(const json& v, Form form) {
    switch (form) {
        case Form::u8: return v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xff;
        case Form::u32: return v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xffffffffu;
        case Form::u64: return v.is_number_unsigned();
        case Form::uuid: return v.is_string() && Uuid::parse(v.get_ref<const std::string&>()).has_value();
        case Form::string: return v.is_string();
    }
    return false;
}

struct Field {
    const char* name;
    Form form;
};

// The required leading fields of a record, in declared order; `optional_tail` further elements may follow.
bool record_matches(const json& v, std::span<const Field> required, std::size_t optional_tail) {
    if (v.is_array()) {
        // With the 11 attachment fields and a tail of 2, lengths 11 to 13 pass. Tail elements are
        // not checked here.
        if (v.size() < required.size() || v.size() > required.size() + optional_tail) return false;
        for (std::size_t i = 0; i < required.size(); ++i)
            if (!matches(v[i], required[i].form)) return false;
        return true;
    }
    if (!v.is_object()) return false;
    // Extra members are ignored, so optional_tail matters only for arrays.
    for (const auto& f : required) {
        auto it = v.find(f.name);
        if (it == v.end() || !matches(*it, f.form)) return false;
    }
    return true;
}

// attachment_names reads positions 4 and 5 of the array form, so file_name and mime must keep
// their places.
const Field kAttachment[] = {{"version", Form::u8},          {"blob_id", Form::uuid},
                             {"conversation_id", Form::uuid}, {"client_event_id", Form::uuid},
                             {"file_name", Form::string},     {"mime", Form::string},
                             {"plaintext_size", Form::u64},   {"ciphertext_size", Form::u64},
                             {"ciphertext_sha256", Form::string}, {"key", Form::string},
                             {"nonce", Form::string}};
const Field kVoice[] = {{"version", Form::u8},          {"blob_id", Form::uuid},         {"conversation_id", Form::uuid},
                        {"client_event_id", Form::uuid}, {"mime", Form::string},          {"duration_ms", Form::u32}};
// These follow the waveform in the array form, at positions 7 to 11.
const Field kVoiceTail[] = {{"plaintext_size", Form::u64}, {"ciphertext_size", Form::u64},
                            {"ciphertext_sha256", Form::string}, {"key", Form::string}, {"nonce", Form::string}};

}  // namespace

std::optional<json> parse_value(std::span<const std::uint8_t> body) {
    auto v = json::parse(body.begin(), body.end(), nullptr, false);
    // Only a syntax error is discarded; the document null is a valid value and passes.
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::optional<AttachmentNames> attachment_names(const json& v) {
    if (!record_matches(v, kAttachment, 2)) return std::nullopt;
    if (v.is_array()) return AttachmentNames{v[4].get<std::string>(), v[5].get<std::string>()};
    // The object form may leave chunks out, but a chunks member that is not an array, null
    // included, spoils the record.
    if (auto chunks = v.find("chunks"); chunks != v.end() && !chunks->is_array()) return std::nullopt;
    return AttachmentNames{v["file_name"].get<std::string>(), v["mime"].get<std::string>()};
}

std::optional<std::uint32_t> voice_duration(const json& v) {
    // The tail of 6 is the waveform and the five kVoiceTail fields. It lets lengths 6 to 12
    // through, so the array branch still has to demand all 12.
    if (!record_matches(v, kVoice, 6)) return std::nullopt;
    if (v.is_array()) {
        // positional: the waveform (a byte array) stands at 6 and cannot be left out
        if (v.size() != 12 || !v[6].is_array()) return std::nullopt;
        std::size_t i = 7;
        for (const auto& f : kVoiceTail)
            if (!matches(v[i++], f.form)) return std::nullopt;
        return v[5].get<std::uint32_t>();
    }
    // The object form needs the five tail fields too; the waveform is in neither table, so its
    // absence is accepted.
    for (const auto& f : kVoiceTail) {
        auto it = v.find(f.name);
        if (it == v.end() || !matches(*it, f.form)) return std::nullopt;
    }
    return v["duration_ms"].get<std::uint32_t>();
}

std::optional<EditFields> edit_fields(std::span<const std::uint8_t> body) {
    auto v = parse_value(body);
    if (!v || !v->is_object()) return std::nullopt;
    auto target = v->find("target");
    if (target == v->end() || !target->is_string()) return std::nullopt;
    auto id = Uuid::parse(target->get_ref<const std::string&>());
    if (!id) return std::nullopt;
    EditFields out{*id, std::nullopt};
    // Text of another type is treated as absent, and the target is still returned.
    if (auto t = v->find("text"); t != v->end() && t->is_string()) out.text = t->get<std::string>();
    return out;
}

}  // namespace quoralin::client_core::store::content
