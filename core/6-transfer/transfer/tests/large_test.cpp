// The largest file the client sends: 64 chunks. Slow (labelled so): half a gigabyte is encrypted,
// uploaded and stored by the local server.
#include <gtest/gtest.h>

#include <thread>

#include <quoralin/store/queues.hpp>

#include "media_support.hpp"

namespace {

using namespace std::chrono_literals;
using quoralin::testing::MediaPair;
namespace cs = quoralin::client_core::store;
namespace cc = quoralin::client_core;

// Two passes over a 64-chunk row whose lease ran out while the first pass still uploads it:
// the file goes up once.
TEST(MediaLarge, ExpiredLeaseOn64ChunksUploadsOnce) {
    MediaPair m;
    const auto id = m.stage(536870912, 7);
    const auto t0 = m.now();
    const auto before = m.blob_count();
    std::size_t first = 0;
    std::thread runner([&] { first = cc::upload_pending_media(m.client(), m.in_flight, t0, 8).value(); });
    // Wait until the first pass is inside the file, then pass again past its lease.
    while (m.blob_count() < before + 2) std::this_thread::sleep_for(20ms);
    const auto second = cc::upload_pending_media(m.client(), m.in_flight, t0 + 31000, 8);
    runner.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 0u);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(m.blob_count() - before, 64u);
    EXPECT_FALSE(cs::pending_upload_staged_path(m.p.a.store(), id).value());
    EXPECT_EQ(m.flush_a(m.now()), 1u);
}

}  // namespace
