/*
 * Checks how clients for the service are built: which access tokens are accepted, which timeouts
 * and device fields each builder sets, and how the base URL is joined with a path. Both builders
 * take a store handle, a base URL and a token, and the general one also takes a device id and key.
 * The first two tests look only at what the builders return, while the last sends requests to a
 * local TLS server and checks what arrives.
 */
#include <quoralin/service/service_client.hpp>

#include <gtest/gtest.h>

#include "support/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quoralin::client_core;
using quoralin::client_core::store::ClientStore;
using quoralin::testing::Reply;
using quoralin::testing::SeenRequest;
using quoralin::testing::TestPki;
using quoralin::testing::TlsServer;

// The path does not exist, and the builders still succeed with it, so building a client does not
// depend on the database file.
ClientStore handle() { return ClientStore("/nonexistent/client.sqlite3", {}); }

TEST(ServiceClient, BlankTokensAreRefusedOthersKeptUnchanged) {
    // The last entry consists of Unicode spaces, which a check for ASCII whitespace alone would
    // let through.
    for (const std::string blank : {"", " ", "\t\r\n", "\u00a0\u2003\u3000 "}) {
        auto built = build_event_sender_client(handle(), "https://localhost", blank);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(), "access token cannot be empty");
        EXPECT_FALSE(build_service_client(handle(), "https://localhost", blank, {}, {}));
    }
    auto kept = build_event_sender_client(handle(), "https://localhost", " tok\u00a0");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->access_token, " tok\u00a0");
}

TEST(ServiceClient, ConstructorsSetTheirDeadlinesAndDeviceFields) {
    std::array<std::uint8_t, 16> bytes{};
    // One byte is set at the start of the id and one at the end of the key, so values left at zero
    // cannot pass the comparisons.
    bytes[0] = 7;
    const DeviceId id(bytes);
    PickleKey key{};
    key[31] = 9;
    auto general = build_service_client(handle(), "https://localhost", "t", id, key);
    ASSERT_TRUE(general);
    EXPECT_EQ(general->http.options().connect_timeout, 15s);
    EXPECT_EQ(general->http.options().request_timeout, 180s);
    ASSERT_TRUE(general->device);
    EXPECT_EQ(general->device->device_id, id);
    EXPECT_EQ(general->device->pickle_key, key);

    auto sender = build_event_sender_client(handle(), "https://localhost", "t");
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->http.options().connect_timeout, 10s);
    EXPECT_EQ(sender->http.options().request_timeout, 45s);
    EXPECT_FALSE(sender->device);
}

TEST(ServiceClient, TrailingSlashesNeverDoubleThePathSeparator) {
    const TestPki pki = TestPki::make({"DNS:localhost"});
    TlsServer server(pki, [](const SeenRequest&) { return Reply{200, {}, "ok"}; });
    for (const std::string suffix : {"", "/", "///"}) {
        auto client = build_event_sender_client(handle(), server.origin() + suffix, " tok");
        ASSERT_TRUE(client);
        EXPECT_EQ(client->base_url, server.origin());
        // The builder offers no way to pass a CA file, so the HTTP client is rebuilt with the same
        // options plus the test CA.
        auto options = client->http.options();
        options.ca_file = pki.ca_file.string();
        client->http = quoralin::client_core::net::HttpClient::build(options).value();
        auto response = client->http.send(client->request("GET", "/v2/conversations"));
        ASSERT_TRUE(response) << response.error().message;
    }
    for (const auto& seen : server.requests()) {
        EXPECT_EQ(seen.target, "/v2/conversations");
        EXPECT_EQ(seen.all("authorization"), std::vector<std::string>{"Bearer  tok"});
    }
    EXPECT_EQ(trim_trailing_slashes("///"), "");
}

}  // namespace
