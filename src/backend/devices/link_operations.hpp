#pragma once
// What the device-link and account-device operations share.
#include <quoralin/multi_device/session.hpp>
#include <quoralin/service/target.hpp>

#include "quoralin/backend/chat_backend.hpp"

namespace quoralin::backend {

// Store, access token, encryption-state key and a device id that parses.
bool session_ready(const ChatBackend& backend);
// The multi-device limits with the deadlines the service target's base settings name (tests
// shorten them) and its CA.
multi_device::TransportLimits link_limits(const client_core::ServiceTarget& target);
// This device's id, zero when the property does not parse.
device_trust::Uuid own_device(const ChatBackend& backend);

}  // namespace quoralin::backend
