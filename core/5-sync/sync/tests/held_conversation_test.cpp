// A conversation whose delivery roster cannot be had holds back none of the others: they are
// decrypted, stored, acknowledged and notified in the same pass, and the held one follows, with
// its own notice, once its roster answers again.
#include <gtest/gtest.h>

#include <tuple>

#include <quoralin/store/account.hpp>
#include <quoralin/store/ingest.hpp>
#include <quoralin/store/queues.hpp>

#include "db.hpp"
#include "sync_support.hpp"

namespace {

using namespace std::chrono_literals;
using quoralin::testing::Device;
using quoralin::testing::LocalServer;
namespace cs = quoralin::client_core::store;
namespace server = quoralin::server;

constexpr const char* kRosterRoute = "GET /v2/conversations/{id}/delivery-roster";

std::size_t copies(const Device& d, const cs::Uuid& chat, const std::string& text) {
    std::size_t n = 0;
    for (const auto& m : d.messages(chat)) n += (!m.own && m.body == cs::plain_text(text)) ? 1 : 0;
    return n;
}

std::size_t undecrypted_both_kinds(const Device& d) {
    return cs::undecrypted_events_of_kinds(d.store(), {"message.olm.v1", "message.olm.group.v1"}).value().size();
}

bool sent_all(Device& d) {
    return d.wait_until([&] { return cs::pending_send_count(d.store()).value() == 0; });
}

// Replaces the key bundle the server hands out for a device; gives back the one it had.
std::vector<std::uint8_t> swap_bundle(const LocalServer& s, const cs::Uuid& device, std::vector<std::uint8_t> bundle) {
    server::Db db(s.dir() / "server.sqlite3");
    server::Stmt read(db, "SELECT bundle_canonical FROM devices WHERE device_id = ?");
    read.bind(1, device.to_string());
    if (!read.step()) throw std::runtime_error("no such device on the server");
    auto old = read.blob(0);
    server::Stmt write(db, "UPDATE devices SET bundle_canonical = ? WHERE device_id = ?");
    write.bind_blob(1, bundle).bind(2, device.to_string()).run();
    return old;
}

struct Trio {
    LocalServer server;
    Device a{server, "Анна"}, b{server, "Борис"}, c{server, "Вера"};
    cs::Uuid with_a, with_c;

    Trio() {
        for (Device* d : {&b, &a, &c}) {
            d->start();
            if (!d->wait_until([&] { return d->seen().e2ee_ready >= 1; })) throw std::runtime_error("a device did not start");
        }
        with_a = a.create_direct_chat(b);
        with_c = c.create_direct_chat(b);
        b.stop();
    }
};

TEST(SyncHeldConversation, OneConversationsRosterFailureHoldsOnlyThatConversation) {
    Trio t;
    // Conversations are decrypted in id order, so the roster route's next answer is the first's.
    const bool a_first = t.with_a < t.with_c;
    const cs::Uuid first = a_first ? t.with_a : t.with_c, second = a_first ? t.with_c : t.with_a;
    Device& first_sender = a_first ? t.a : t.c;
    Device& second_sender = a_first ? t.c : t.a;

    struct Case {
        const char* name;
        nlohmann::json fault;  // the roster route's next answer; null for a bad sender key bundle
    };
    const Case cases[] = {
        {"404", {{"status", 404}}},
        {"409", {{"status", 409}}},
        {"503", {{"status", 503}}},
        {"dropped connection", {{"reset", true}}},
        {"bad sender bundle", nullptr},
    };
    auto slow = quoralin::testing::quick_timings();
    slow.online_idle = slow.offline = slow.sends_pending = 60s;  // one pass, then only what the test wakes

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string held = std::string("задержано ") + c.name, free = std::string("свободно ") + c.name;
        // The held message is the older one, so the free one's notice moves past it.
        for (auto [sender, chat, text] : {std::tuple{&first_sender, first, held}, {&second_sender, second, free}}) {
            sender->start();
            sender->queue_text(chat, text);
            sender->control().wake();
            ASSERT_TRUE(sent_all(*sender));
            sender->stop();  // nothing else asks for a roster while B decrypts
        }

        std::vector<std::uint8_t> good_bundle;
        if (!c.fault.is_null()) {
            auto script = c.fault;
            script["route"] = kRosterRoute;
            script["count"] = 1;
            t.server.fault(script);
        } else {
            good_bundle = swap_bundle(t.server, first_sender.device_id(), {0x00, 0x02, 0x03});
        }
        const auto rosters = t.server.requests(kRosterRoute), acks = t.server.requests("POST /v2/sync/ack");
        const auto passes = t.b.seen().statuses.size();
        const auto notices = t.b.seen().notices.size();

        t.b.start(slow);
        ASSERT_TRUE(t.b.wait_until([&] { return t.b.seen().statuses.size() > passes; }));
        const auto one = t.b.seen();
        EXPECT_EQ(one.statuses[passes], "moved");
        EXPECT_EQ(t.server.requests(kRosterRoute), rosters + 2);
        EXPECT_EQ(copies(t.b, second, free), 1u);
        EXPECT_EQ(copies(t.b, first, held), 0u);
        EXPECT_EQ(undecrypted_both_kinds(t.b), 1u);
        EXPECT_EQ(t.server.requests("POST /v2/sync/ack"), acks + 1);
        EXPECT_EQ(cs::get_metadata(t.b.store(), "v2_server_sequence_cache_v1").value(), "1");
        ASSERT_EQ(one.notices.size(), notices + 1);
        EXPECT_EQ(one.notices.back().text, cs::plain_text(free));

        if (c.fault.is_null()) swap_bundle(t.server, first_sender.device_id(), good_bundle);
        t.b.control().wake();
        ASSERT_TRUE(t.b.wait_for_message(first, held));
        // Announced when it is decrypted, although a newer message was announced before it.
        ASSERT_TRUE(t.b.wait_until([&] { return t.b.seen().notices.size() >= notices + 2; }));
        t.b.stop();
        const auto announced = t.b.seen().notices;
        EXPECT_EQ(announced.size(), notices + 2);
        EXPECT_EQ(announced.back().text, cs::plain_text(held));
        EXPECT_EQ(copies(t.b, first, held), 1u);
        EXPECT_EQ(copies(t.b, second, free), 1u);
        EXPECT_EQ(undecrypted_both_kinds(t.b), 0u);
        const auto statuses = t.b.seen().statuses;
        EXPECT_EQ(std::count(statuses.begin() + static_cast<std::ptrdiff_t>(passes), statuses.end(), "decrypt_failed"), 0);
    }
    // A start afterwards announces nothing again.
    const auto notices = t.b.seen().notices.size(), passes = t.b.seen().statuses.size();
    t.b.start(slow);
    ASSERT_TRUE(t.b.wait_until([&] { return t.b.seen().statuses.size() > passes; }));
    t.b.stop();
    EXPECT_EQ(t.b.seen().notices.size(), notices);
}

}  // namespace
