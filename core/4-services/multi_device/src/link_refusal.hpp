#pragma once
// The one refusal of a link that the person can act on (deactivate a device) is named, on the
// side that makes the code and on the side that joins, so each window can say so.
#include <optional>
#include <string>

#include "quoralin/common/result.hpp"
#include "quoralin/net/http.hpp"
#include "quoralin/records/json.hpp"

namespace quoralin::multi_device {

inline std::optional<Error> device_limit_refusal(const net::Response& response) {
    if (response.status != 409) return std::nullopt;
    auto value = records::parse_value(response.body);
    if (!value || !value->is_object()) return std::nullopt;
    auto it = value->find("code");
    if (it == value->end() || !it->is_string() || it->get<std::string>() != "device_limit_reached") return std::nullopt;
    return Error(ErrorKind::limit_reached, "device limit reached").context("device link rejected: device limit reached");
}

}  // namespace quoralin::multi_device
