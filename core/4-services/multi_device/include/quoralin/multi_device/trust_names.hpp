#pragma once
// The trust chain, rosters, delivery bundles and device metadata live in device_trust; these
// are the names of theirs that the linking, bootstrap and trust-store code and their callers
// spell multi_device::.
#include "quoralin/device_trust/base64url.hpp"
#include "quoralin/device_trust/chain.hpp"
#include "quoralin/device_trust/delivery.hpp"
#include "quoralin/device_trust/device_metadata.hpp"
#include "quoralin/device_trust/roster.hpp"
#include "quoralin/device_trust/roster_snapshot.hpp"

namespace quoralin::multi_device {

using device_trust::AccountDevice;
using device_trust::AccountDeviceState;
using device_trust::DeliveryKeyBundle;
using device_trust::Hash32;
using device_trust::Key32;
using device_trust::SignedTransition;
using device_trust::TrustCheckpoint;
using device_trust::TrustTransitionRecord;
using device_trust::TrustTransitionWire;
using device_trust::Uuid;
using device_trust::VerifiedDevice;
using device_trust::VerifiedRoster;

using device_trust::count_active;
using device_trust::decode_base64url_field;
using device_trust::decode_hash32;
using device_trust::decode_trust_transition;
using device_trust::decode_trust_transitions;
using device_trust::device_state_agrees;
using device_trust::encode_roster_snapshot;
using device_trust::kMaxActiveDevices;
using device_trust::kMaxDeviceNameChars;
using device_trust::parse_roster_snapshot;
using device_trust::parse_stored_device_state;
using device_trust::parse_wire_transition;
using device_trust::reconcile_device_metadata;
using device_trust::RosterSnapshot;
using device_trust::roster_snapshot_hash;
using device_trust::sanitize_device_label;
using device_trust::sanitize_device_metadata;
using device_trust::verify_trust_chain;
using device_trust::verify_trust_suffix;

}  // namespace quoralin::multi_device
