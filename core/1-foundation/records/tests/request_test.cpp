/*
 * Checks the exact URL, headers and body of outgoing requests, comparing bodies as whole text so
 * that a change in key order or escaping fails. Requests come either from ready-made functions
 * such as sync_ack_request or from a RequestBuilder that is filled step by step and ended with
 * build(). Both give a result holding the request or an error, so a fault met along the way is
 * seen only there. Later tests read the built bodies back into request records and check the paths
 * and methods of the endpoints.
 */
#include <quoralin/records/request.hpp>
#include <quoralin/records/session.hpp>
#include <quoralin/records/sync.hpp>
#include <quoralin/records/trust.hpp>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace rec = quoralin::records;
using namespace records_test;

namespace {

// Has no trailing slash, because the endpoint paths joined to it begin with one.
constexpr std::string_view kOrigin = "https://chat.example.test";

TEST(RequestBuilder, BearerHeadersAndBody) {
    // The space at the end of the token must survive into the header value, so tokens are not
    // trimmed.
    auto r = rec::sync_ack_request(kOrigin, "tok ", "c1");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->method, rec::Method::post);
    EXPECT_EQ(r->url, "https://chat.example.test/v2/sync/ack");
    ASSERT_EQ(r->headers.size(), 2u);
    EXPECT_EQ(r->headers[0], (rec::Header{"authorization", "Bearer tok ", true}));
    EXPECT_EQ(r->headers[1], (rec::Header{"content-type", "application/json", false}));
    EXPECT_EQ(r->body, R"({"cursor":"c1"})");

    // A content type set before json() is kept and no second one is added, which is why one header
    // is expected. The name is stored in lower case.
    auto own_type = rec::RequestBuilder(rec::Method::post, "https://h/x").header("Content-Type", "text/plain").json(rec::Value::object());
    auto built = std::move(own_type).build();
    ASSERT_TRUE(built);
    EXPECT_EQ(built->headers.size(), 1u);
    EXPECT_EQ(built->headers[0].name, "content-type");
    EXPECT_EQ(built->body, "{}");
}

TEST(RequestBuilder, FaultsAreKeptAndTheFirstWins) {
    // The third token is built with an explicit length, since a plain literal would end at the NUL
    // and leave just "a".
    const std::string tokens[] = {"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"};
    for (const auto& token : tokens) {
        auto r = rec::sync_ack_request(kOrigin, token, "c");
        ASSERT_FALSE(r) << token;
        EXPECT_EQ(r.error().message(), "builder error: invalid HTTP header value");
    }
    // Tab and bytes from 0x80 up are allowed in a header value; the refusals above cover the other
    // control characters tried and 0x7f.
    EXPECT_TRUE(rec::sync_ack_request(kOrigin, "a\tb\x80", "c"));

    // Two faults are queued: a newline in the header, then a body whose text could not be written.
    // json_text() takes the failed write as it is, and build() reports the header because it came
    // first.
    auto two = rec::RequestBuilder(rec::Method::post, "https://h/x")
                   .header("x-link-capability", "bad\nvalue")
                   .json_text(rec::write_value(rec::Value("\xFF")));
    EXPECT_EQ(std::move(two).build().error().message(), "builder error: invalid HTTP header value");
    auto body_fault = rec::RequestBuilder(rec::Method::post, "https://h/x").json(rec::Value("\xFF"));
    EXPECT_EQ(std::move(body_fault).build().error().message(), "builder error: JSON body could not be written: text is not valid UTF-8");
    EXPECT_EQ(rec::RequestBuilder(rec::Method::get, "https://h/").header("bad name", "v").build().error().message(),
              "builder error: invalid HTTP header name");

    // None of these has both a scheme and a host. Only the start of the message is compared, so
    // the detail after it may vary.
    for (const char* origin : {"", "/v2/sync", "https:///x", "mailto:a@b"}) {
        auto r = rec::sync_page_request(origin, "t", std::nullopt);
        ASSERT_FALSE(r) << origin;
        EXPECT_EQ(r.error().message().rfind("builder error", 0), 0u);
    }
}

