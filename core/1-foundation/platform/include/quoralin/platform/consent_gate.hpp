#pragma once
// The user consent check in front of every change of trusted devices: the person at the
// keyboard confirms before any key is touched or any request is sent. Blocking; the GUI
// thread calls it. A refusal is an error whose message is the text the user sees.
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quoralin/common/result.hpp"

namespace quoralin::platform {

inline constexpr std::string_view kConsentUnavailableText =
    "Windows Hello недоступен; управление доверенными устройствами заблокировано";
inline constexpr std::string_view kConsentRefusedText = "Системная проверка пользователя не подтверждена";
inline constexpr std::string_view kConsentCheckFailedPrefix = "Windows Hello availability check failed: ";
inline constexpr std::string_view kConsentVerificationFailedPrefix = "Windows Hello verification failed: ";

class UserConsentGate {
public:
    virtual ~UserConsentGate() = default;
    virtual Status confirm(std::string_view prompt) = 0;
};

// The polkit action that asks `prompt`: each known question has its own action, whose dialog
// shows that question; any other prompt gets the general one.
std::string_view consent_action_for(std::string_view prompt);

// For unit tests: answers from a script (then the fallback), and remembers every prompt.
class ScriptedConsentGate final : public UserConsentGate {
public:
    explicit ScriptedConsentGate(Status fallback = {}) : fallback_(std::move(fallback)) {}
    void push(Status answer) { script_.push_back(std::move(answer)); }
    void refuse_with(std::string_view text) { fallback_ = fail(std::string(text)); }
    void allow() { fallback_ = {}; }
    const std::vector<std::string>& prompts() const { return prompts_; }

    Status confirm(std::string_view prompt) override {
        prompts_.emplace_back(prompt);
        if (!script_.empty()) {
            // Copied: moving it out trips a false -Wmaybe-uninitialized in GCC 12 at -O2.
            Status answer = script_.front();
            script_.pop_front();
            return answer;
        }
        return fallback_;
    }

private:
    Status fallback_;
    std::deque<Status> script_;
    std::vector<std::string> prompts_;
};

}  // namespace quoralin::platform
