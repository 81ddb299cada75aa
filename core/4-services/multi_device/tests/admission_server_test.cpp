// A second device admitted, given its own session, and revoked, between two client stores and
// the real local account server.
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "quoralin/multi_device/link_admission.hpp"
#include "quoralin/multi_device/trust_store.hpp"
#include "quoralin/store/account.hpp"
#include "quoralin/multi_device/trust_names.hpp"
#include "quoralin/primitives/sha256.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"
#include "quoralin/device_trust/link_frames.hpp"
#include "quoralin/device_trust/transition.hpp"
#include "server_fixture.hpp"

namespace quoralin::multi_device::test {
namespace {

// Passes every request to the real transport, keeps what was sent, and lets a test change an answer.
class Recording : public HttpTransport {
public:
    explicit Recording(std::shared_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}
    Result<net::Response> send(net::Request request) override {
        {
            // The lock covers the list only and is released before the real send, so a slow or
            // waiting request does not hold up the other threads.
            std::lock_guard lock(mutex_);
            // Recorded before sending, so requests that fail in transport are counted too.
            sent_.push_back({request.method, request.url, request.body.value_or("")});
        }
        // Copied because the request is moved away on the next line, while the tamper hook still
        // needs its URL.
        const std::string url = request.url;
        auto response = inner_->send(std::move(request));
        std::lock_guard lock(mutex_);
        // Called with the mutex held, so a hook must not call sent(), which would lock the same
        // mutex again. Transport failures do not reach the hook.
        if (response && tamper) tamper(url, *response);
        return response;
    }
    struct Sent {
        std::string method, url, body;
    };
    // Matches any part of the URL and returns copies in the order of sending, so the result stays
    // valid while other threads go on recording.
    std::vector<Sent> sent(std::string_view url_part) {
        std::lock_guard lock(mutex_);
        std::vector<Sent> out;
        for (const auto& s : sent_)
            if (s.url.find(url_part) != std::string::npos) out.push_back(s);
        return out;
    }
    // Assigned without the lock, so a test has to set it before starting the threads that send
    // through this object.
    std::function<void(const std::string& url, net::Response&)> tamper;

private:
    std::shared_ptr<HttpTransport> inner_;
    std::mutex mutex_;
    std::vector<Sent> sent_;
};

// Plays both devices against one server. The issuer uses the base fixture's store and the target a
// store of its own, and each side has its own recorder, so requests can be told apart.
class AdmissionAgainstServer : public AgainstServer {
protected:
    void SetUp() override {
        AgainstServer::SetUp();
        // Built after the base set-up because both recorders wrap the transport it provides.
        recording = std::make_shared<Recording>(transport);
        target_recording = std::make_shared<Recording>(transport);
        target_store = target_db.store();
    }

    // Every call of the factory returns the same recorder, so what the target sends ends up in one
    // list however many transports it asks for.
    TransportFactory target_transports() {
        return [r = target_recording] { return Result<std::shared_ptr<HttpTransport>>(r); };
    }

    // Issuer begin and target connect, up to the eight words on both sides.
    void link_up_to_words() {
        // Carries the link code from the issuer's thread to this one. The future below is declared
        // later and so destroyed earlier; its destructor waits for the thread, which means the
        // callback cannot outlive the promise it refers to.
        std::promise<std::string> code;
        IssuerLinkInput in{db.store(), origin, device.access_token, me, key, "Anna", "linux", recording};
        in.on_pending = [&code](const PendingDeviceLink& p) {
            code.set_value(p.code);
            return true;
        };
        // Needs a thread of its own: the issuer shows the code and then has to wait for the
        // target, which is played on the test's thread.
        auto issuer = std::async(std::launch::async, [in] { return run_issuer_begin_link(in); });
        auto parsed = parse_manual_link_code(code.get_future().get());
        ASSERT_TRUE(parsed);
        TargetConnectInput t{*target_store, *parsed, "Laptop", target_key, target_transports()};
        auto target = run_target_connect(t);
        ASSERT_TRUE(target) << target.error().full();
        auto issued = issuer.get();
        ASSERT_TRUE(issued) << issued.error().full();
        pending = issued->pending;
        issuer_session.emplace(std::move(issued->session));
        target_link.emplace(std::move(*target));
        // Dropped with every new link, so that the next approval does not resume the one of an
        // earlier link.
        retry.reset();
    }

    // Each call passes the same session and the same `retry`, so calling it twice repeats one
    // approval instead of starting another.
    Status approve() {
        IssuerApprovalInput in{db.store(), origin, device.access_token, me, key, pending, recording};
        return run_issuer_approval(in, *issuer_session, retry);
    }