TEST(RequestBuilder, QueryEncoding) {
    // The cursor is form encoded: a space becomes "+", a real "+" becomes %2B, and é becomes its
    // two UTF-8 bytes, %C3%A9.
    auto page = rec::sync_page_request(kOrigin, "t", std::string("a&b=c+d e/é"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->url, "https://chat.example.test/v2/sync?limit=250&cursor=a%26b%3Dc%2Bd+e%2F%C3%A9");
    EXPECT_FALSE(page->body);
    EXPECT_EQ(rec::sync_page_request(kOrigin, "t", std::nullopt)->url, "https://chat.example.test/v2/sync?limit=250");

    // An empty query adds nothing and even drops a dangling "?", while a URL that already has a
    // query is extended with "&".
    EXPECT_EQ(rec::RequestBuilder(rec::Method::get, "https://h/x").query({}).build()->url, "https://h/x");
    EXPECT_EQ(rec::RequestBuilder(rec::Method::get, "https://h/x?").query({}).build()->url, "https://h/x");
    EXPECT_EQ(rec::RequestBuilder(rec::Method::get, "https://h/x?a=1").query({{"b", "2"}}).build()->url, "https://h/x?a=1&b=2");
}

TEST(RequestBuilder, GeneratedBodies) {
    // The refresh token travels in the JSON body, where its quote is escaped, and no authorization
    // header is sent.
    auto refresh = rec::refresh_session_request(kOrigin, "r\"1");
    ASSERT_TRUE(refresh);
    EXPECT_FALSE(refresh->find_header("authorization"));
    EXPECT_EQ(refresh->body, R"({"refresh_token":"r\"1"})");
    EXPECT_EQ(rec::cursor_recover_request(kOrigin, "t")->body, "{}");

    // Rosters come first in this initializer, then envelopes. The expected body has its keys in
    // alphabetical order at each level, not in the order of the record members.
    rec::V2OutboxPayload p{{{uuid(kA), 1, "h", 0}}, {{uuid(kB), "ct"}}};
    auto send = rec::send_events_request(kOrigin, "t", uuid(kC), uuid(kA), p);
    ASSERT_TRUE(send);
    EXPECT_EQ(send->body, j(R"({"client_event_id":"$C","conversation_id":"$A","envelopes":[{"ciphertext":"ct","recipient_device_id":"$B"}],"event_kind":"message.olm.v1","rosters":[{"account_id":"$A","head_hash":"h","revocation_epoch":0,"sequence":1}]})"));

    rec::CreateConversationRequest create{rec::ConversationKind::direct, {uuid(kB)}, std::nullopt};
    auto b = rec::start_request(rec::Endpoint::create_conversation, kOrigin);
    // The calls change b itself, so their result can be ignored and b built afterwards.
    b.bearer_auth("t").json(create);
    auto built = std::move(b).build();
    ASSERT_TRUE(built);
    EXPECT_EQ(built->body, j(R"({"kind":"direct","member_device_ids":["$B"],"title":null})"));
}

