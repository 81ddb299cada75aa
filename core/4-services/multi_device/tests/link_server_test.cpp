// Linking up to the eight words between two devices and the real local account server.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "quoralin/multi_device/link_flows.hpp"
#include "server_fixture.hpp"

namespace quoralin::multi_device::test {
namespace {

server::Config short_links() {
    server::Config c;
    c.device_link_ttl_ms = 3000;
    return c;
}

class LinkAgainstServer : public AgainstServer {
protected:
    explicit LinkAgainstServer(server::Config config = {}) : AgainstServer(std::move(config)) {}

    TransportLimits limits() const {
        TransportLimits l;
        l.connect_timeout = std::chrono::milliseconds(3000);
        l.request_timeout = std::chrono::milliseconds(5000);
        l.ca_file = harness.ca().string();
        return l;
    }

    // The issuer's flow on its own thread; the code reaches `code` once the link exists.
    std::future<Result<IssuerLinkResult>> start_issuer(std::promise<std::string>& code, bool show_code = true) {
        IssuerLinkInput in{db.store(), origin, device.access_token, me, key, "Anna", "linux", transport};
        in.on_pending = [&code, show_code](const PendingDeviceLink& p) {
            code.set_value(p.code);
            return show_code;
        };
        return std::async(std::launch::async, [in] { return run_issuer_begin_link(in); });
    }

    Result<PendingTargetLink> connect(const std::string& text) {
        auto code = parse_manual_link_code(text);
        if (!code) return fail(std::move(code.error()));
        TargetConnectInput in{target_db.store(), *code, "Laptop", target_key, https_transport_factory(limits())};
        return run_target_connect(in);
    }

    TempStore target_db;
    const crypto::PickleKey target_key = crypto::PickleKey::random();
};

class IdleLinkAgainstServer : public LinkAgainstServer {
protected:
    IdleLinkAgainstServer() : LinkAgainstServer(short_links()) {}
};

TEST_F(LinkAgainstServer, BothDevicesShowTheSameEightWords) {
    std::promise<std::string> code;
    auto issuer = start_issuer(code);
    auto code_text = code.get_future();
    ASSERT_EQ(code_text.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string shown = code_text.get();
    EXPECT_TRUE(shown.starts_with("VE1-"));

    auto target = connect(shown);
    ASSERT_TRUE(target) << target.error().full();
    auto issued = issuer.get();
    ASSERT_TRUE(issued) << issued.error().full();
    EXPECT_EQ(target->session.sas, issued->session.sas);
    EXPECT_EQ(target->session.transcript, issued->session.transcript);
    EXPECT_EQ(issued->session.transcript.target_device_id, target->target_bundle.device_id);
    EXPECT_EQ(issued->session.transcript.account_id, account);
    EXPECT_EQ(target->display_name, "Laptop");

    // The handshake crossed the relay as three frames: target 1, issuer 1, target 2.
    EXPECT_EQ(harness.count_rows("link_frames"), 3);
}

TEST_F(LinkAgainstServer, ASecondAttemptKeepsTheTargetIdentity) {
    std::promise<std::string> first_code;
    auto abandoned = start_issuer(first_code, false);
    const auto first = first_code.get_future().get();
    EXPECT_EQ(abandoned.get().error().message(), "desktop UI is unavailable");
    // Nobody answers this link; its server state is cancelled so the poll is refused at once.
    auto parsed = parse_manual_link_code(first);
    ASSERT_TRUE(parsed);
    harness.call("DELETE", "/v2/device-links/" + parsed->link_id.to_string(), "", device.access_token);
    auto failed = connect(first);
    ASSERT_FALSE(failed);

    std::promise<std::string> code;
    auto issuer = start_issuer(code);
    auto target = connect(code.get_future().get());
    ASSERT_TRUE(target) << target.error().full();
    ASSERT_TRUE(issuer.get());
    auto again = cs::load_crypto_snapshot(target_db.store());
    ASSERT_TRUE(again && *again);
    // The identity made by the failed attempt is the one that linked.
    auto state = crypto::decode_crypto_snapshot(
        std::string_view(reinterpret_cast<const char*>((**again).data()), (**again).size()), target_key);
    ASSERT_TRUE(state);
    EXPECT_EQ(crypto::local_identity_keys(*state)->device_id, target->target_bundle.device_id);
}

TEST_F(IdleLinkAgainstServer, AnUnansweredCodeEndsWithTheExpiryText) {
    std::promise<std::string> code;
    auto issuer = start_issuer(code, false);  // registers the link, then never answers
    const auto text = code.get_future().get();
    ASSERT_FALSE(issuer.get());
    auto target = connect(text);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().message(), kLinkCodeExpired) << target.error().full();
}

TEST_F(LinkAgainstServer, TheServerRefusesAFrameOutOfTurnOrFromTheWrongSide) {
    std::promise<std::string> code;
    auto issuer = start_issuer(code, false);
    auto parsed = parse_manual_link_code(code.get_future().get());
    ASSERT_TRUE(parsed);
    ASSERT_FALSE(issuer.get());
    auto transports = https_transport_factory(limits());
    const auto now = static_cast<std::int64_t>(system_now_ms());
    // Frame 2 before frame 1: a gap.
    auto gap = send_target_relay_frame(*parsed, Bytes(32, 1), 2, now, transports);
    ASSERT_FALSE(gap);
    EXPECT_EQ(gap.error().message(), "Noise relay frame rejected");
    // A wrong capability is not the target.
    ManualLinkCode forged = *parsed;
    forged.capability.fill(0);
    auto stranger = poll_target_relay(forged, 0, now, transports);
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().message(), "target Noise relay rejected");
    auto first = send_target_relay_frame(*parsed, Bytes(32, 1), 1, now, transports);
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_TRUE(first->frames.empty());
    // The same frame again is answered alike; other bytes under its number are not.
    EXPECT_TRUE(send_target_relay_frame(*parsed, Bytes(32, 1), 1, now, transports));
    EXPECT_FALSE(send_target_relay_frame(*parsed, Bytes(32, 2), 1, now, transports));
}

}  // namespace
}  // namespace quoralin::multi_device::test
