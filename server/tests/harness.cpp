/*
 * Runs a real server in a private temporary folder and drives it over its HTTP routes, so tests
 * see the replies a client would. Most helpers go through call(), while invite() and count_rows()
 * open the server's SQLite file directly. A Device comes from activate(), which supplies the ids
 * and access token that publish_identity(), create_direct() and send_event() then use.
 */
#include <random>

#include <sodium.h>
#include <gtest/gtest.h>

#include "db.hpp"
#include "quoralin/device_trust/transition.hpp"
#include "server_harness.hpp"
#include "wire.hpp"
#include <quoralin/records/encoding.hpp>

namespace quoralin::server::test {

namespace dt = device_trust;

namespace {

std::string b64_std_unpadded(const std::uint8_t* data, std::size_t n) {
    // The encoded length counts the terminating NUL, so 32 bytes reserve 44 characters and the
    // resize below leaves 43.
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::filesystem::path fresh_dir() {
    // Seeded once per process from the system, so test processes running at the same time get
    // different folder names.
    static std::mt19937_64 rng(std::random_device{}());
    auto dir = std::filesystem::temp_directory_path() / ("quoralin-server-test-" + std::to_string(rng()));
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

std::string new_uuid() { return Uuid::random_v4().to_string(); }

Harness::Harness(Config overrides, bool test_control) : dir_(fresh_dir()) {
    // A server that refuses its configuration leaves no destructor to run: its folder goes here.
    try {
        if (sodium_init() < 0) throw std::runtime_error("sodium");
        // These four settings replace whatever the caller put in overrides; other fields pass
        // through unchanged.
        overrides.data_dir = dir_;
        overrides.port = 0;
        overrides.test_control = test_control;
        overrides.threads = 3;
        server_ = std::make_unique<Server>(overrides);
        server_->start();
    } catch (...) {
        // The server goes before its folder, since files it still holds open can block deletion on
        // Windows.
        server_.reset();
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from replacing the exception about to be
        // rethrown.
        std::filesystem::remove_all(dir_, ec);
        throw;
    }
    ca_ = dir_ / "ca.pem";
}

Harness::~Harness() {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Reply Harness::call(const std::string& method, const std::string& target, const std::string& body,
                    const std::string& token, std::chrono::milliseconds timeout) {
    // Each call opens its own connection, so no connection state carries over from one request to
    // the next.
    Connection c(port(), ca_);
    return c.send(method, target, body, token, timeout);
}

std::string Harness::invite() {
    Db db(dir_ / "server.sqlite3");
    return issue_invite(db);
}

Device Harness::activate(const std::string& name) {
    nlohmann::json body{{"invite_token", invite()}, {"display_name", name},
                        {"device_public_key", std::vector<int>(32, 7)}};
    auto r = call("POST", "/v1/activate", body.dump());
    // ASSERT_EQ needs a function returning void, so a bad status is recorded here and execution
    // goes on to read the reply.
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    return Device{j["user_id"], j["device_id"], j["access_token"], j["refresh_token"]};
}

void Harness::publish_identity(const Device& device) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    dt::Key32 ed{}, curve{}, fallback{};
    std::copy(pk, pk + 32, ed.begin());
    randombytes_buf(curve.data(), curve.size());
    randombytes_buf(fallback.data(), fallback.size());
    // Built by hand because the signature covers these exact bytes: nlohmann::json sorts its keys
    // by default and would put curve25519 before version.
    const std::string unsigned_json = "{\"version\":1,\"device_id\":\"" + device.device_id + "\",\"curve25519\":\"" +
                                      b64_std_unpadded(curve.data(), 32) + "\",\"ed25519\":\"" +
                                      b64_std_unpadded(ed.data(), 32) + "\",\"fallback_key\":\"" +
                                      b64_std_unpadded(fallback.data(), 32) + "\"}";
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(unsigned_json.data()),
                         unsigned_json.size(), sk);
    // Drops the closing brace and appends the signature as the last member, leaving the signed
    // text before it byte for byte the same.
    std::string bundle = unsigned_json.substr(0, unsigned_json.size() - 1) + ",\"signature\":\"" +
                         b64_std_unpadded(sig, 64) + "\"}";
    nlohmann::json put{{"key_bundle", std::vector<std::uint8_t>(bundle.begin(), bundle.end())}};
    auto r = call("PUT", "/v1/devices/" + device.device_id + "/keys", put.dump(), device.access_token);
    ASSERT_EQ(r.status, 200) << r.body;

    dt::TrustTransitionRecord rec;
    rec.kind = dt::TransitionKind::Genesis;
    // Both ids must be hyphenated UUIDs, because the parse results are dereferenced unchecked.
    rec.account_id = *records::Uuid::parse_hyphenated(device.user_id);
    rec.sequence = 1;
    rec.actor_device_id = *records::Uuid::parse_hyphenated(device.device_id);
    rec.actor_signing_key = ed;
    // Actor and subject are the same device: it vouches for itself, signing with the key just
    // published in its bundle.
    rec.subject_device_id = rec.actor_device_id;
    rec.subject_signing_key = ed;
    rec.subject_olm_key = curve;
    rec.key_version = 1;
    randombytes_buf(rec.nonce.data(), rec.nonce.size());
    rec.created_at_ms = static_cast<std::uint64_t>(now_ms());
    const auto bytes = dt::encode_transition(rec);
    unsigned char tsig[64];
    crypto_sign_detached(tsig, nullptr, bytes.data(), bytes.size(), sk);
    // The idempotency key is the record's random nonce written as a UUID, so each call sends a new
    // one.
    nlohmann::json genesis{{"idempotency_key", records::Uuid(rec.nonce).to_string()},
                           {"transition_body", records::base64url_encode(bytes)},
                           {"transition_signature", records::base64url_encode(tsig)},
                           {"name", "test device"},
                           {"platform", "windows"}};
    r = call("POST", "/v2/account/trust/genesis", genesis.dump(), device.access_token);
    ASSERT_EQ(r.status, 200) << r.body;
}

std::string Harness::create_direct(const Device& from, const Device& to) {
    nlohmann::json body{{"kind", "direct"}, {"member_device_ids", {to.device_id}}, {"title", nullptr}};
    auto r = call("POST", "/v2/conversations", body.dump(), from.access_token);
    // Either status passes, so the helper works whether the server answers with 200 or 201.
    EXPECT_TRUE(r.status == 200 || r.status == 201) << r.body;
    return r.json()["conversation"]["id"];
}

Reply Harness::send_event(const Device& from, const std::string& conversation, const std::string& client_event_id,
                          const std::string& recipient, const std::string& ciphertext) {
    const std::string zero_head = records::base64url_encode(std::vector<std::uint8_t>(32, 0));
    nlohmann::json body{
        {"client_event_id", client_event_id},
        {"conversation_id", conversation},
        {"envelopes", {{{"ciphertext", ciphertext}, {"recipient_device_id", recipient}}}},
        {"event_kind", "message.olm.v1"},
        {"rosters", {{{"account_id", from.user_id}, {"head_hash", zero_head}, {"revocation_epoch", 0}, {"sequence", 1}}}}};
    // The reply goes back unchecked, so a test can also assert on a refusal.
    return call("POST", "/v2/events", body.dump(), from.access_token);
}

void Harness::script_fault(const nlohmann::json& script) {
    auto r = call("POST", "/test/faults", script.dump());
    ASSERT_EQ(r.status, 200) << r.body;
}

std::int64_t Harness::count_rows(const std::string& table) {
    Db db(dir_ / "server.sqlite3");
    // SQL cannot bind a table name as a parameter, so it is joined into the text and must be a
    // plain identifier chosen by the test.
    Stmt q(db, "SELECT COUNT(*) FROM " + table);
    // COUNT(*) yields one row even for an empty table, so a single step is enough.
    q.step();
    return q.i64(0);
}

}  // namespace quoralin::server::test
