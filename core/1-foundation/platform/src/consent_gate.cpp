/*
 * Finds the action id for a consent prompt by comparing its full text with a fixed table. A prompt
 * reworded without its table entry does not fail: it falls through to the general
 * confirm-device-trust action, so the two must change together.
 */
#include "quoralin/platform/consent_gate.hpp"

namespace quoralin::platform {

std::string_view consent_action_for(std::string_view prompt) {
    struct Entry {
        std::string_view prompt;
        std::string_view action;
    };
    static constexpr Entry kActions[] = {
        {"Подтвердите добавление доверенного устройства", "org.quoralin.Quoralin.add-trusted-device"},
        {"Подтвердите подключение доверенного устройства", "org.quoralin.Quoralin.approve-trusted-device"},
        {"Подтвердите подключение этого устройства", "org.quoralin.Quoralin.join-account"},
        {"Подтвердите деактивацию доверенного устройства", "org.quoralin.Quoralin.deactivate-trusted-device"},
    };
    for (const auto& entry : kActions)
        if (entry.prompt == prompt) return entry.action;
    return "org.quoralin.Quoralin.confirm-device-trust";
}

}  // namespace quoralin::platform
