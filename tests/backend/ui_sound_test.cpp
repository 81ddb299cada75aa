// Interface sounds through the ChatBackend invokable, on a fake sound device.
#include <gtest/gtest.h>

#include <quoralin/audio_testing/fake_audio.hpp>

#include "quoralin/backend/backend_services.hpp"
#include "operation_fixture.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;
using namespace std::chrono_literals;

// Plays sounds through a ChatBackend whose audio service is a fake device the fixture also holds,
// so a test can hold playback, request sounds and count the streams opened.
class UiSound : public ::testing::Test {
protected:
    ~UiSound() override {
        // Needed when a failed ASSERT left the test with playback still held; the release must
        // come before the wait.
        device->release_playback();
        device->wait_playback_idle(5s);
    }
    backend::BackendServices on_device() const {
        backend::BackendServices services;
        services.audio = device;
        return services;
    }
    std::shared_ptr<FakeAudioBackend> device = std::make_shared<FakeAudioBackend>();
    NoStoreDataFolder folder;
};

TEST_F(UiSound, BurstOfIncomingMessagesOpensOneStream) {
    device->hold_playback();
    auto b = std::make_unique<ChatBackend>(on_device());
    const QString status = b->getStatus();
    // While playback is held, the 100 repeats share one stream and the other sound takes the
    // second: 101 calls, 2 streams.
    for (int i = 0; i < 100; ++i) b->play_ui_sound("message_in");
    b->play_ui_sound("call_ring");
    ASSERT_TRUE(device->wait_playback_opened(2, 5s));
    EXPECT_EQ(device->playback_streams_open(), 2);
    // Names match exactly: a capital, a stray space, an empty or unknown name leaves the total at
    // 2.
    for (const char* name : {"Message_in", "", " message_out", "message_out ", "beep"}) b->play_ui_sound(name);
    device->release_playback();
    ASSERT_TRUE(device->wait_playback_idle(5s));
    EXPECT_EQ(device->playback_streams_opened(), 2);
    EXPECT_EQ(b->getStatus(), status);  // no property changes
}

}  // namespace
