/*
 * Appends keys and escaped strings to a JSON text, either marking it invalid on bad UTF-8 or
 * replacing the bad bytes.
 */
#include "quoralin/records/json_writer.hpp"

#include <nlohmann/json.hpp>

#include "json/escape.hpp"

namespace quoralin::records {

JsonWriter& JsonWriter::key(std::string_view name) {
    string(name);
    out_ += ':';
    // The value after the colon must count as first again, without a comma.
    first_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
    separate();
    if (!json_detail::append_string(out_, value)) valid_ = false;
    return *this;
}

JsonWriter& JsonWriter::string_replacing_invalid(std::string_view value) {
    separate();
    // Taken after separate(), so the rollback keeps the separator.
    const std::size_t at = out_.size();
    if (json_detail::append_string(out_, value)) return *this;
    // Rare: the generic value's writer knows where each invalid sequence ends.
    out_.resize(at);
    out_ += nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return *this;
}

}  // namespace quoralin::records
