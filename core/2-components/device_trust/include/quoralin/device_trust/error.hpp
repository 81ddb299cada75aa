#pragma once
// The protocol library's single error kind.
#include <string_view>

#include <tl/expected.hpp>

#include "quoralin/common/result.hpp"

namespace quoralin::device_trust {

enum class DeviceTrustError {
    NonCanonicalOrigin,
    NotUniqueSuccessor,
    InvalidCanonicalObject,
    HkdfOutputFailed,
    InvalidTransitionSignature,
    TransportContextMismatch,
    TransportTypeMismatch,
};

std::string_view describe(DeviceTrustError error);

// The display text as a one-element error chain, for callers that wrap it in their own context.
inline Error to_error(DeviceTrustError error) { return Error(std::string(describe(error))); }

template <typename T>
using TrustResult = Result<T, DeviceTrustError>;
using TrustStatus = Result<void, DeviceTrustError>;

inline tl::unexpected<DeviceTrustError> trust_fail(DeviceTrustError error) {
    return tl::unexpected<DeviceTrustError>(error);
}

}  // namespace quoralin::device_trust