// What the client sends as generic objects reads back as the request records the server uses.
TEST(RequestBuilder, GeneratedBodiesReadAsRequestRecords) {
    // The star applies last: the arrow reaches into the result, then the star unwraps the optional
    // body.
    EXPECT_EQ(read_ok<rec::RefreshSessionRequest>(*rec::refresh_session_request(kOrigin, "r\"1")->body).refresh_token, "r\"1");
    EXPECT_EQ(read_ok<rec::SyncAckRequest>(*rec::sync_ack_request(kOrigin, "t", "c1")->body).cursor, "c1");

    rec::V2OutboxPayload p{{{uuid(kA), 3, "h", 2}}, {{uuid(kB), "ct"}, {uuid(kC), "cu"}}};
    // The event id and the conversation id have the same type, so swapping them would compile.
    // Different values for the two let the comparison below catch it.
    auto send = read_ok<rec::SendV2EventRequest>(*rec::send_events_request(kOrigin, "t", uuid(kC), uuid(kA), p)->body);
    EXPECT_EQ(send, (rec::SendV2EventRequest{uuid(kC), uuid(kA), p.envelopes, "message.olm.v1", p.rosters}));
    expect_round_trip(send);
    expect_round_trip(rec::TrustGenesisRequest{uuid(kB), "body", "sig", "Ноутбук \"A\"", "windows"});

    // A repeated key is refused, an unknown one skipped, as for every record.
    struct Case {
        std::string_view text;
        std::string_view error;  // empty: reads
    };
    // A repeated key fails even when both values are equal, and a bare array is read by position.
    const Case cases[] = {
        {R"({"cursor":"a","cursor":"a"})", "duplicate field `cursor`"},
        {R"({"cursor":"a","extra":[[1]]})", ""},
        {R"(["a"])", ""},
        {R"({})", "missing field `cursor`"},
        {R"({"cursor":null})", "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) EXPECT_EQ(read_ok<rec::SyncAckRequest>(c.text).cursor, "a") << c.text;
        else EXPECT_EQ(read_error<rec::SyncAckRequest>(c.text), c.error) << c.text;
    }
    EXPECT_EQ(read_error<rec::TrustGenesisRequest>(j(R"({"idempotency_key":"$A","transition_body":"b","transition_signature":"s","name":"n"})")),
              "missing field `platform`");
}

TEST(EndpointTable, PathsAndMethods) {
    // Adding or removing an endpoint means changing this count.
    EXPECT_EQ(rec::endpoint_table().size(), 33u);
    EXPECT_EQ(rec::endpoint_path(rec::Endpoint::delivery_roster, {kA}), std::string("/v2/conversations/") + kA + "/delivery-roster");
    // Arguments fill the gaps from left to right, here the link id and then 17 for after_sequence.
    // The receiver role is fixed by the endpoint.
    EXPECT_EQ(rec::endpoint_path(rec::Endpoint::poll_noise_target, {kA, "17"}),
              std::string("/v2/device-links/") + kA + "/noise?receiver_role=target&after_sequence=17");
    EXPECT_EQ(rec::endpoint_spec(rec::Endpoint::delete_device_link).method, rec::Method::del);
    EXPECT_EQ(rec::endpoint_spec(rec::Endpoint::publish_keys).method, rec::Method::put);
    EXPECT_EQ(rec::endpoint_spec(rec::Endpoint::claim_device_link).header, "x-link-capability");
    EXPECT_EQ(rec::endpoint_spec(rec::Endpoint::claim_device_link).auth, rec::Auth::none);
    auto poll = rec::start_request(rec::Endpoint::poll_noise_issuer, kOrigin, {kA, "0"}).bearer_auth("t").build();
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->url, std::string(kOrigin) + "/v2/device-links/" + kA + "/noise?receiver_role=issuer&after_sequence=0");
    // This endpoint takes a complete URL as its argument, and the origin leaves no trace in the
    // result.
    auto installer = rec::start_request(rec::Endpoint::update_installer, kOrigin, {"https://h/downloads/Quoralin-1-windows-x86_64-setup.exe"})
                         .user_agent("Quoralin/0.2.34")
                         .build();
    ASSERT_TRUE(installer);
    EXPECT_EQ(installer->url, "https://h/downloads/Quoralin-1-windows-x86_64-setup.exe");
    EXPECT_EQ(installer->find_header("user-agent")->value, "Quoralin/0.2.34");
    // Comparing addresses proves that the lookup returns the table's own row. It also fails if two
    // rows share an id, since one of them could not be found.
    for (const auto& e : rec::endpoint_table()) EXPECT_EQ(&rec::endpoint_spec(e.id), &e);
}

}  // namespace