    // Moves the target's link into the task, so it can be called once after each link_up_to_words.
    std::future<Result<JoinedDevice>> confirm_async() {
        TargetConfirmInput in{*target_store, target_key, std::move(*target_link), target_transports()};
        // Runs on the task's thread, so a test should read saved_session only after get() on the
        // returned future.
        in.save_session = [this](const records::StoredSession& s) {
            saved_session = s;
            return Status{};
        };
        target_link.reset();
        // The lambda is mutable because it moves its captured input into the call; a const capture
        // could not be moved from.
        return std::async(std::launch::async, [in = std::move(in)]() mutable { return run_target_confirm(std::move(in)); });
    }

    // Counts by replaying the stored transitions and not by reading the stored device list. A
    // failed or missing chain counts as 0, which then fails the caller's comparison.
    std::size_t active_devices(const cs::ClientStore& store) {
        auto roster = trust_store::load_verified_trust_chain(store);
        if (!roster || !*roster) return 0;
        std::size_t n = 0;
        for (const auto& [id, d] : (*roster)->devices) n += d.state == AccountDeviceState::active ? 1 : 0;
        return n;
    }

    // Goes through the plain transport, so these requests do not show up in the recorder's counts.
    Result<TrustRefreshResult> refresh_issuer() {
        auto session = MultiDeviceSession::create(db.store(), origin, device.access_token, me, transport);
        if (!session) return fail(std::move(session.error()));
        return refresh_trust_chain(*session);
    }

    std::shared_ptr<Recording> recording;
    std::shared_ptr<Recording> target_recording;
    TempStore target_db;
    std::optional<cs::ClientStore> target_store;
    const crypto::PickleKey target_key = crypto::PickleKey::random();
    PendingDeviceLink pending;
    std::optional<LinkNoiseSession> issuer_session;
    std::optional<PendingTargetLink> target_link;
    // Belongs to the issuer and outlives a single approve() call; the retry tests look into it
    // between two calls.
    std::optional<ApprovalRetryState> retry;
    std::optional<records::StoredSession> saved_session;
};

class EitherOrder : public AdmissionAgainstServer, public ::testing::WithParamInterface<bool> {};

// Runs once with each side started first. Both sides have their own thread, so the parameter fixes
// the order of starting and not how their requests interleave.
TEST_P(EitherOrder, BothConfirmationsAdmitTheNewDevice) {
    const bool issuer_first = GetParam();
    link_up_to_words();
    std::future<Status> issuer;
    std::future<Result<JoinedDevice>> target;
    if (issuer_first) {
        issuer = std::async(std::launch::async, [this] { return approve(); });
        target = confirm_async();
    } else {
        target = confirm_async();
        issuer = std::async(std::launch::async, [this] { return approve(); });
    }
    auto approved = issuer.get();
    ASSERT_TRUE(approved) << approved.error().full();
    auto joined = target.get();
    ASSERT_TRUE(joined) << joined.error().full();
    EXPECT_EQ(joined->account_id, account);
    EXPECT_EQ(joined->display_name, "Laptop");
    ASSERT_TRUE(saved_session);
    EXPECT_EQ(saved_session->access_token, joined->session.access_token);
    EXPECT_FALSE(joined->session.refresh_token.empty());

    auto local = cs::load_local_account(target_db.store());
    ASSERT_TRUE(local && *local);
    EXPECT_EQ((*local)->device_id, joined->device_id);
    EXPECT_EQ((*local)->display_name, "Laptop");

    // Brings the issuer's store up to the server's chain before the two stores are compared.
    auto refreshed = refresh_issuer();
    ASSERT_TRUE(refreshed) << refreshed.error().full();
    EXPECT_EQ(active_devices(db.store()), 2u);
    EXPECT_EQ(active_devices(target_db.store()), 2u);
    auto issuer_pin = trust_store::load_trust_checkpoint(db.store());
    auto target_pin = trust_store::load_trust_checkpoint(target_db.store());
    ASSERT_TRUE(issuer_pin && *issuer_pin && target_pin && *target_pin);
    // Compares the whole checkpoint, so both devices must have arrived at the same head and not
    // merely at the same number.
    EXPECT_EQ(**issuer_pin, **target_pin);
    // The genesis is sequence 1 and the admission of the new device is sequence 2.
    EXPECT_EQ((*issuer_pin)->sequence, 2u);
    EXPECT_EQ(refreshed->devices.size(), 2u);
    // The new device's session works on the server.
    EXPECT_EQ(harness.call("GET", "/v2/account/devices", "", joined->session.access_token).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Admission, EitherOrder, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "IssuerFirst" : "TargetFirst"; });

// The first approval is answered with a 503, and the second must send the very same bytes. A new
// challenge or signature would change the body, which the two comparisons at the end would show.
TEST_F(AdmissionAgainstServer, ARepeatedApprovalSendsTheSameBodyAndAsksNoNewChallenge) {
    link_up_to_words();
    auto target = confirm_async();
    // The fault applies once, so the second approval reaches the real handler.
    harness.script_fault({{"route", "POST /v2/device-links/{id}/approve"}, {"status", 503}, {"count", 1}});
    auto first = approve();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "device link approval rejected");
    ASSERT_TRUE(retry);
    // The retry state exists but holds no credential yet, since the server did not accept the
    // approval.
    EXPECT_FALSE(retry->credential);
    // Taken after the first attempt, so the later comparison shows that the second one added no
    // challenge request.
    const auto challenges = recording->sent("/presence-challenge").size();

