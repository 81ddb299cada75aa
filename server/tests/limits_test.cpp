// The largest requests the client may send: a group of the picker's 63 members, an event for all
// of their devices with a roster per account. One more of anything is refused as a bad request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <quoralin/records/encoding.hpp>

#include "server_harness.hpp"

namespace quoralin::server::test {
namespace {

constexpr std::size_t kMembers = 63;
constexpr std::size_t kEnvelopes = 127;
constexpr std::size_t kRosters = 64;

class ServerLimits : public ::testing::Test {
protected:
    void SetUp() override {
        creator = h.activate("Создатель");
        h.publish_identity(creator);
        for (std::size_t i = 0; i <= kMembers; ++i) {
            members.push_back(h.activate("Участник " + std::to_string(i)));
            h.publish_identity(members.back());
        }
    }

    Reply create_group(std::size_t count) {
        nlohmann::json ids = nlohmann::json::array();
        for (std::size_t i = 0; i < count; ++i) ids.push_back(members[i].device_id);
        nlohmann::json body{{"kind", "group"}, {"member_device_ids", ids}, {"title", "Большая группа"}};
        return h.call("POST", "/v2/conversations", body.dump(), creator.access_token);
    }

    // `extra` envelopes go to devices that exist nowhere; the roster list repeats the first
    // account once `rosters` passes the number of accounts.
    Reply send(const std::string& conversation, std::size_t extra, std::size_t rosters) {
        const std::string head = records::base64url_encode(std::vector<std::uint8_t>(32, 0));
        nlohmann::json envelopes = nlohmann::json::array();
        for (std::size_t i = 0; i < kMembers; ++i)
            envelopes.push_back({{"ciphertext", "eA"}, {"recipient_device_id", members[i].device_id}});
        for (std::size_t i = 0; i < extra; ++i)
            envelopes.push_back({{"ciphertext", "eA"}, {"recipient_device_id", new_uuid()}});
        nlohmann::json roster_list = nlohmann::json::array();
        for (std::size_t i = 0; i < rosters; ++i) {
            const auto& account = i == 0 || i > kMembers ? creator.user_id : members[i - 1].user_id;
            roster_list.push_back(
                {{"account_id", account}, {"head_hash", head}, {"revocation_epoch", 0}, {"sequence", 1}});
        }
        nlohmann::json body{{"client_event_id", new_uuid()}, {"conversation_id", conversation},
                            {"envelopes", envelopes},       {"event_kind", "message.olm.v1"},
                            {"rosters", roster_list}};
        return h.call("POST", "/v2/events", body.dump(), creator.access_token);
    }

    Harness h;
    Device creator;
    std::vector<Device> members;  // one more than a group may hold
};

TEST_F(ServerLimits, AGroupHoldsSixtyThreeMembersAndNoMore) {
    const auto refused = create_group(kMembers + 1);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(h.count_rows("conversations"), 0);

    const auto created = create_group(kMembers);
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.json()["conversation"]["member_device_ids"].size(), kMembers + 1);
}

TEST_F(ServerLimits, AnEventCarriesUpToItsEnvelopeAndRosterLimits) {
    const auto created = create_group(kMembers);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string conversation = created.json()["conversation"]["id"];

    // Every device of the group and a roster for each of its 64 accounts.
    const auto full = send(conversation, 0, kRosters);
    EXPECT_EQ(full.status, 200) << full.body;

    const auto one_roster_more = send(conversation, 0, kRosters + 1);
    EXPECT_EQ(one_roster_more.status, 400) << one_roster_more.body;

    // 127 envelopes pass the count and reach the recipients' check, which the made-up devices fail;
    // 128 are refused before it.
    const auto most = send(conversation, kEnvelopes - kMembers, kRosters);
    EXPECT_EQ(most.status, 409) << most.body;
    EXPECT_EQ(most.json()["code"], "recipient_unavailable");
    const auto one_envelope_more = send(conversation, kEnvelopes - kMembers + 1, kRosters);
    EXPECT_EQ(one_envelope_more.status, 400) << one_envelope_more.body;

    EXPECT_EQ(h.count_rows("events"), 1);
}

}  // namespace
}  // namespace quoralin::server::test
