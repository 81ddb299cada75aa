/*
 * Pins the rules of the bounded channel between the audio threads and the runtime's tasks. Sending
 * never waits and reports sent, full or closed. Receiving can poll, block or be awaited, and it
 * yields what is queued before it reports the end, which comes once the last sender has gone.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "peer_support.hpp"
#include "quoralin/webrtc_call/audio_channel.hpp"

namespace quoralin::webrtc_call {
namespace {

TEST(Channel, SendsReportFullAndClosed) {
    auto [sender, receiver] = make_channel<int>(2);
    EXPECT_EQ(sender.try_send(1), SendResult::sent);
    EXPECT_EQ(sender.try_send(2), SendResult::sent);
    EXPECT_EQ(sender.try_send(3), SendResult::full);
    EXPECT_EQ(receiver.try_receive(), 1);
    EXPECT_EQ(sender.try_send(4), SendResult::sent);
    receiver.release();
    EXPECT_EQ(sender.try_send(5), SendResult::closed);
}

TEST(Channel, ReceiverDrainsWhatIsLeftOnceEverySenderIsGone) {
    auto [sender, receiver] = make_channel<int>(4);
    {
        // A copy counts as a sender of its own, so releasing the original does not close the
        // channel.
        ChannelSender<int> copy = sender;
        copy.try_send(7);
        sender.release();
        // One sender remains, so an empty channel would still wait.
        EXPECT_EQ(receiver.try_receive(), 7);
        copy.try_send(8);
    }
    EXPECT_EQ(receiver.receive_blocking(), 8);
    EXPECT_EQ(receiver.receive_blocking(), std::nullopt);
}

TEST(Channel, TaskOfTheRuntimeIsWokenByASenderThread) {
    boost::asio::io_context io;
    auto [sender, receiver] = make_channel<int>(3);
    std::vector<int> got;
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&, rx = std::move(receiver)]() mutable -> boost::asio::awaitable<void> {
            while (auto v = co_await rx.receive()) got.push_back(*v);
        },
        [&](std::exception_ptr) { done = true; });
    // The thread owns the only sender. Its lambda is destroyed when the thread finishes, which
    // closes the channel and ends the coroutine's loop. Fifty values through three places make
    // full sends likely.
    std::thread producer([s = std::move(sender)]() mutable {
        for (int i = 0; i < 50; ++i) {
            while (s.try_send(i) == SendResult::full) std::this_thread::yield();
        }
    });
    EXPECT_TRUE(media::test::run_until(io, [&] { return done; }));
    producer.join();
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace quoralin::webrtc_call