    auto second = approve();
    ASSERT_TRUE(second) << second.error().full();
    const auto approvals = recording->sent("/approve");
    ASSERT_EQ(approvals.size(), 2u);
    EXPECT_EQ(approvals[0].body, approvals[1].body);
    EXPECT_EQ(recording->sent("/presence-challenge").size(), challenges);
    // The target was started before the first attempt and joins through the second, so it has to
    // keep waiting across the failed approval.
    auto joined = target.get();
    EXPECT_TRUE(joined) << joined.error().full();
}

// Here the approval itself succeeds and the step after it fails. The repeat must carry on from the
// cached credential and frame instead of approving again.
TEST_F(AdmissionAgainstServer, AfterAKeySetupFailureNoApprovalIsSentAgain) {
    link_up_to_words();
    auto target = confirm_async();
    // The credential is issued, then the first link message cannot be posted.
    harness.script_fault({{"route", "POST /v2/device-links/{id}/noise"}, {"status", 503}, {"count", 1}});
    auto first = approve();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "Noise relay frame rejected");
    // Both values must be kept: the credential stands for the finished approval, and the frame is
    // what has to be posted again.
    ASSERT_TRUE(retry && retry->credential && retry->key_setup_frame);
    const Bytes cached = *retry->key_setup_frame;

    auto second = approve();
    ASSERT_TRUE(second) << second.error().full();
    // One approval request over both calls, although approve() ran twice.
    EXPECT_EQ(recording->sent("/approve").size(), 1u);
    const auto frames = recording->sent("/noise");
    std::vector<std::string> frame2;
    // Only posts are wanted here, since both sides also read from the same path. Sequence 2 is the
    // frame whose first post was refused.
    for (const auto& s : frames)
        if (s.method == "POST" && s.body.find("\"frame_sequence\":2") != std::string::npos) frame2.push_back(s.body);
    ASSERT_EQ(frame2.size(), 2u);
    // The repeat must be the same sealed bytes. Encrypting the message a second time would advance
    // the Noise nonce and give the target a frame it could not open.
    EXPECT_EQ(frame2[0], frame2[1]);
    EXPECT_NE(frame2[0].find(records::base64url_encode(cached)), std::string::npos);
    auto joined = target.get();
    EXPECT_TRUE(joined) << joined.error().full();
}

