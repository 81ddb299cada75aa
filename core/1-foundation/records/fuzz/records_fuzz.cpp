// Arbitrary text into the record reader, as every record the server or a peer sends us. What
// reads must write, and what it writes must read back to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <quoralin/records/calls.hpp>
#include <quoralin/records/device_link.hpp>
#include <quoralin/records/e2ee.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/records/outbox.hpp>
#include <quoralin/records/roster_snapshot.hpp>
#include <quoralin/records/session.hpp>
#include <quoralin/records/sync.hpp>
#include <quoralin/records/trust.hpp>
#include <quoralin/records/update.hpp>

namespace rec = quoralin::records;

namespace {

// The form that reads back whole: a signal as a relay passes it on keeps its sender.
template <typename T>
quoralin::Result<std::string> write_back(const T& record) {
    return rec::write(record);
}
template <>
quoralin::Result<std::string> write_back(const rec::RtcSignalEnvelope& record) {
    return rec::write_relayed_signal(record);
}

template <typename T>
void read_one(std::string_view text) {
    auto record = rec::parse<T>(text);
    (void)rec::parse<T>(text, rec::ReadRules{rec::kMaxNesting, true, true});
    if (!record) return;
    auto written = write_back(*record);
    if (!written) return;  // a text that is not UTF-8 inside a string the reader took as is
    auto again = rec::parse<T>(*written);
    if (!again || !(*again == *record)) __builtin_trap();
}

template <typename... T>
void read_all(std::string_view text) {
    (read_one<T>(text), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Sync pages and the conversation list, the session and account answers.
    read_all<rec::SyncV2Response, rec::SyncV2Event, rec::SyncErrorResponse, rec::RecoverCursorResponse,
             rec::V2ConversationsResponse, rec::CreateConversationResponse, rec::ActivateResponse,
             rec::RefreshedSession, rec::StoredSession, rec::LinkedDeviceCredentials>(text);
    // Sending, rosters and envelopes.
    read_all<rec::SendV2EventResponse, rec::DeliveryRoster, rec::GroupOlmEnvelope, rec::UploadBlobResponse,
             rec::V2OutboxPayload, rec::DeviceKeyBundle, rec::OlmEnvelope, rec::OlmMessage, rec::BoundContent,
             rec::EncryptedSnapshot>(text);
    // Devices, trust and device links.
    read_all<rec::DevicesResponse, rec::TrustResponse, rec::TrustGenesisResponse, rec::RevocationBoundary,
             rec::CreateDeviceLinkResponse, rec::DeviceLinkSummary, rec::NoiseRelayResponse,
             rec::PresenceChallengeResponse, rec::BootstrapCredential, rec::PendingAdmit>(text);
    // Calls and the update manifest.
    read_all<rec::CallOfferContent, rec::CallControlContent, rec::RtcSignalEnvelope, rec::IceConfigResponse,
             rec::WindowsUpdateManifest>(text);
    (void)rec::parse<rec::RosterSnapshotRecord>(text);
    if (auto value = rec::parse_value(text)) (void)rec::write_value(*value);
    return 0;
}
