// The ICE agent's warnings and errors reach the application log once the app installs its sink.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <quoralin/ice/log.hpp>

#include "quoralin/backend/ice_log.hpp"
#include "seeded_store.hpp"

namespace {

using namespace quoralin::testing;
namespace ice = quoralin::ice;

class IceLog : public ::testing::Test, public SeededStore {
protected:
    ~IceLog() override { ice::log::set_sink({}, ice::log::Level::Off); }
};

TEST_F(IceLog, WarningsAndErrorsReachTheAppLogAndLowerLevelsDoNot) {
    quoralin::backend::send_ice_log_to_app_log();
    EXPECT_TRUE(ice::log::enabled(ice::log::Level::Warn));
    EXPECT_FALSE(ice::log::enabled(ice::log::Level::Info));

    ice::log::line(ice::log::Level::Warn, "binding request to ", "192.0.2.1:3478", " failed: ", 7);
    ice::log::line(ice::log::Level::Error, "relay allocation refused");
    ice::log::line(ice::log::Level::Info, "pair nominated");
    ice::log::line(ice::log::Level::Debug, "check sent");

    const std::string log = app_log();
    EXPECT_NE(log.find("ICE warning: binding request to 192.0.2.1:3478 failed: 7"), std::string::npos) << log;
    EXPECT_NE(log.find("ICE error: relay allocation refused"), std::string::npos) << log;
    EXPECT_EQ(log.find("pair nominated"), std::string::npos) << log;
    EXPECT_EQ(log.find("check sent"), std::string::npos) << log;
}

}  // namespace

namespace {

// A failed call retries the same step five times a second for 30 s: the first line is written,
// then a count every ten seconds and when the text changes or the call ends, not 150 lines.
TEST(IceLogRepeats, IdenticalLinesAreWrittenOnceThenCounted) {
    using namespace std::chrono_literals;
    namespace backend = quoralin::backend;
    std::vector<std::string> written;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    backend::RepeatedLineCollapser log([&](const std::string& l) { written.push_back(l); }, [&] { return now; }, 10s);
    const std::string idle = "ping_all_candidates called with no candidate pairs";
    for (int i = 0; i < 150; ++i) {
        log.line(false, idle);
        now += 200ms;
    }
    log.line(true, "relay allocation refused");
    log.line(true, "relay allocation refused");
    log.flush();
    log.flush();
    const std::string w = "ICE warning: " + idle;
    EXPECT_EQ(written, (std::vector<std::string>{w, w + " (repeated 50 more times)", w + " (repeated 50 more times)",
                                                 w + " (repeated 49 more times)", "ICE error: relay allocation refused",
                                                 "ICE error: relay allocation refused (repeated 1 more time)"}));
}

}  // namespace
