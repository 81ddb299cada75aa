#pragma once
#include <string>
#include <string_view>

namespace quoralin::records::json_detail {

// Appends `s` as a quoted JSON string; false, with the output cut short, when it is not UTF-8.
bool append_string(std::string& out, std::string_view s);

}  // namespace quoralin::records::json_detail
