// Activation and health check against a scripted TLS server: request form, status mapping,
// local storage outcomes and deadlines.
#include <quoralin/service/activation.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <quoralin/credentials/credentials.hpp>
#include <quoralin/crypto/identity.hpp>
#include <quoralin/crypto/snapshot.hpp>
#include <quoralin/store/account.hpp>

#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quoralin::client_core;
using quoralin::platform::MemoryCredentialStore;
using quoralin::testing::closed_port;
using quoralin::testing::Reply;
using quoralin::testing::run;
using quoralin::testing::SeenRequest;
using quoralin::testing::SilentListener;
using quoralin::testing::TempDir;
using quoralin::testing::TestPki;
using quoralin::testing::TlsServer;
namespace store = quoralin::client_core::store;

const std::string kUser = "11111111-2222-4333-8444-555555555555";
const std::string kDevice = "66666666-7777-4888-9999-aaaaaaaaaaaa";
// The additional member "extra" checks that unknown fields in the answer are ignored and do not
// make it a bad answer.
const std::string kAnswer =
    R"({"user_id":")" + kUser + R"(","device_id":")" + kDevice + R"(","access_token":"acc","extra":1})";

// The order of the members matters: the server is constructed from pki, and members are
// initialised in the order they are declared. Swapping the two would hand the server a PKI that
// does not exist yet.
struct Scripted {
    TestPki pki = TestPki::make({"DNS:localhost"});
    TlsServer server;
    explicit Scripted(TlsServer::Handler h) : server(pki, std::move(h)) {}
    ServiceTarget target() const {
        ServiceTarget t{server.origin(), {}};
        // The server's certificate comes from a PKI made for this test, so the client has to be
        // given its CA file or the TLS handshake would fail.
        t.base.ca_file = pki.ca_file.string();
        return t;
    }
};

// No CA file is set, because these targets are used for ports where no TLS handshake is completed.
ServiceTarget unreachable(std::uint16_t port) { return ServiceTarget{"https://localhost:" + std::to_string(port), {}}; }

// The activation runs twice with the same input, so that the keys of the two requests can be
// compared at the end. The spaces and the tab around the texts must arrive untrimmed.
TEST(Activation, SendsTheTextsAsEnteredAndAFreshDoubledV4Key) {
    Scripted s([](const SeenRequest&) { return Reply{200, {}, kAnswer}; });
    MemoryCredentialStore creds;
    for (int i = 0; i < 2; ++i) {
        auto out = run(activate_device(s.target(), creds, "  Анна ", " inv\t", std::nullopt));
        ASSERT_TRUE(out) << describe(out.error());
    }
    const auto seen = s.server.requests();
    ASSERT_EQ(seen.size(), 2u);
    std::vector<std::vector<int>> keys;
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/v1/activate");
        EXPECT_TRUE(r.all("authorization").empty());
        EXPECT_EQ(r.all("content-type"), std::vector<std::string>{"application/json"});
        // Plain nlohmann::json sorts its members by name, which would hide the order they were
        // sent in. The ordered type keeps the order of the text, so the check on keys_in_order
        // means something.
        auto body = nlohmann::ordered_json::parse(r.body);
        std::vector<std::string> keys_in_order;
        for (auto it = body.begin(); it != body.end(); ++it) keys_in_order.push_back(it.key());
        EXPECT_EQ(keys_in_order, (std::vector<std::string>{"invite_token", "display_name", "device_public_key"}));
        EXPECT_EQ(body["invite_token"], " inv\t");
        EXPECT_EQ(body["display_name"], "  Анна ");
        auto key = body["device_public_key"].get<std::vector<int>>();
        ASSERT_EQ(key.size(), 32u);
        // The 32 bytes are one 16-byte UUID written twice, so byte 0 equals byte 16, byte 1 equals
        // byte 17, and so on.
        EXPECT_TRUE(std::equal(key.begin(), key.begin() + 16, key.begin() + 16));
        // The high half of byte 6 holds the UUID version: a value such as 0x4A masked with 0xF0
        // gives 0x40, which is version 4.
        EXPECT_EQ(key[6] & 0xF0, 0x40);
        // The top two bits of byte 8 hold the UUID variant and must be 10. A byte such as 0x9F
        // masked with 0xC0 gives 0x80.
        EXPECT_EQ(key[8] & 0xC0, 0x80);
        keys.push_back(key);
    }
    EXPECT_NE(keys[0], keys[1]);
}

