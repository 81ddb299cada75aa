// Chat creation against a scripted TLS server: body form, status texts and deadlines.
#include <quoralin/service/chat_creation.hpp>

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "support/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quoralin::client_core;
using quoralin::records::ConversationKind;
using quoralin::records::CreateConversationRequest;
using quoralin::records::Uuid;
using quoralin::testing::closed_port;
using quoralin::testing::Reply;
using quoralin::testing::run;
using quoralin::testing::SeenRequest;
using quoralin::testing::TestPki;
using quoralin::testing::TlsServer;

const std::string kPeer = "66666666-7777-4888-9999-aaaaaaaaaaaa";
// The answer names a direct chat, yet it is also used for a group request below. The kind in the
// answer is therefore not checked against the kind that was asked for.
const std::string kCreationAnswer = R"({"conversation":{"id":"11111111-2222-4333-8444-555555555555","kind":"direct",)"
                            R"("member_device_ids":[")" + kPeer + R"("],"created_at":"2030-01-01T00:00:00Z"}})";

// The id is given in capitals on purpose. It must be parsed and then sent in lower case, which is
// how kPeer is written in the expected body.
CreateConversationRequest direct() {
    return CreateConversationRequest{ConversationKind::direct, {Uuid::parse("66666666-7777-4888-9999-AAAAAAAAAAAA").value()},
                                     std::nullopt};
}
CreateConversationRequest group() { return CreateConversationRequest{ConversationKind::group, direct().member_device_ids, "G"}; }

// The server is built from pki, so pki has to be declared first. The target carries the CA file
// that lets the client accept the server's certificate.
struct ScriptedCreation {
    TestPki pki = TestPki::make({"DNS:localhost"});
    TlsServer server;
    explicit ScriptedCreation(TlsServer::Handler h) : server(pki, std::move(h)) {}
    ServiceTarget target() const {
        ServiceTarget t{server.origin(), {}};
        t.base.ca_file = pki.ca_file.string();
        return t;
    }
};

// The token begins with a space, which must be kept. The header therefore has two spaces after
// "Bearer", one as separator and one from the token. A direct chat has no title, and the body says
// so with null instead of leaving the member out.
TEST(ChatCreation, DirectBodyAndBearerAndTheConversationBack) {
    ScriptedCreation s([](const SeenRequest&) { return Reply{201, {}, kCreationAnswer}; });
    auto out = run(create_conversation(12s, s.target(), " tok", direct()));
    ASSERT_TRUE(out) << describe(out.error());
    EXPECT_EQ(out->conversation.id.to_string(), "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(out->conversation.member_device_ids.at(0).to_string(), kPeer);
    const auto seen = s.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v2/conversations");
    EXPECT_EQ(seen[0].all("authorization"), std::vector<std::string>{"Bearer  tok"});
    EXPECT_EQ(seen[0].all("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(seen[0].body, R"({"kind":"direct","member_device_ids":[")" + kPeer + R"("],"title":null})");
}

TEST(ChatCreation, StatusesAndBodiesMapToTheirFailures) {
    // Any 2xx status, up to 299 here, leads to the body being decoded, and other statuses are
    // refusals whatever the body holds. The same 404 becomes group_refused or chat_refused
    // depending on the request.
    struct Case {
        int status;
        std::string body;
        bool is_group;
        std::optional<ServiceFailure> failure;  // none: success
    } cases[] = {
        {200, kCreationAnswer, false, std::nullopt},
        {299, kCreationAnswer, true, std::nullopt},
        {200, "", false, ServiceFailure{Failure::bad_answer}},
        {200, "[1]", true, ServiceFailure{Failure::bad_answer}},
        {200, R"({"conversation":{}})", true, ServiceFailure{Failure::bad_answer}},
        {404, kCreationAnswer, true, ServiceFailure{Failure::group_refused, 404}},
        {404, kCreationAnswer, false, ServiceFailure{Failure::chat_refused, 404}},
        {401, "", false, ServiceFailure{Failure::chat_refused, 401}},
        {503, "", true, ServiceFailure{Failure::group_refused, 503}},
    };
    for (const auto& c : cases) {
        ScriptedCreation s([&](const SeenRequest&) { return Reply{c.status, {}, c.body}; });
        auto out = run(create_conversation(12s, s.target(), "tok", c.is_group ? group() : direct()));
        if (!c.failure) {
            EXPECT_TRUE(out) << c.status << ": " << describe(out.error());
        } else {
            ASSERT_FALSE(out) << c.status;
            // The whole failure is compared, so a refusal must also carry its HTTP status, while a
            // bad answer must carry none.
            EXPECT_EQ(out.error(), *c.failure) << c.status;
        }
    }
}

TEST(ChatCreation, SendingFailuresAreNoConnection) {
    ScriptedCreation hang([](const SeenRequest&) {
        Reply r;
        r.mode = Reply::Mode::hang;
        return r;
    });
    // The server accepts the request but does not reply, so only the 300ms deadline ends the call.
    EXPECT_EQ(run(create_conversation(300ms, hang.target(), "tok", direct())).error().code, Failure::no_connection);
    ServiceTarget closed{"https://localhost:" + std::to_string(closed_port()), {}};
    EXPECT_EQ(run(create_conversation(300ms, closed, "tok", direct())).error().code, Failure::no_connection);
    // A token that cannot be a header value is a builder error: nothing is sent.
    EXPECT_EQ(run(create_conversation(300ms, hang.target(), "t\nk", direct())).error().code, Failure::no_connection);
    // An unreadable CA file stops the client from being built. That is reported as no_client, to
    // keep it apart from the delivery failures above.
    ServiceTarget broken = hang.target();
    broken.base.ca_file = "/nonexistent/ca.pem";
    EXPECT_EQ(run(create_conversation(300ms, broken, "tok", direct())).error().code, Failure::no_client);
}

}  // namespace
