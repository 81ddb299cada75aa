/*
 * Tests the channel from single calls up to several threads. A table of scripts runs on one thread
 * and compares both the results and the events the listener heard. The other tests cover what a
 * script cannot show: move-only values, the counting of sender copies, closing by the receiver,
 * timeouts, and blocking receives against concurrent senders.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quoralin/primitives/channel.hpp"

namespace quoralin::primitives {
namespace {

using namespace std::chrono_literals;

// One step of a script run against a channel with one counted sender.
struct Step {
    // The operation decides which fields matter: send uses value and result, take uses taken, and
    // ended uses ended. The rest keep placeholder values.
    enum class Op { send, take, release_sender, close, ended } op;
    int value = 0;
    SendResult result = SendResult::sent;
    std::optional<int> taken;
    bool ended = false;
};

Step send(int value, SendResult result = SendResult::sent) { return {Step::Op::send, value, result, {}, false}; }
Step take(std::optional<int> expected) { return {Step::Op::take, 0, {}, expected, false}; }
Step ended(bool expected) { return {Step::Op::ended, 0, {}, {}, expected}; }
const Step release_sender{Step::Op::release_sender, 0, {}, {}, false};
const Step close_it{Step::Op::close, 0, {}, {}, false};

// Turns an event into one character, so a whole history can be compared as a string.
char letter(ChannelEvent e) {
    switch (e) {
        case ChannelEvent::sent: return 's';
        case ChannelEvent::received: return 'r';
        case ChannelEvent::senders_gone: return 'g';
        case ChannelEvent::closed: return 'c';
    }
    return '?';
}

TEST(Channel, ScriptsOfSendsTakesAndEnds) {
    struct Case {
        const char* name;
        std::size_t capacity;
        OnClose on_close;
        std::vector<Step> steps;
        // What the listener heard: sent, received, senders gone, closed.
        std::string events;
    };
    // Refused sends and empty takes raise no event. In the first case two sends give "ss", the
    // third is refused silently, then a take, a send and two takes give "rsrr", and the last take
    // finds nothing. In the final case the second close is silent, but the sender's going is still
    // heard, hence "scg".
    const std::vector<Case> cases = {
        {"a full channel refuses, a take makes room, the order holds",
         2,
         OnClose::keep,
         {send(1), send(2), send(3, SendResult::full), take(1), send(4), take(2), take(4), take(std::nullopt),
          ended(false)},
         "ssrsrr"},
        {"an unbounded channel takes what a bound would refuse",
         kUnbounded,
         OnClose::keep,
         {send(1), send(2), send(3), send(4), take(1), take(2), take(3), take(4)},
         "ssssrrrr"},
        {"the last sender's going ends the channel once it is drained",
         4,
         OnClose::keep,
         {send(7), release_sender, ended(false), take(7), ended(true), take(std::nullopt),
          send(8, SendResult::closed)},
         "sgr"},
        {"closing refuses later sends and keeps what is queued",
         4,
         OnClose::keep,
         {send(1), send(2), close_it, send(3, SendResult::closed), ended(false), take(1), take(2), ended(true)},
         "sscrr"},
        {"closing drops what is queued and ends at once",
         4,
         OnClose::drop,
         {send(1), send(2), close_it, ended(true), take(std::nullopt), send(3, SendResult::closed)},
         "ssc"},
        {"a second close and the sender's later going change nothing",
         1,
         OnClose::drop,
         {send(1), send(2, SendResult::full), close_it, close_it, release_sender, ended(true), take(std::nullopt)},
         "scg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the channel and the sender because the listener writes to it by
        // reference, even while the sender is being destroyed.
        std::string events;
        auto channel = std::make_shared<Channel<int>>(c.capacity, c.on_close, [&](ChannelEvent e) { events += letter(e); });
        ChannelSender<int> sender(channel);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (step.op) {
                // After release_sender the sender holds no channel, so it answers closed itself;
                // the channel's own closed flag is not set by that.
                case Step::Op::send: EXPECT_EQ(sender.try_send(step.value), step.result); break;
                case Step::Op::take: EXPECT_EQ(channel->try_receive(), step.taken); break;
                case Step::Op::release_sender: sender.release(); break;
                case Step::Op::close: channel->close(); break;
                case Step::Op::ended:
                    EXPECT_EQ(channel->ended(), step.ended);
                    // A receive would not wait if the channel has ended or an item is queued, so
                    // ready() is checked against both.
                    EXPECT_EQ(channel->ready(), step.ended || channel->size() > 0);
                    break;
            }
        }
        // Compared while the sender still lives: its destructor would add a "g" in the scripts
        // that never release it.
        EXPECT_EQ(events, c.events);
    }
}

TEST(Channel, FullSendLeavesAMoveOnlyValueToRetry) {
    Channel<std::unique_ptr<int>> channel(1);
    EXPECT_EQ(channel.try_send(std::make_unique<int>(1)), SendResult::sent);
    auto second = std::make_unique<int>(2);
    // std::move only permits the move, and the channel takes the value after its capacity check.
    // This needs the channel's own try_send, since ChannelSender's takes its argument by value and
    // would consume the pointer even when full.
    EXPECT_EQ(channel.try_send(std::move(second)), SendResult::full);
    ASSERT_TRUE(second);
    EXPECT_EQ(*channel.try_receive().value(), 1);
    EXPECT_EQ(channel.try_send(std::move(second)), SendResult::sent);
    EXPECT_FALSE(second);
    EXPECT_EQ(*channel.try_receive().value(), 2);
}

TEST(Channel, EveryCopyOfTheSenderCountsAndTheReceiverGoingClosesIt) {
    auto [sender, receiver] = make_channel<int>(4, OnClose::drop);
    {
        ChannelSender<int> copy = sender;
        // Copying raised the count to two; moving hands over a share without changing it.
        // Releasing the moved one therefore leaves one sender, the copy.
        ChannelSender<int> moved = std::move(sender);
        EXPECT_EQ(sender.try_send(1), SendResult::closed);  // moved from: holds nothing
        moved.release();
        EXPECT_FALSE(receiver.ended());
        EXPECT_EQ(copy.try_send(2), SendResult::sent);
    }
    // The last sender went with the block, but the 2 is still queued, so the end has not come yet.
    EXPECT_FALSE(receiver.ended());
    EXPECT_EQ(receiver.receive(), 2);
    EXPECT_TRUE(receiver.ended());
    EXPECT_EQ(receiver.receive(), std::nullopt);

    auto [tx, rx] = make_channel<int>(4, OnClose::drop);
    ChannelSender<int> other = tx;
    EXPECT_EQ(tx.try_send(1), SendResult::sent);
    // Closes the channel for both senders and, with drop, discards the queued 1.
    rx.release();
    EXPECT_EQ(tx.try_send(2), SendResult::closed);
    EXPECT_EQ(other.try_send(3), SendResult::closed);
}

TEST(Channel, TimedReceiveGivesUpThenTakesALaterSend) {
    auto [sender, receiver] = make_channel<int>(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.receive_for(30ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    // An empty result alone could also mean the end; this shows it was the timeout.
    EXPECT_FALSE(receiver.ended());

    // Captured by reference, so no further sender is counted; the join below keeps the reference
    // valid.
    std::thread late([&tx = sender] {
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(tx.try_send(5), SendResult::sent);
    });
    // The long limit is only a ceiling, as the send wakes the receiver after about 20 ms.
    EXPECT_EQ(receiver.receive_for(10s), 5);
    late.join();
}

// Several threads send through their own copies while the receiver blocks: nothing is lost or
// reordered within a sender, and the end comes only after the last one has gone.
TEST(Channel, BlockingReceiverGetsEverySendOfManyThreadsInEachSendersOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    // Room for only three items makes senders meet a full channel, which exercises the retry loop.
    auto [sender, receiver] = make_channel<int>(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread owns a counted copy that goes when the thread is done; mutable is needed
        // because try_send is not const.
        threads.emplace_back([t, tx = sender]() mutable {
            for (int i = 0; i < kEach; ++i) {
                while (tx.try_send(t * kEach + i) == SendResult::full) std::this_thread::yield();
            }
        });
    }
    // Without this the test's own sender would keep the channel open, and the last receive would
    // run into its timeout.
    sender.release();
    std::vector<int> next(kThreads, 0);
    int received = 0;
    int out_of_order = 0;
    while (auto v = receiver.receive_for(10s)) {
        // Values carry their sender and position: 1007 is 2 * 500 + 7, so thread 2, item 7.
        const auto t = static_cast<std::size_t>(*v / kEach);
        if (*v % kEach != next[t]) ++out_of_order;
        // Set from the value just seen, so one gap is counted once and not again for each later
        // item.
        next[t] = *v % kEach + 1;
        ++received;
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(receiver.ended()) << "the receive timed out";
    EXPECT_EQ(received, kThreads * kEach);
    EXPECT_EQ(out_of_order, 0);
}

}  // namespace
}  // namespace quoralin::primitives