TEST(Activation, StatusesAndBodiesMapToTheirFailures) {
    // The status is judged before the body. A 204 counts as success and then fails on its empty
    // body, while a 401 or 500 is refused although the body is a complete answer. Ids that are not
    // UUIDs make a bad answer even with status 200.
    struct Case {
        int status;
        std::string body;
        std::optional<Failure> failure;  // none: success
    } cases[] = {
        {200, kAnswer, std::nullopt},
        {201, kAnswer, std::nullopt},
        {204, "", Failure::bad_answer},
        {200, "[1,2]", Failure::bad_answer},
        {200, R"({"user_id":"x","device_id":"y","access_token":"a"})", Failure::bad_answer},
        {401, kAnswer, Failure::invite_refused},
        {403, "", Failure::activation_refused},
        {409, "", Failure::activation_refused},
        {500, kAnswer, Failure::activation_refused},
    };
    for (const auto& c : cases) {
        // The handler refers to the current case by reference. That holds because the server is
        // created and destroyed within one turn of the loop.
        Scripted s([&](const SeenRequest&) { return Reply{c.status, {}, c.body}; });
        MemoryCredentialStore creds;
        auto out = run(activate_device(s.target(), creds, "A", "i", std::nullopt));
        if (!c.failure) {
            ASSERT_TRUE(out) << c.status << ": " << describe(out.error());
            EXPECT_EQ(out->response.access_token, "acc");
            EXPECT_EQ(out->response.device_id.to_string(), kDevice);
            EXPECT_EQ(load_stored_session(creds).value(), (StoredSession{1, "acc", "", std::nullopt, std::nullopt}));
        } else {
            ASSERT_FALSE(out) << c.status;
            EXPECT_EQ(out.error().code, *c.failure) << c.status << " " << c.body;
            // The HTTP status is reported only with activation_refused. A 409 gives 409, while a
            // 401 has a code of its own and leaves the status at 0.
            EXPECT_EQ(out.error().http_status, *c.failure == Failure::activation_refused ? c.status : 0);
            EXPECT_FALSE(creds.raw(kSessionAccount)) << "nothing stored on failure";
        }
    }
}

TEST(Activation, NoAnswerIsNoConnection) {
    SilentListener silent;
    MemoryCredentialStore creds;
    Scripted hang([](const SeenRequest&) {
        Reply r;
        r.mode = Reply::Mode::hang;
        return r;
    });
    // The last argument replaces the default deadline. It keeps the targets that never answer from
    // holding up the test, and in each case the outcome is the same code as for a closed port.
    for (const auto& target : {unreachable(closed_port()), unreachable(silent.port()), hang.target()}) {
        auto out = run(activate_device(target, creds, "A", "i", std::nullopt, 300ms));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code, Failure::no_connection) << target.origin;
    }
    // An untrusted certificate is a failed delivery too.
    ServiceTarget untrusted = hang.target();
    untrusted.base.ca_file.clear();
    EXPECT_EQ(run(activate_device(untrusted, creds, "A", "i", std::nullopt, 300ms)).error().code, Failure::no_connection);
    // A CA file that cannot be read means no client can be built.
    ServiceTarget broken = hang.target();
    broken.base.ca_file = "/nonexistent/ca.pem";
    // No short deadline is needed here, since the attempt ends before a request is made.
    EXPECT_EQ(run(activate_device(broken, creds, "A", "i", std::nullopt)).error().code, Failure::no_client);
}

// The session is stored first and the account second, and the blocks below show what that order
// means. A failed session write leaves the account untouched, while a missing database or a bad
// name still leaves the session stored.
TEST(PersistActivation, WarningsSayWhatWasNotStored) {
    const auto answer = quoralin::records::parse<quoralin::records::ActivateResponse>(kAnswer).value();
    TempDir dir;
    auto db = store::open_local_store(dir.path / "client.sqlite3").value();
    {
        MemoryCredentialStore creds;
        EXPECT_EQ(persist_activation(creds, db, answer, "Анна"), std::nullopt);
        // The exact text of the entry is compared, so a changed member name, order or version
        // shows up here. Absent expiry times are written as null and not left out.
        EXPECT_EQ(creds.raw(kSessionAccount).value(),
                  R"({"version":1,"access_token":"acc","refresh_token":"","access_expires_at":null,"refresh_expires_at":null})");
        auto account = store::load_local_account(db).value();
        ASSERT_TRUE(account);
        EXPECT_EQ(account->device_id.to_string(), kDevice);
        EXPECT_EQ(account->user_id.to_string(), kUser);
        EXPECT_EQ(account->display_name, "Анна");
    }
    {
        MemoryCredentialStore creds;
        creds.fail_writes = true;
        // The first block has already put an account into db. A second, empty database is needed
        // to show that a failed session write adds no account.
        auto other = store::open_local_store(dir.path / "other.sqlite3").value();
        const auto warning = persist_activation(creds, other, answer, "B");
        ASSERT_TRUE(warning);
        EXPECT_EQ(warning->code, Failure::session_not_stored);
        // The keyring's own reason travels with the code, for the log.
        EXPECT_NE(describe(*warning).find("credential write failed"), std::string::npos) << describe(*warning);
        EXPECT_EQ(describe(*warning).find("acc"), std::string::npos) << "no token in the logged text";
        EXPECT_EQ(store::load_local_account(other).value(), std::nullopt) << "account left as it was";
    }
    {
        MemoryCredentialStore creds;
        // Having no database is reported as a warning of its own, and the next line shows that the
        // session was stored all the same.
        EXPECT_EQ(persist_activation(creds, std::nullopt, answer, "B"), ServiceFailure{Failure::no_database});
        EXPECT_TRUE(creds.raw(kSessionAccount));
    }
    {
        MemoryCredentialStore creds;
        // The name is one byte over the limit of 96. The limit counts bytes, not letters, so
        // "Анна" takes 8 of them in UTF-8.
        const auto warning = persist_activation(creds, db, answer, std::string(97, 'x'));
        ASSERT_TRUE(warning);
        EXPECT_EQ(warning->code, Failure::profile_not_stored);
        EXPECT_EQ(describe(*warning), "profile_not_stored: save the local account: display name must contain 1..=96 bytes");
        EXPECT_TRUE(creds.raw(kSessionAccount));
        // The rejected name did not overwrite the account: the one written by the first block is
        // still there.
        EXPECT_EQ(store::load_local_account(db).value()->display_name, "Анна");
    }
}

