#pragma once
// The manual link code the issuer shows and the user types on the new device: "VE1-" and the
// Crockford Base32 of origin, account id, link id and capability, in groups of four.
#include <string>
#include <string_view>

#include "quoralin/common/result.hpp"
#include "quoralin/device_trust/bytes.hpp"

namespace quoralin::multi_device {

struct ManualLinkCode {
    std::string origin;
    device_trust::Uuid account_id{};
    device_trust::Uuid link_id{};
    device_trust::Key32 capability{};

    friend bool operator==(const ManualLinkCode&, const ManualLinkCode&) = default;
};

Result<std::string> encode_manual_link_code(std::string_view origin, const device_trust::Uuid& account_id,
                                            const device_trust::Uuid& link_id, const device_trust::Key32& capability);
// Accepts exactly the written form up to letter case and hyphen placement after the prefix.
Result<ManualLinkCode> parse_manual_link_code(std::string_view text);

}  // namespace quoralin::multi_device