// Uses the ordered JSON type, since the plain one sorts its members and would hide a wrong order.
// Text that does not parse, or is not an object, gives an empty list.
std::vector<std::string> keys_of(const std::string& body) {
    std::vector<std::string> keys;
    auto json = nlohmann::ordered_json::parse(body, nullptr, false);
    if (!json.is_object()) return keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The peers read these bodies by their layout: members in their fixed order (or byte order for
// the generic objects), binary values as unpadded base64url of the exact lengths.
TEST_F(AdmissionAgainstServer, RequestBodiesKeepTheirLayout) {
    link_up_to_words();
    auto target = confirm_async();
    ASSERT_TRUE(approve());
    auto joined = target.get();
    ASSERT_TRUE(joined) << joined.error().full();

    const auto approvals = recording->sent("/approve");
    ASSERT_EQ(approvals.size(), 1u);
    // This body has a fixed order of its own. The key set-up and consume bodies further down are
    // in byte order, which is why their lists are alphabetical.
    EXPECT_EQ(keys_of(approvals[0].body),
              (std::vector<std::string>{"idempotency_key", "issuer_approval", "admit_transition_body",
                                        "admit_transition_signature", "challenge_id", "presence_signature"}));
    EXPECT_EQ(approvals[0].body.find_first_of(" \n"), std::string::npos) << "written compactly";
    auto approve = nlohmann::json::parse(approvals[0].body);
    // 64 signature bytes take 86 base64url characters without padding; with padding there would be
    // 88.
    EXPECT_EQ(approve["issuer_approval"].get<std::string>().size(), 86u);
    // 372 characters without padding are 279 bytes, so a field added to or dropped from the
    // encoded transition shows up here.
    EXPECT_EQ(approve["admit_transition_body"].get<std::string>().size(), 372u);
    EXPECT_EQ(approve["presence_signature"].get<std::string>().size(), 86u);
    EXPECT_EQ(approve["idempotency_key"].get<std::string>().size(), 36u);

    const auto claims = target_recording->sent("/claim");
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(keys_of(claims[0].body),
              (std::vector<std::string>{"target_bundle", "transcript_hash", "target_pop", "name", "platform"}));

    const auto setups = target_recording->sent("/key-setup");
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(keys_of(setups[0].body),
              (std::vector<std::string>{"bootstrap_credential", "challenge", "issuer_proof", "target_proof",
                                        "target_signature", "transcript_hash"}));

    const auto consumes = target_recording->sent("/consume");
    ASSERT_EQ(consumes.size(), 1u);
    EXPECT_EQ(keys_of(consumes[0].body),
              (std::vector<std::string>{"bootstrap_credential", "expected_head_hash", "expected_revocation_epoch",
                                        "expected_sequence", "idempotency_key", "target_consume_signature",
                                        "transition_body", "transition_signature"}));
    auto consume = nlohmann::json::parse(consumes[0].body);
    auto admit = device_trust::decode_transition(
        *records::base64url_decode(consume["transition_body"].get<std::string>()));
    ASSERT_TRUE(admit);
    // The expected values describe the chain before the admission. An admission with sequence 2
    // gives an expected sequence of 1, and the expected head is that admission's parent.
    EXPECT_EQ(consume["expected_sequence"].get<std::uint64_t>(), admit->sequence - 1);
    EXPECT_EQ(consume["expected_head_hash"].get<std::string>(), records::base64url_encode(admit->parent_hash));
    // Derived from the transition's nonce, so asking again for the same admission carries the same
    // key.
    EXPECT_EQ(consume["idempotency_key"].get<std::string>(), records::Uuid(admit->nonce).to_string());
}

// What the server reports is changed on the way; each change ends the flow and stores nothing.
struct Tamper {
    // Becomes the suffix of the test name, so it has to be unique in the table and made of letters
    // and digits.
    const char* name;
    bool on_issuer;  // the issuer's answers, else the target's
    const char* url_part;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(nlohmann::json&);
    const char* error;  // null: the decoder's own text
};

// Decodes the transition, edits one field and encodes it again. The signature in the same answer
// is left as it was.
void change_admit(nlohmann::json& j, void (*edit)(device_trust::TrustTransitionRecord&)) {
    auto body = records::base64url_decode(j["transition_body"].get<std::string>());
    auto record = device_trust::decode_transition(*body);
    edit(*record);
    j["transition_body"] = records::base64url_encode(device_trust::encode_transition(*record));
}

// The replaced hashes are 43 characters, the unpadded length of 32 bytes, so they decode well and
// fail on their value. The padded case keeps the value and fails on its form, which is why it
// expects no fixed text.
const Tamper kTampers[] = {
    {"StatusNamesAnotherDevice", true, "/v2/device-links/",
     [](nlohmann::json& j) { j["target_device_id"] = "00000000-0000-4000-8000-000000000001"; },
     "server link status contradicts the Noise transcript"},
    {"StatusHoldsAnotherTranscript", true, "/v2/device-links/",
     [](nlohmann::json& j) { j["transcript_hash"] = std::string(43, 'A'); },
     "server link status contradicts the Noise transcript"},
    {"StatusTranscriptPadded", true, "/v2/device-links/",
     [](nlohmann::json& j) { j["transcript_hash"] = j["transcript_hash"].get<std::string>() + "="; }, nullptr},
    {"StatusHoldsAnotherBundle", true, "/v2/device-links/",
     [](nlohmann::json& j) {
         // One bit of the last byte is changed, so the bundle keeps its length and only its
         // contents differ.
         auto bundle = *records::base64url_decode(j["target_bundle"].get<std::string>());
         bundle[bundle.size() - 1] ^= 1;  // the fallback key
         j["target_bundle"] = records::base64url_encode(bundle);
     },
     "server link status contradicts the Noise transcript"},
    {"AdmitOneSequenceOn", false, "/pending-admit",
     [](nlohmann::json& j) { change_admit(j, [](device_trust::TrustTransitionRecord& r) { r.sequence += 1; }); },
     "ADMIT не соответствует аутентифицированному каналу"},
    {"AdmitOfAnotherParent", false, "/pending-admit",
     [](nlohmann::json& j) { change_admit(j, [](device_trust::TrustTransitionRecord& r) { r.parent_hash[0] ^= 1; }); },
     "ADMIT не соответствует аутентифицированному каналу"},
    {"BoundaryOfAnotherTransition", false, "/consume",
     [](nlohmann::json& j) { j["boundary"]["head_hash"] = std::string(43, 'A'); },
     "linked-device credential boundary mismatch"},
    {"BoundaryOneSequenceOn", false, "/consume",
     [](nlohmann::json& j) { j["boundary"]["sequence"] = j["boundary"]["sequence"].get<std::uint64_t>() + 1; },
     "linked-device credential boundary mismatch"},
};

class Contradiction : public AdmissionAgainstServer, public ::testing::WithParamInterface<Tamper> {};

// The rows with on_issuer set must stop the issuer before it approves. In the others the issuer
// succeeds, and the target must refuse the changed answer.
TEST_P(Contradiction, EndsTheFlowAndStoresNothing) {
    const Tamper c = GetParam();
    link_up_to_words();
    // Taken by reference, so the hook lands on the recorder of the side whose answers are to be
    // changed.
    auto& tampered = c.on_issuer ? recording : target_recording;
    tampered->tamper = [c](const std::string& url, net::Response& r) {
        // This path is a prefix shared by several link requests, so the issuer rows need the extra
        // filters below to hit the status answer alone. The target rows name a path ending of
        // their own.
        const bool status_call = std::string_view(c.url_part) == "/v2/device-links/";
        if (url.find(c.url_part) == std::string::npos || r.status != 200) return;
        if (status_call && url.find("/noise") != std::string::npos) return;
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        // Not every answer under the shared path holds the target's claim; those without
        // `target_pop` are passed on unchanged.
        if (!j.is_object() || (status_call && !j.contains("target_pop"))) return;
        c.change(j);
        r.body = j.dump();
    };
    auto target = confirm_async();
    auto approved = approve();
    if (c.on_issuer) {
        ASSERT_FALSE(approved);
        // With no fixed text the failure itself is the check, together with the absence of an
        // approval below.
        if (c.error) {
            EXPECT_EQ(approved.error().message(), c.error) << approved.error().full();
        }
        // Nothing was sent and no retry state was left, so the contradiction was found before the
        // approval was built.
        EXPECT_TRUE(recording->sent("/approve").empty());
        EXPECT_FALSE(retry);
        // Cancelled, so the waiting target stops at once.
        harness.call("DELETE", "/v2/device-links/" + pending.link_id.to_string(), "", device.access_token);
        EXPECT_FALSE(target.get());
        return;
    }
    // The issuer's own answers are untouched in these rows, so its half must still complete.
    ASSERT_TRUE(approved) << approved.error().full();
    auto joined = target.get();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message(), c.error) << joined.error().full();
    EXPECT_FALSE(saved_session);
    // Two layers: the load itself must succeed, and the value inside must be empty. A store that
    // cannot be read would otherwise pass as one with nothing in it.
    auto local = cs::load_local_account(target_db.store());
    ASSERT_TRUE(local);
    EXPECT_FALSE(*local);
    auto pin = trust_store::load_trust_checkpoint(target_db.store());
    ASSERT_TRUE(pin);
    EXPECT_FALSE(*pin);
}

INSTANTIATE_TEST_SUITE_P(Admission, Contradiction, ::testing::ValuesIn(kTampers),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer to the first consume request is lost on its way, so the target cannot know whether it
// was admitted. It must ask again with the same body, and end up with a session that works.
TEST_F(AdmissionAgainstServer, ALostConsumeAnswerIsAskedForOnceMore) {
    link_up_to_words();
    harness.script_fault({{"route", "POST /v2/device-links/{id}/consume"}, {"lose_answer", true}, {"count", 1}});
    auto target = confirm_async();
    ASSERT_TRUE(approve());
    auto joined = target.get();
    ASSERT_TRUE(joined) << joined.error().full();
    const auto consumes = target_recording->sent("/consume");
    ASSERT_EQ(consumes.size(), 2u);
    // Equal bodies include the idempotency key, so the server can recognise the second request as
    // a repeat of the first.
    EXPECT_EQ(consumes[0].body, consumes[1].body);
    EXPECT_EQ(harness.call("GET", "/v2/account/devices", "", joined->session.access_token).status, 200);
}

TEST_F(AdmissionAgainstServer, RevocationEndsTheDeviceAndFreesItsPlace) {
    link_up_to_words();
    auto target = confirm_async();
    ASSERT_TRUE(approve());
    auto joined = target.get();
    ASSERT_TRUE(joined) << joined.error().full();

    // Two active devices: a third link is refused for the limit before anything is approved.
    {
        IssuerLinkInput in{db.store(), origin, device.access_token, me, key, "Anna", "linux", recording};
        in.on_pending = [](const PendingDeviceLink&) { return true; };
        // Makes the issuer's stored roster show both active devices before the third link is
        // tried.
        ASSERT_TRUE(refresh_issuer());
        auto third = run_issuer_begin_link(in);
        ASSERT_FALSE(third);
        EXPECT_NE(std::string(third.error().message()).find("limit"), std::string::npos) << third.error().full();
    }

    DeactivateInput in{db.store(), origin, device.access_token, me, key, joined->device_id, transport};
    auto revoked = run_deactivate_device(in);
    ASSERT_TRUE(revoked) << revoked.error().full();
    // A revoked device stays in the returned list with its new state, so it is looked up there and
    // not expected to be gone.
    auto it = std::find_if(revoked->devices.begin(), revoked->devices.end(),
                           [&](const AccountDevice& d) { return d.device_id == joined->device_id; });
    ASSERT_NE(it, revoked->devices.end());
    EXPECT_EQ(it->state, AccountDeviceState::revoked);
    // Counted from the issuer's stored chain, which shows that the revocation was also written
    // locally and not just accepted by the server.
    EXPECT_EQ(active_devices(db.store()), 1u);
    // The revoked device's session no longer works.
    EXPECT_EQ(harness.call("GET", "/v2/sync", "", joined->session.access_token).status, 401);

    // Its place is free again.
    TempStore another_db;
    // The first target store already holds an account, so the second joining starts from an empty
    // one.
    target_store = another_db.store();
    saved_session.reset();
    link_up_to_words();
    auto again = confirm_async();
    ASSERT_TRUE(approve());
    auto rejoined = again.get();
    ASSERT_TRUE(rejoined) << rejoined.error().full();
    // The account gets its place back, but the newcomer has an id of its own; the revoked one is
    // not brought back to life.
    EXPECT_NE(rejoined->device_id, joined->device_id);
}

TEST_F(AdmissionAgainstServer, DeactivationWithoutAPinIsRefusedBeforeTheRevocationIsPosted) {
    TempStore empty;
    // The store is given the keys but no checkpoint, so the refusal comes from the missing roster
    // and not from a missing crypto state.
    ASSERT_TRUE(cs::save_crypto_snapshot(empty.store(), cs::SnapshotExpectation::none(), [&] {
        auto s = crypto::encode_crypto_snapshot(*state, key);
        return std::vector<std::uint8_t>(s->begin(), s->end());
    }()));
    // Uses the recorder, so the last check can show that no revocation request was sent.
    DeactivateInput in{empty.store(), origin, device.access_token, me, key, me, recording};
    auto result = run_deactivate_device(in);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "verified device roster is unavailable");
    EXPECT_TRUE(recording->sent("/revoke").empty());
}

// The new device's half of the key set-up played by hand over the real Noise channel, so a test
// can answer what a sound target never would.
struct HandTarget {
    PendingTargetLink link;
    crypto::DeviceCryptoState identity;
    TransportFactory transports;
    // Computed from `link`, so `link` has to stay declared above it; members are initialised in
    // the order of declaration.
    Hash32 transcript_hash = device_trust::link_transcript_hash(link.session.transcript);

    Status claim() {
        // The signature covers the transcript and the target's bundle together, so it is of no use
        // for another link or another bundle.
        const auto pop = crypto::sign_with_device_key(
            identity, device_trust::target_pop_hash(transcript_hash, link.session.transcript.target_bundle_hash));
        // An ordered object keeps the members in the order written here, the same one that
        // RequestBodiesKeepTheirLayout expects of a claim.
        nlohmann::ordered_json body;
        body["target_bundle"] = records::base64url_encode(device_trust::encode_bundle(link.target_bundle));
        body["transcript_hash"] = records::base64url_encode(transcript_hash);
        body["target_pop"] = records::base64url_encode(pop);
        body["name"] = link.display_name;
        body["platform"] = "linux";
        net::Request request;
        request.method = "POST";
        request.url = link.code.origin + "/v2/device-links/" + link.code.link_id.to_string() + "/claim";
        request.json(body.dump());
        // The target has no session yet, so the capability from the link code stands in for a
        // bearer token.
        request.headers.push_back({"x-link-capability", records::base64url_encode(link.code.capability), true});
        auto transport = transports();
        if (!transport) return fail(std::move(transport.error()));
        auto answer = (*transport)->send(std::move(request));
        if (!answer) return fail(std::move(answer.error()));
        if (answer->status != 200) return fail("claim answered " + std::to_string(answer->status));
        return {};
    }

    // The message bytes of the issuer's relay frame `after + 1`, opened as `kind`.
    Result<Bytes> receive(std::uint16_t after, std::uint8_t kind) {
        // Asks for exactly the frame after `after`: receive(1, 1) waits for relay frame 2 and
        // opens it as kind 1.
        auto frame = wait_for_link_protocol(link.code, after, static_cast<std::uint16_t>(after + 1), transports,
                                            system_link_clock());
        if (!frame) return fail(std::move(frame.error()));
        auto plain = noise_transport_decrypt(link.session.transport, *frame);
        if (!plain) return fail(std::move(plain.error()));
        auto message = device_trust::open_link_frame(kind, kind, link.code.link_id, transcript_hash, *plain);
        if (!message) return fail(device_trust::to_error(message.error()));
        return std::move(*message);
    }

    // The reverse of receive: the message is encoded for this link and transcript, framed by its
    // kind, encrypted and then posted under the given relay sequence.
    Status send(const device_trust::LinkMessageBody& body, std::uint16_t relay_sequence) {
        const auto kind = device_trust::link_message_kind(body);
        auto frame = device_trust::encode_transport_frame(
            kind, kind, device_trust::encode_link_message(body, link.code.link_id, transcript_hash));
        if (!frame) return fail(device_trust::to_error(frame.error()));
        auto sealed = noise_transport_encrypt(link.session.transport, *frame);
        if (!sealed) return fail(std::move(sealed.error()));
        auto sent = send_target_relay_frame(link.code, *sealed, relay_sequence, system_link_clock().now_ms(), transports);
        if (!sent) return fail(std::move(sent.error()));
        return {};
    }
};

// Does no bounds check, so the message must hold at least offset + 32 bytes.
Hash32 at32(const Bytes& message, std::size_t offset) {
    Hash32 out{};
    std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(offset), 32, out.begin());
    return out;
}