// The database starts with an identity whose device id is not the one the server assigned.
// Activation must replace it, and a second activation with the same answer must then leave it
// alone.
TEST(PersistActivation, AnIdentityLeftByAnAbandonedLinkIsReplaced) {
    namespace crypto = quoralin::crypto;
    const auto answer = quoralin::records::parse<quoralin::records::ActivateResponse>(kAnswer).value();
    TempDir dir;
    auto db = store::open_local_store(dir.path / "client.sqlite3").value();
    MemoryCredentialStore creds;
    // The snapshot is encrypted with the key kept in this credential store. The test creates the
    // key before the activation runs, so that the activation, which gets the same store, can find
    // it.
    const auto key = load_or_create_e2ee_pickle_key(creds).value();
    // Each call reads the snapshot from the database again, so the checks see what was saved and
    // not a copy in memory. The second .value() also requires that a snapshot exists.
    auto open = [&] {
        auto bytes = store::load_crypto_snapshot(db).value().value();
        return crypto::decode_crypto_snapshot(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                              crypto::PickleKey(key))
            .value();
    };
    // The link attempt made an identity for a device id of its own.
    const auto abandoned = quoralin::records::Uuid::random_v4();
    auto left = crypto::create_device_identity(abandoned).value();
    auto encoded = crypto::encode_crypto_snapshot(left, crypto::PickleKey(key)).value();
    // The expectation says that no snapshot has been saved so far, which is true for the database
    // opened above.
    ASSERT_TRUE(store::save_crypto_snapshot(db, store::SnapshotExpectation::none(),
                                            {reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()}));

    EXPECT_EQ(persist_activation(creds, db, answer, "Анна"), std::nullopt);
    EXPECT_EQ(open().device_id, quoralin::records::Uuid::parse(kDevice).value());

    // An activated device keeps whatever identity it has.
    const auto kept = open().device_id;
    // The stored identity now carries the device id of the answer, so this second run has no
    // reason to replace it.
    EXPECT_EQ(persist_activation(creds, db, answer, "Анна"), std::nullopt);
    EXPECT_EQ(open().device_id, kept);
}

TEST(Activation, AStorageWarningStillActivates) {
    Scripted s([](const SeenRequest&) { return Reply{200, {}, kAnswer}; });
    MemoryCredentialStore creds;
    creds.fail_writes = true;
    auto out = run(activate_device(s.target(), creds, "A", "i", std::nullopt));
    // The result stays a success although the session was not stored. A caller therefore has to
    // look at the warning even when the activation worked.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->display_name, "A");
    EXPECT_EQ(out->warning, ServiceFailure{Failure::session_not_stored});
}

// A server is healthy only with a success status and a body of exactly "ok". The body is compared
// byte for byte, so another case, a line break or a leading space is enough to fail, and so is an
// "ok" sent with a 404.
TEST(HealthCheck, OnlyExactlyOkIsHealthy) {
    struct Case {
        int status;
        std::string body;
        bool healthy;
    } cases[] = {
        {200, "ok", true}, {202, "ok", true}, {200, "OK", false}, {200, "ok\n", false}, {200, " ok", false},
        {200, "", false},  {404, "ok", false}, {500, "ok", false}, {503, "", false},
    };
    for (const auto& c : cases) {
        Scripted s([&](const SeenRequest&) { return Reply{c.status, {}, c.body}; });
        auto out = run(check_server(s.target()));
        // This requires that the check got an answer. The next line then looks at the verdict,
        // since an unhealthy server is a normal result and not an error.
        ASSERT_TRUE(out) << c.status;
        EXPECT_EQ(*out, c.healthy) << c.status << " '" << c.body << "'";
        const auto seen = s.server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].target, "/health");
        EXPECT_TRUE(seen[0].all("authorization").empty());
    }
}

TEST(HealthCheck, NoAnswerIsAFailure) {
    SilentListener silent;
    Scripted hang([](const SeenRequest&) {
        Reply r;
        r.mode = Reply::Mode::hang;
        return r;
    });
    // A server that gives no answer must not look like one that answers badly, so the result
    // itself has to be an error here, not a false verdict.
    for (const auto& target : {unreachable(closed_port()), unreachable(silent.port()), hang.target()})
        EXPECT_FALSE(run(check_server(target, 300ms))) << target.origin;
}

}  // namespace
