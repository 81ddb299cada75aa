/*
 * Maps device-trust error codes to fixed English phrases with a plain switch over string literals,
 * so a returned view stays valid for the whole run and nobody has to free it.
 */
#include "quoralin/device_trust/error.hpp"

namespace quoralin::device_trust {

std::string_view describe(DeviceTrustError error) {
    switch (error) {
        case DeviceTrustError::NonCanonicalOrigin: return "origin is not canonical VELK v1 ASCII";
        case DeviceTrustError::NotUniqueSuccessor: return "transition is not the unique successor of its parent";
        case DeviceTrustError::InvalidCanonicalObject: return "invalid canonical object";
        case DeviceTrustError::HkdfOutputFailed: return "HKDF output failed";
        case DeviceTrustError::InvalidTransitionSignature: return "invalid transition signature";
        case DeviceTrustError::TransportContextMismatch:
            return "transport frame context does not match the link transcript";
        case DeviceTrustError::TransportTypeMismatch: return "transport frame type does not match its payload";
    }
    // Reached when the value matches no case above, for instance an integer cast to the enum.
    return "unknown device-trust error";
}

}  // namespace quoralin::device_trust
