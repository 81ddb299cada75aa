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
    "Системная проверка подлинности (polkit) недоступна; управление доверенными устройствами заблокировано";
inline constexpr std::string_view kConsentRefusedText = "Системная проверка пользователя не подтверждена";
inline constexpr std::string_view kConsentCheckFailedPrefix = "polkit availability check failed: ";
inline constexpr std::string_view kConsentVerificationFailedPrefix = "polkit verification failed: ";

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

// GCC 12 takes the error inside an empty Status, moved out of the script, for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    Status confirm(std::string_view prompt) override {
        prompts_.emplace_back(prompt);
        if (script_.empty()) return fallback_;
        Status answer = std::move(script_.front());
        script_.pop_front();
        return answer;
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

private:
    Status fallback_;
    std::deque<Status> script_;
    std::vector<std::string> prompts_;
};

}  // namespace quoralin::platform
