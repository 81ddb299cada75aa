#include "quoralin/records/json_writer.hpp"

#include "json/escape.hpp"

namespace quoralin::records {

JsonWriter& JsonWriter::key(std::string_view name) {
    string(name);
    out_ += ':';
    first_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
    separate();
    if (!json_detail::append_string(out_, value)) valid_ = false;
    return *this;
}

}  // namespace quoralin::records
