// The ICE agent's warnings and errors reach the application log once the app installs its sink.
#include <gtest/gtest.h>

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
