// The polkit consent gate against the real polkitd on a private system bus. The question is
// asked by a separate process running as an ordinary user (polkit never asks root); this test
// process plays the desktop's authentication agent for it, answering yes or cancelling.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quoralin/platform/consent_gate.hpp"
#include "quoralin/polkit_testing/polkit_session.hpp"

namespace quoralin::platform {
namespace {

namespace fs = std::filesystem;
using quoralin::testing::PolkitSession;
using quoralin::testing::TestAgent;
using quoralin::testing::kPolkitPolicy;
using quoralin::testing::spawn;

class PolkitConsent : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = PolkitSession::missing(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(fs::exists(kPolkitPolicy)) << kPolkitPolicy << " is missing: scripts/install-deps installs it";
        ASSERT_TRUE(polkit_.start_bus()) << "the private bus did not come up";
        address_ = polkit_.address();
    }

    void start_polkitd() { ASSERT_TRUE(polkit_.start_polkitd()) << "polkitd did not take its name"; }

    // Runs the probe; `agent` (if any) is registered for it before it asks.
    std::string ask(const std::string& prompt, std::optional<TestAgent::Answer> agent_answer,
                    std::vector<std::string>* agent_actions = nullptr) {
        auto probe = spawn({QUORALIN_CONSENT_PROBE, prompt}, {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, true);
        if (!probe || probe->pid <= 0) return "<probe did not start>";
        if (probe->line() != "ready") return "<probe not ready>";
        std::optional<TestAgent> agent;
        if (agent_answer) {
            agent.emplace(address_, probe->pid, *agent_answer);
            if (!agent->registered()) return "<agent not registered>";
        }
        probe->say("go");
        std::string answer = probe->line();
        if (agent && agent_actions) *agent_actions = agent->actions();
        return answer;
    }

    PolkitSession polkit_;
    std::string address_;
};

TEST_F(PolkitConsent, TheAgentsAnswerDecides) {
    start_polkitd();
    const std::string prompt = "Подтвердите добавление доверенного устройства";
    std::vector<std::string> actions;
    EXPECT_EQ(ask(prompt, TestAgent::Answer::allow, &actions), "ok");
    EXPECT_EQ(actions, std::vector<std::string>{std::string(consent_action_for(prompt))});
    // Nothing is kept: the next request asks again, and this time the user cancels.
    actions.clear();
    EXPECT_EQ(ask(prompt, TestAgent::Answer::cancel, &actions), kConsentRefusedText);
    EXPECT_EQ(actions.size(), 1u);
}

TEST_F(PolkitConsent, NoAgentToAskIsUnavailable) {
    start_polkitd();
    EXPECT_EQ(ask("Подтвердите подключение этого устройства", std::nullopt), kConsentUnavailableText);
}

TEST_F(PolkitConsent, NoAuthorityIsUnavailable) {
    // The bus runs, but nothing answers for polkit on it.
    EXPECT_EQ(ask("Подтвердите деактивацию доверенного устройства", std::nullopt), kConsentUnavailableText);
}

}  // namespace
}  // namespace quoralin::platform