// What the hand-played target answers wrongly; the issuer must stop before anything is admitted.
struct WrongAnswer {
    const char* name;
    // When set, the flow ends at the acknowledgement, so `bend` is not called and may be null.
    bool wrong_acknowledgement;
    void (*bend)(Hash32& challenge, Hash32& proof);  // applied to the kind 4 answer
    const char* error;
};

// The bent values differ in one bit, once in the first byte and once in the last, so a comparison
// that stopped early or skipped the end would be noticed.
const WrongAnswer kWrongAnswers[] = {
    {"AcknowledgementOfAnotherValue", true, nullptr, "bootstrap acknowledgement mismatch"},
    {"EchoOfAnotherChallenge", false, [](Hash32& c, Hash32&) { c[0] ^= 1; }, "target key setup response mismatch"},
    {"WrongProof", false, [](Hash32&, Hash32& p) { p[31] ^= 1; }, "target key setup response mismatch"},
};

class WrongTargetAnswer : public AdmissionAgainstServer, public ::testing::WithParamInterface<WrongAnswer> {};

// The target answers properly up to the point the row bends. The issuer must then fail with the
// row's text, and neither the stores nor the server may show a second device.
TEST_P(WrongTargetAnswer, StopsTheIssuerAndAdmitsNobody) {
    const WrongAnswer c = GetParam();
    link_up_to_words();
    // run_target_connect left the target's keys in its store, so the hand-played target can sign
    // as the same device that was linked.
    auto snapshot = cs::load_crypto_snapshot(*target_store);
    ASSERT_TRUE(snapshot && *snapshot);
    auto identity = crypto::decode_crypto_snapshot(
        std::string_view(reinterpret_cast<const char*>((*snapshot)->data()), (*snapshot)->size()), target_key);
    ASSERT_TRUE(identity) << identity.error().full();
    HandTarget target{std::move(*target_link), std::move(*identity), target_transports()};
    target_link.reset();
    ASSERT_TRUE(target.claim());

    // Runs beside the hand-played target, because the issuer waits for the answers sent further
    // down.
    auto issuer = std::async(std::launch::async, [this] { return approve(); });
    auto credential = target.receive(1, 1);
    ASSERT_TRUE(credential) << credential.error().full();
    // The right acknowledgement is the SHA-256 of the 32 bytes after the message head.
    auto ack = primitives::sha256(at32(*credential, device_trust::kLinkMessageHeadSize));
    // Hashing once more gives a value of the right size that is still wrong, so the failure comes
    // from the comparison and not from the format.
    if (c.wrong_acknowledgement) ack = primitives::sha256(ack);
    ASSERT_TRUE(target.send(device_trust::BootstrapAckMessage{ack}, 3));
    if (!c.wrong_acknowledgement) {
        // Each direction numbers its own frames: this reads the issuer's frame 3, although the
        // target has just sent a frame 3 too.
        auto setup = target.receive(2, 3);
        ASSERT_TRUE(setup) << setup.error().full();
        auto challenge = at32(*setup, device_trust::kLinkMessageHeadSize);
        // A correct proof is computed first and bent afterwards, so the row's single change is the
        // only thing wrong with the answer.
        auto proof = device_trust::key_setup_proof(target.transcript_hash, challenge,
                                                   target.link.session.transcript.trust_head_hash,
                                                   device_trust::kTargetRole, device_trust::kIssuerRole);
        c.bend(challenge, proof);
        ASSERT_TRUE(target.send(device_trust::TargetKeySetupMessage{challenge, proof}, 4));
    }
    auto approved = issuer.get();
    ASSERT_FALSE(approved);
    EXPECT_EQ(approved.error().message(), c.error) << approved.error().full();
    // The admission notice never went out, so the link cannot be consumed.
    for (const auto& s : recording->sent("/noise"))
        EXPECT_EQ(s.body.find("\"frame_sequence\":4"), std::string::npos);

    // Nothing is stored on either side, and the account still has one device.
    auto pin = trust_store::load_trust_checkpoint(db.store());
    ASSERT_TRUE(pin && *pin);
    EXPECT_EQ((*pin)->sequence, 1u);
    EXPECT_EQ(active_devices(db.store()), 1u);
    auto local = cs::load_local_account(target_db.store());
    ASSERT_TRUE(local);
    EXPECT_FALSE(*local);
    auto target_pin = trust_store::load_trust_checkpoint(target_db.store());
    ASSERT_TRUE(target_pin);
    EXPECT_FALSE(*target_pin);
    // The local checks above cannot show what the server holds, so its chain is fetched as well
    // and must still end at the genesis.
    auto refreshed = refresh_issuer();
    ASSERT_TRUE(refreshed) << refreshed.error().full();
    EXPECT_EQ(refreshed->roster.checkpoint.sequence, 1u);
    EXPECT_EQ(refreshed->devices.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Admission, WrongTargetAnswer, ::testing::ValuesIn(kWrongAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// The key set-up acknowledgement succeeds on any final status below 400, with or without a body.
struct KeySetupAnswer {
    const char* name;
    int status;
    const char* body;
    const char* error;  // null: the device joins
};

// 200 with a body and 204 without one both let the device join, while 409 ends the flow. The rows
// differ in status and body alone.
const KeySetupAnswer kKeySetupAnswers[] = {
    {"Ok", 200, "{\"state\":\"key_setup\"}", nullptr},
    {"NoContent", 204, "", nullptr},
    {"Conflict", 409, "{\"error\":\"key_setup_mismatch\"}", "device key setup acknowledgement rejected"},
};

class KeySetupStatus : public AdmissionAgainstServer, public ::testing::WithParamInterface<KeySetupAnswer> {};

TEST_P(KeySetupStatus, DecidesWhetherTheDeviceJoins) {
    const KeySetupAnswer c = GetParam();
    link_up_to_words();
    // The request still reaches the real server and only its answer is replaced, so the target's
    // reading of the answer is what is tested.
    target_recording->tamper = [c](const std::string& url, net::Response& r) {
        if (url.find("/key-setup") == std::string::npos) return;
        r.status = c.status;
        r.body = c.body;
    };
    auto target = confirm_async();
    // The issuer succeeds in every row, since the replaced answer is seen by the target alone.
    ASSERT_TRUE(approve());
    auto joined = target.get();
    if (!c.error) {
        ASSERT_TRUE(joined) << joined.error().full();
        // Two active devices in the target's own store show that it finished joining and stored
        // the chain.
        EXPECT_EQ(active_devices(target_db.store()), 2u);
        return;
    }
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message(), c.error) << joined.error().full();
    // A refused acknowledgement must stop the target before it fetches the admission or consumes
    // the link, so neither request may appear.
    EXPECT_TRUE(target_recording->sent("/pending-admit").empty());
    EXPECT_TRUE(target_recording->sent("/consume").empty());
    EXPECT_FALSE(saved_session);
    auto local = cs::load_local_account(target_db.store());
    ASSERT_TRUE(local);
    EXPECT_FALSE(*local);
}

INSTANTIATE_TEST_SUITE_P(Admission, KeySetupStatus, ::testing::ValuesIn(kKeySetupAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quoralin::multi_device::test
