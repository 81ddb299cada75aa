// Call operations over a real store, with the server and the media session stood in for: what
// each refuses, what is sent to whom, the properties along the way, the peer's replies found in
// the open conversation, the invitation window on a moved clock, and the outcome of each end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <quoralin/records/json.hpp>

#include "quoralin/backend/call_workers.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "quoralin/backend/timeline_rows.hpp"
#include "operation_fixture.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;
namespace records = quoralin::records;
using namespace std::chrono_literals;

// What the deliver step was given, copied, since the job and the views belong to the worker that
// calls it.
struct Delivery {
    std::string kind;
    std::string content;
    store::Uuid peer;
};

// Stands in for the server and the media stack of the backends built with `services`. A session
// waits until its call is stopped (or connects first when told to); deliveries are recorded and
// may be made to fail.
class FakeCallSteps {
public:
    // Installs both steps in `services`, so it has to run before a backend is built from them. The
    // steps hold `this`: the object must stay in place until the last worker has left them.
    explicit FakeCallSteps(backend::BackendServices& services) {
        backend::CallSteps steps;
        steps.deliver = [this](const backend::CallJob& job, std::string_view kind, const std::string& content) {
            // Counted before the mutex is taken, so the destructor also waits for a worker that is
            // still queuing for the lock.
            Busy busy(live);
            std::lock_guard lock(mutex);
            // Recorded before the failure is decided: a delivery that is made to fail still
            // appears in sent().
            deliveries.push_back({std::string(kind), content, job.peer_device_id});
            if (kind == failing_kind) return backend::CallTaskResult(tl::unexpected(std::string("roster is not verified")));
            return backend::CallTaskResult();
        };
        steps.run_session = [this](const backend::CallJob& job, bool initiator) -> backend::CallTaskResult {
            Busy busy(live);
            {
                // Held only while the start is recorded. Keeping it through the wait below would
                // block sent(), started() and the destructor for as long as the call lasts.
                std::lock_guard lock(mutex);
                sessions.push_back(initiator);
                // Keeps a share of the call's running flag, so that the destructor can stop a
                // session whose backend is already gone.
                runs.push_back(job.flags.running);
            }
            // Leaves the step as an exception rather than an error result; the worker has to turn
            // it into an outcome of its own.
            if (throw_in_session) throw std::runtime_error("boom");
            if (!session_error.empty()) {
                job.flags.running->store(false);
                return tl::unexpected(session_error);
            }
            if (connect) job.flags.call_connected->store(true);
            // An upper bound, so that a call nobody stops ends after 20 seconds instead of holding
            // the test run.
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (job.flags.running->load() && std::chrono::steady_clock::now() < end) {
                // As the session does when ICE finds no usable pair: it stops itself, no error.
                if (media_fails.load()) break;
                std::this_thread::sleep_for(5ms);
            }
            // The wait can also end through media_fails or the time limit, with the flag still
            // set. Clearing it here makes each way out look the same to the backend.
            job.flags.running->store(false);
            job.flags.peer_speaking->store(false);
            return {};
        };
        services.call_steps = std::move(steps);
    }
    // Stops each session first, then waits until no step is running. The lock is released before
    // the wait, because a step may still need the mutex to finish.
    ~FakeCallSteps() {
        {
            std::lock_guard lock(mutex);
            for (auto& r : runs) r->store(false);
        }
        while (live.load() > 0) std::this_thread::sleep_for(5ms);
    }
    // Returns a copy made under the lock, so a test can index it while workers go on adding
    // deliveries.
    std::vector<Delivery> sent() {
        std::lock_guard lock(mutex);
        return deliveries;
    }
    std::vector<bool> started() {
        std::lock_guard lock(mutex);
        return sessions;
    }

    // Atomic because tests change media_fails while a session is running and its thread reads it
    // on each turn.
    std::atomic<bool> connect{false};
    std::atomic<bool> media_fails{false};
    std::atomic<bool> throw_in_session{false};
    // This and failing_kind are plain strings read by the workers without a lock, so a test sets
    // them only before it starts a call or after the call has ended.
    std::string session_error;
    std::string failing_kind;

private:
    // Counts a step in and out. As a local object it counts out on each return and also when the
    // session throws, without which the destructor would wait forever.
    struct Busy {
        explicit Busy(std::atomic<int>& n) : n_(n) { ++n_; }
        ~Busy() { --n_; }
        std::atomic<int>& n_;
    };
    // Guards the three lists below, which workers write and the test's thread reads. The live
    // counter stays outside it.
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    std::vector<bool> sessions;
    std::vector<backend::CallFlag> runs;
    // Steps being run right now. The destructor returns only when it reaches 0.
    std::atomic<int> live{0};
};

// The call clock of the backends built with `services`, moved by the tests.
class MovedClock {
public:
    // The clock function reads this object through `this`, so it must outlive the backends and
    // workers that use it.
    explicit MovedClock(backend::BackendServices& services) {
        services.call_clock = [this] { return now.load(); };
    }
    // In milliseconds and moved only by the tests: a minute is 60000, and an invitation expires
    // exactly when a test says so. Atomic because a worker may ask for the time meanwhile.
    std::atomic<std::int64_t> now{1'800'000'000'000};
};

std::string offer_json(const records::CallOfferContent& offer) { return *records::write(offer); }
// Takes the call and conversation from the offer, so the message belongs to that call. A test that
// wants a message of another call changes call_id in a copy first.
std::string control_json(const records::CallOfferContent& offer, records::CallControlAction action) {
    return *records::write(records::CallControlContent{1, offer.call_id, offer.conversation_id, action});
}

// Unless told otherwise, each offer has the same call number. A test that needs a new invitation
// passes another number, or the earlier call's replies would count for it.
records::CallOfferContent offer_at(std::int64_t issued, std::int64_t expires, int call = 70, store::Uuid conversation = kChat) {
    return records::CallOfferContent{1, uid(call), conversation, "a2V5", issued, expires};
}

class CallOps : public ::testing::Test, public SignedIn {
protected:
    // A call worker a test left running (a hang-up sent after a failed call) still calls the
    // fake steps and the clock: they go only once it has ended.
    ~CallOps() override { quoralin::backend::wait_for_background_threads(std::chrono::seconds(10)); }
    // Builds a backend that has kChat open and is being watched. The two connections are made
    // before the selection, so nothing reported from then on is missed. The lists belong to the
    // fixture: with several backends in one test, a test clears them between cases.
    std::unique_ptr<ChatBackend> selected() {
        auto b = make_backend();
        QObject::connect(b.get(), &ChatBackend::outcomeReported,
                         [this](const QString& text, bool failed) { reported.push_back({text, failed}); });
        QObject::connect(b.get(), &ChatBackend::call_phaseChanged,
                         [this, raw = b.get()] { phases.push_back(raw->getCall_phase()); });
        b->select_conversation(0);
        EXPECT_EQ(b->state().conversations.selected_conversation, std::optional<store::Uuid>(kChat));
        EXPECT_EQ(b->getDevice_id(), QString::fromStdString(uid(kOwnDevice).to_string()));
        return b;
    }
    // Waits for the call worker's result closure.
    static bool ended(ChatBackend& b) {
        // The worker's result reaches the backend through the event loop, so the loop has to be
        // run while waiting. Call_active falls only in that closure, which makes it the sign that
        // the call is fully torn down.
        return process_events_until([&] { return !b.getCall_active(); }, 20000);
    }
    // Gives each received message an id of its own. Some tests also use the current value as the
    // call number; it is read before receive_in_chat() raises it, so both get the same number.
    int next_id = 300;
    // Stores the message only, stamped with the moved clock. A backend sees it after
    // reload_models().
    void receive_in_chat(const std::string& kind, const std::string& body, store::Uuid sender = kPeer) {
        receive(kChat, {{uid(next_id++), kind, body, clock.now.load(), sender}});
    }
    // What the window was told as an outcome, and every phase shown.
    std::vector<std::pair<QString, bool>> reported;
    // Keeps the history, so that a phase which was shown briefly and replaced is still found.
    std::vector<QString> phases;
    bool showed_phase(const char* phase) const {
        return std::find(phases.begin(), phases.end(), QString::fromUtf8(phase)) != phases.end();
    }
    // Both need `services`, which comes from the base class and so exists before them. They go
    // after the destructor's body has waited for the workers.
    FakeCallSteps fake{services};
    MovedClock clock{services};
};

// The refusals made before a call exists. The first two are shown and reported, the last two leave
// no trace, and in none of the four does a delivery happen.
TEST_F(CallOps, StartRefusals) {
    {
        auto b = make_backend();
        QObject::connect(b.get(), &ChatBackend::outcomeReported, [this](const QString& t, bool f) { reported.push_back({t, f}); });
        // A start selects a conversation by itself, so the selection has to be taken away again.
        b->state_mut().conversations.selected_conversation.reset();
        b->toggle_call();
        EXPECT_EQ(b->getStatus(), u"Сначала выберите прямой чат");
        EXPECT_EQ(b->getCall_phase(), u"privacy_error");
        EXPECT_EQ(b->getCall_detail(), u"Для звонка нужен выбранный прямой чат");
        EXPECT_FALSE(b->getCall_active());
    }
    {
        // Added without a peer device, so there is nobody to send an invitation to.
        add_conversation(uid(11), "Группа", 1600000000000);
        auto b = make_backend();
        QObject::connect(b.get(), &ChatBackend::outcomeReported, [this](const QString& t, bool f) { reported.push_back({t, f}); });
        b->state_mut().conversations.selected_conversation = uid(11);
        b->toggle_call();
        EXPECT_EQ(b->getStatus(), u"Для звонка нужен прямой чат");
        EXPECT_EQ(b->getCall_phase(), u"privacy_error");
        EXPECT_EQ(b->getCall_detail(), u"UUID собеседника недоступен");
        EXPECT_FALSE(b->getCall_active());
    }
    // Both refusals are told as failures where the person looks.
    EXPECT_EQ(reported, (std::vector<std::pair<QString, bool>>{{"Сначала выберите прямой чат", true},
                                                               {"Для звонка нужен прямой чат", true}}));
    // Without a session, or with an unreadable own device id, nothing at all changes.
    for (int c = 0; c < 2; ++c) {
        // First a missing token, then an own device id that is not a UUID.
        auto b = selected();
        if (c == 0) b->state_mut().session.access_token.reset();
        else b->setDevice_id("device");
        // A marker: if the status still reads "x" afterwards, the press has changed nothing.
        b->setStatus("x");
        b->toggle_call();
        EXPECT_EQ(b->getStatus(), u"x");
        EXPECT_EQ(b->getCall_phase(), u"idle");
        EXPECT_FALSE(b->getCall_active());
    }
    EXPECT_TRUE(fake.sent().empty());
}

// The full life of an outgoing call that nobody answers: shown as dialing at once, the offer
// delivered and then the session started by the worker, hung up twice, and closed by the worker's
// result.
TEST_F(CallOps, DialingThenHangUpBeforeTheMediaConnected) {
    auto b = selected();
    b->toggle_call();
    ASSERT_TRUE(b->getCall_active());
    EXPECT_FALSE(b->getCall_muted());
    EXPECT_EQ(b->getCall_state(), u"Вызываем собеседника…");
    EXPECT_EQ(b->getCall_phase(), u"dialing");
    EXPECT_EQ(b->getCall_detail(), u"Отправляем защищённое приглашение");
    EXPECT_EQ(b->getStatus(), u"Защищённый звонок · ожидаем собеседника");
    // A copy, since the state drops its call when the result arrives and the hang-ups are compared
    // with it after that.
    const auto call = b->state().call.active_call;
    ASSERT_TRUE(call);
    EXPECT_EQ(call->conversation_id, kChat);
    EXPECT_EQ(call->issued_at_ms, clock.now.load());
    // The invitation is valid for exactly one minute from the time it was issued.
    EXPECT_EQ(call->expires_at_ms, clock.now.load() + 60000);
    EXPECT_EQ(b->state().call.call_peer_device_id, std::optional<store::Uuid>(kPeer));
    // toggle_call() returns before the worker has done its part. Waiting for the session is enough
    // for the delivery too, because the offer is sent before the session starts.
    ASSERT_TRUE(process_events_until([&] { return fake.started().size() == 1; }));
    EXPECT_TRUE(fake.started()[0]) << "the caller's session is the initiator";
    // The invitation is the key record itself, sent to the conversation's peer device.
    ASSERT_EQ(fake.sent().size(), 1u);
    EXPECT_EQ(fake.sent()[0].kind, "call_offer");
    EXPECT_EQ(records::parse<records::CallOfferContent>(fake.sent()[0].content).value(), *call);
    EXPECT_EQ(fake.sent()[0].peer, kPeer);

    // Two presses: both show the ending, both send a hang-up, the call stays until its result.
    const auto running = b->state().call.call_flags.running;
    b->toggle_call();
    // Cleared by the press itself, with no events processed in between.
    EXPECT_FALSE(running->load());
    // The call is still active here, since its result waits in the event loop. The second press is
    // thus another hang-up and not a new call.
    b->toggle_call();
    EXPECT_TRUE(b->getCall_active());
    EXPECT_EQ(b->getCall_state(), u"Завершаем звонок…");
    EXPECT_EQ(b->getCall_phase(), u"ending");
    EXPECT_EQ(b->getCall_detail(), u"Завершаем защищённый аудиоканал");
    EXPECT_EQ(b->getStatus(), u"Завершаем звонок…");
    ASSERT_TRUE(ended(*b));
    // A hang-up may be delivered after the result has arrived, so it needs a wait of its own.
    // Three deliveries are expected: the offer and one hang-up for each press.
    ASSERT_TRUE(process_events_until([&] { return fake.sent().size() == 3; }));
    // Both hang-ups are the same message, so their order does not matter.
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(fake.sent()[i].kind, "call_hangup");
        EXPECT_EQ(records::parse<records::CallControlContent>(fake.sent()[i].content).value(),
                  (records::CallControlContent{1, call->call_id, kChat, records::CallControlAction::hangup}));
    }
    // It never connected: the caller's outcome is a missed call.
    EXPECT_EQ(b->getCall_phase(), u"missed");
    EXPECT_EQ(b->getCall_detail(), u"Собеседник не ответил или недоступен");
    EXPECT_EQ(b->getStatus(), u"Не удалось дозвониться");
    EXPECT_TRUE(reported.empty()) << "hanging up one's own call is no failure";
    EXPECT_EQ(b->getCall_state(), u"Нет активного звонка");
    EXPECT_FALSE(b->state().call.active_call);
    EXPECT_FALSE(b->state().call.call_peer_device_id);
    EXPECT_FALSE(b->state().call.call_flags.present());
}

// A call whose media comes up, followed through mute, the peer's flags, the end and the dismissal.
// The session's flags reach the properties only through refresh_call_state().
TEST_F(CallOps, ConnectedCallMutesMirrorsThePeerAndEnds) {
    fake.connect = true;
    auto b = selected();
    b->toggle_call_mute();
    EXPECT_FALSE(b->getCall_muted()) << "no call, no mute";
    b->toggle_call();
    // Waits for the flag and not for the phase: the session's thread only sets the flag, and the
    // phase stays behind until the next refresh.
    ASSERT_TRUE(process_events_until([&] { return backend::flag_value(b->state().call.call_flags.call_connected); }));
    // The copy shares its flags with the running session, so the test can set them as the media
    // stack would.
    const auto flags = b->state().call.call_flags;
    b->refresh_call_state();
    EXPECT_EQ(b->getCall_state(), u"Соединение установлено");
    EXPECT_EQ(b->getCall_phase(), u"connected");
    EXPECT_EQ(b->getCall_detail(), u"Защищённый аудиоканал активен");

    // An answer seen once the media is up changes nothing.
    receive_in_chat("call_answer", control_json(*b->state().call.active_call, records::CallControlAction::answer));
    backend::reload_models(*b);
    b->refresh_call_state();
    EXPECT_EQ(b->getCall_phase(), u"connected");

    flags.peer_speaking->store(true);
    flags.peer_muted->store(true);
    b->refresh_call_state();
    EXPECT_TRUE(b->getCall_peer_speaking());
    EXPECT_TRUE(b->getCall_peer_muted());

    // The property and the shared flag have to change together: the window reads the first, the
    // session the second.
    b->toggle_call_mute();
    EXPECT_TRUE(b->getCall_muted());
    EXPECT_TRUE(flags.local_muted->load());
    EXPECT_EQ(b->getStatus(), u"Микрофон выключен");
    b->toggle_call_mute();
    EXPECT_FALSE(b->getCall_muted());
    EXPECT_FALSE(flags.local_muted->load());
    EXPECT_EQ(b->getStatus(), u"Микрофон включён");

    // While the call lasts, dismissing the feedback does nothing.
    b->dismiss_call_feedback();
    EXPECT_EQ(b->getCall_phase(), u"connected");

    // Copied before the end, because the hang-up message built below needs the ids after the state
    // has dropped the call.
    const auto call = *b->state().call.active_call;
    b->toggle_call();
    ASSERT_TRUE(ended(*b));
    EXPECT_EQ(b->getCall_phase(), u"ended");
    EXPECT_EQ(b->getCall_detail(), u"Защищённый аудиоканал закрыт");
    // A call that was held ends as ended, in the timeline and the list.
    receive_in_chat("call_hangup", control_json(call, records::CallControlAction::hangup));
    backend::reload_models(*b);
    EXPECT_EQ(backend::timeline::build_timeline_items(b->state().timeline.messages).back().call_state, "call_hangup");
    EXPECT_EQ(b->conversation_preview_at(0), u"Звонок завершён");
    EXPECT_EQ(b->getStatus(), u"Звонок завершён");
    EXPECT_FALSE(b->getCall_peer_speaking());
    EXPECT_FALSE(b->getCall_peer_muted());
    EXPECT_FALSE(b->getCall_muted());

    // Clears the phase and the detail but leaves the status, which still tells how the call ended.
    b->dismiss_call_feedback();
    EXPECT_EQ(b->getCall_phase(), u"idle");
    EXPECT_EQ(b->getCall_detail(), u"");
    EXPECT_EQ(b->getCall_state(), u"Нет активного звонка");
    EXPECT_EQ(b->getStatus(), u"Звонок завершён");
}

// The peer's reply as the poll finds it in the open conversation, while the caller dials.
TEST_F(CallOps, PollFindsThePeersReply) {
    // One reply and what it leads to: the texts the poll shows, whether it stops the session, and
    // the phase left once the session's result is in.
    struct Case {
        records::CallControlAction action;
        const char* state;
        const char* phase;
        const char* detail;
        bool stops;
        const char* end_phase;
    };
    // An answer keeps the session going. The caller then hangs up before any media connects, which
    // is why that row ends as "missed"; the other two keep the phase the poll has shown.
    const Case cases[] = {
        {records::CallControlAction::answer, "Собеседник ответил", "connecting", "Устанавливаем защищённый аудиоканал…", false,
         "missed"},
        {records::CallControlAction::reject, "Собеседник отклонил звонок", "declined", "Собеседник отклонил вызов", true,
         "declined"},
        {records::CallControlAction::hangup, "Собеседник завершил звонок", "ended", "Собеседник завершил защищённый звонок",
         true, "ended"},
    };
    for (const auto& c : cases) {
        // Filled by each backend of this test, so it starts empty for each case.
        reported.clear();
        auto b = selected();
        b->toggle_call();
        ASSERT_TRUE(b->getCall_active());
        const auto call = *b->state().call.active_call;
        const auto running = b->state().call.call_flags.running;

        // None of these is the peer's reply to this call.
        auto other = call;
        // Four messages that must be passed over: another call's id, our own device as the sender,
        // a kind that is not a call message, and a body that cannot be parsed. Each differs from a
        // real reply in one respect.
        other.call_id = uid(999);
        receive_in_chat("call_hangup", control_json(other, records::CallControlAction::hangup));
        receive_in_chat("call_hangup", control_json(call, records::CallControlAction::hangup), uid(kOwnDevice));
        receive_in_chat("text", control_json(call, records::CallControlAction::hangup));
        receive_in_chat("call_reject", "{not json");
        // The poll looks at loaded messages, so the store has to be read again before each refresh
        // that should find something.
        backend::reload_models(*b);
        b->refresh_call_state();
        EXPECT_EQ(b->getCall_phase(), u"dialing");
        EXPECT_TRUE(running->load());

        receive_in_chat(records::content_kind_of(c.action), control_json(call, c.action));
        backend::reload_models(*b);
        b->refresh_call_state();
        EXPECT_EQ(b->getCall_state(), QString::fromUtf8(c.state));
        EXPECT_EQ(b->getCall_phase(), QString::fromUtf8(c.phase));
        EXPECT_EQ(b->getCall_detail(), QString::fromUtf8(c.detail));
        EXPECT_EQ(b->getStatus(), u"Защищённый звонок · ожидаем собеседника") << "the poll leaves the status";
        EXPECT_EQ(running->load(), !c.stops);
        // Even a declined call stays active until the session has wound down and its result is
        // applied.
        EXPECT_TRUE(b->getCall_active());
        if (!c.stops) b->toggle_call();
        ASSERT_TRUE(ended(*b));
        // The session ended without ever connecting: a reply the poll showed is what the caller is left with.
        EXPECT_EQ(b->getCall_phase(), QString::fromUtf8(c.end_phase));
        // For a decline or a hang-up the poll's words survive the result: the detail stays, and
        // the state's text becomes the status.
        if (c.stops) {
            EXPECT_EQ(b->getCall_detail(), QString::fromUtf8(c.detail));
            EXPECT_EQ(b->getStatus(), QString::fromUtf8(c.state));
        }
        // A decline is the call's failure and is told so; a hang-up by either side is not.
        if (c.action == records::CallControlAction::reject)
            EXPECT_EQ(reported, (std::vector<std::pair<QString, bool>>{{"Собеседник отклонил звонок", true}}));
        else
            EXPECT_TRUE(reported.empty());
    }
}

// The person is in another chat when the call comes: it rings and shows all the same,
// answering opens the caller's chat, and the call's phases follow the call while the person
// moves between chats, for the callee and for the caller.
TEST_F(CallOps, CallsRingAndProgressWhateverChatIsOpen) {
    const store::Uuid other_chat = uid(11);
    add_conversation(other_chat, "Вера", 1600000000000, uid(3));
    // Looks the chat up by id, as its row in the list can change when messages arrive. A failed
    // ASSERT leaves only this lambda, not the test.
    auto open = [](ChatBackend& b, const store::Uuid& chat) {
        for (int i = 0; i < b.getConversation_count(); ++i)
            if (b.conversation_id_at(i) == QString::fromStdString(chat.to_string())) b.select_conversation(i);
        ASSERT_EQ(b.state().conversations.selected_conversation, std::optional<store::Uuid>(chat));
    };
    const std::int64_t now = clock.now.load();
    const auto offer = offer_at(now, now + 60000);
    {
        SCOPED_TRACE("callee");
        auto b = selected();
        open(*b, other_chat);
        receive_in_chat("call_offer", offer_json(offer));
        backend::reload_models(*b);
        EXPECT_TRUE(b->getIncoming_call());
        EXPECT_EQ(b->getCall_phase(), u"incoming");
        EXPECT_EQ(b->getCall_title(), u"Борис") << "the caller's chat, not the open one";
        EXPECT_EQ(b->getSelected_title(), u"Вера");
        b->refresh_call_state();
        // The open chat is not the caller's, and a refresh must not take that for the end of the
        // invitation.
        EXPECT_TRUE(b->getIncoming_call()) << "still ringing";

        b->answer_incoming_call();
        ASSERT_TRUE(b->getCall_active());
        EXPECT_EQ(b->state().conversations.selected_conversation, std::optional<store::Uuid>(kChat)) << "answering opens it";
        EXPECT_EQ(b->getCall_phase(), u"connecting");
        EXPECT_EQ(b->state().call.call_peer_device_id, std::optional<store::Uuid>(kPeer));
        ASSERT_TRUE(process_events_until([&] { return fake.started().size() == 1; }, 5000));
        EXPECT_EQ(fake.sent().front().kind, "call_answer");

        // Moving to another chat keeps the call and its title; the peer's hang-up there ends it.
        open(*b, other_chat);
        EXPECT_EQ(b->getCall_title(), u"Борис");
        // Arrives in the caller's chat while the other one is open, so the poll has to follow the
        // call's conversation and not the selection.
        receive_in_chat("call_hangup", control_json(offer, records::CallControlAction::hangup));
        backend::reload_models(*b);
        EXPECT_FALSE(b->getIncoming_call()) << "an answered invitation rings no more";
        b->refresh_call_state();
        EXPECT_EQ(b->getCall_phase(), u"ended");
        EXPECT_EQ(b->getCall_state(), u"Собеседник завершил звонок");
        ASSERT_TRUE(ended(*b));
    }
    {
        SCOPED_TRACE("caller");
        auto b = selected();
        b->toggle_call();
        ASSERT_TRUE(b->getCall_active());
        const auto call = *b->state().call.active_call;
        open(*b, other_chat);
        EXPECT_EQ(b->getCall_title(), u"Борис");
        receive_in_chat("call_answer", control_json(call, records::CallControlAction::answer));
        backend::reload_models(*b);
        b->refresh_call_state();
        EXPECT_EQ(b->getCall_phase(), u"connecting");
        // A decline still counts after an answer, as long as the media has not connected.
        receive_in_chat("call_reject", control_json(call, records::CallControlAction::reject));
        backend::reload_models(*b);
        b->refresh_call_state();
        EXPECT_EQ(b->getCall_phase(), u"declined");
        ASSERT_TRUE(ended(*b));
    }
    {
        SCOPED_TRACE("declined from another chat");
        auto b = selected();
        open(*b, other_chat);
        // Another call number, because call 70 has already been answered and hung up in the same
        // store.
        const auto second = offer_at(now, now + 60000, 71);
        receive_in_chat("call_offer", offer_json(second));
        backend::reload_models(*b);
        ASSERT_TRUE(b->getIncoming_call());
        // The earlier cases' sends are still listed: the wait is for one more.
        const std::size_t sent_before = fake.sent().size();
        b->reject_incoming_call();
        EXPECT_EQ(b->getCall_phase(), u"declined");
        // Unlike answering, declining does not open the caller's chat.
        EXPECT_EQ(b->state().conversations.selected_conversation, std::optional<store::Uuid>(other_chat));
        backend::reload_models(*b);
        // The decline is remembered in memory at once. Otherwise this reload would find the stored
        // invitation, still within its minute, and ring again.
        EXPECT_FALSE(b->getIncoming_call()) << "declined here, before the decline is stored";
        ASSERT_TRUE(process_events_until([&] { return fake.sent().size() > sent_before; }, 5000));
        EXPECT_EQ(fake.sent().back().kind, "call_reject");
        EXPECT_EQ(fake.sent().back().peer, kPeer);
    }
}

TEST_F(CallOps, UnansweredCallIsMissedOnceTheMinutePasses) {
    auto b = selected();
    b->toggle_call();
    const auto running = b->state().call.call_flags.running;
    // One millisecond before expiry the call still rings. The next step makes it exactly 60000,
    // which already counts as over.
    clock.now += 59999;
    b->refresh_call_state();
    EXPECT_EQ(b->getCall_phase(), u"dialing");
    EXPECT_TRUE(running->load());
    clock.now += 1;
    b->refresh_call_state();
    EXPECT_EQ(b->getCall_state(), u"Не удалось дозвониться");
    EXPECT_EQ(b->getCall_phase(), u"missed");
    EXPECT_EQ(b->getCall_detail(), u"Собеседник не ответил в течение минуты");
    // The poll only clears the flag; the session then ends by itself and its result arrives
    // through the event loop.
    EXPECT_FALSE(running->load());
    ASSERT_TRUE(ended(*b));
    EXPECT_EQ(b->getCall_phase(), u"missed");
    // The result of an unconnected call would normally say that the peer did not answer or is
    // unavailable. The more exact reason that the poll found must not be replaced by it.
    EXPECT_EQ(b->getCall_detail(), u"Собеседник не ответил в течение минуты");
    // The caller is told why, where it looks once the call layer is gone.
    EXPECT_EQ(b->getStatus(), u"Собеседник не ответил в течение минуты");
    EXPECT_EQ(reported, (std::vector<std::pair<QString, bool>>{{"Собеседник не ответил в течение минуты", true}}));
}

// The callee's side of an invitation nobody answered: once its minute is over, the poll that
// runs while it rings tells of a missed call; an answer after that is refused.
TEST_F(CallOps, UnansweredInvitationIsAMissedCallHere) {
    // The orders in which the expiry, a reload and the call check can follow each other, plus a
    // decline. In the first three the call must be told as missed exactly once.
    enum class Before { nothing, reload_after_expiry, expiry_before_first_check, declined };
    for (Before before :
         {Before::nothing, Before::reload_after_expiry, Before::expiry_before_first_check, Before::declined}) {
        SCOPED_TRACE(static_cast<int>(before));
        // Read again for each case, since the one before has moved the clock.
        const std::int64_t now = clock.now.load();
        // Sent by a device other than the conversation's known peer, with a call number not used
        // before, so that the earlier cases' invitations do not matter.
        receive_in_chat("call_offer", offer_json(offer_at(now, now + 60000, next_id)), uid(55));
        auto b = selected();
        backend::reload_models(*b);
        ASSERT_TRUE(b->getIncoming_call());
        // A sync pass after the minute lands before the window's first call check.
        if (before == Before::expiry_before_first_check) {
            // The reload drops the announcement because the invitation is over, yet the phase
            // stays at "incoming". The next check still has to find the missed call from that.
            clock.now += 60000;
            backend::reload_models(*b);
            EXPECT_FALSE(b->getIncoming_call());
            EXPECT_EQ(b->getCall_phase(), u"incoming");
        }
        // References, not copies: the list and the timeline are looked at again after later
        // reloads and refreshes and must show the current rows.
        const auto& list = b->state().conversations.rows;
        const auto& timeline = b->state().timeline.messages;
        if (before != Before::expiry_before_first_check) {
            b->refresh_call_state();
            EXPECT_EQ(b->getCall_phase(), u"incoming");
            EXPECT_NE(timeline.back().body.kind, store::Shown::call_missed) << "it rings";
        }
        if (before == Before::declined) b->reject_incoming_call();
        if (before != Before::expiry_before_first_check) {
            clock.now += 59999;
            b->refresh_call_state();
            // At 59999 ms an invitation that was not declined still rings. The millisecond added
            // next ends it.
            EXPECT_EQ(b->getIncoming_call(), before != Before::declined);
            clock.now += 1;
        }
        // A reload after the minute no longer announces the invitation; the call is still missed.
        if (before == Before::reload_after_expiry) {
            backend::reload_models(*b);
            EXPECT_FALSE(b->getIncoming_call());
            EXPECT_EQ(b->getCall_phase(), u"incoming");
        }
        b->refresh_call_state();
        EXPECT_FALSE(b->getIncoming_call());
        EXPECT_FALSE(b->getCall_active());
        if (before == Before::declined) {
            EXPECT_EQ(b->getCall_phase(), u"declined") << "a declined call is not missed";
            continue;
        }
        EXPECT_EQ(b->getCall_phase(), u"missed");
        EXPECT_EQ(b->getCall_state(), u"Пропущенный звонок");
        EXPECT_EQ(b->getCall_detail(), u"Вы не ответили на звонок в течение минуты");
        // The timeline's row and the chat list read it as missed from then on.
        EXPECT_EQ(timeline.back().body.kind, store::Shown::call_missed);
        // front() needs at least one row.
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.front().preview.kind, store::Shown::call_missed);
        EXPECT_EQ(b->conversation_preview_at(0), u"Пропущенный звонок");
        b->refresh_call_state();
        EXPECT_EQ(b->getCall_phase(), u"missed");
        // The last row is the expired invitation. Answering it from the timeline is refused like
        // an expired one announced on the screen.
        b->answer_call(b->getMessage_count() - 1);
        EXPECT_FALSE(b->getCall_active());
        EXPECT_EQ(b->getStatus(), u"Приглашение на звонок уже истекло");
        b->dismiss_call_feedback();
        EXPECT_EQ(b->getCall_phase(), u"idle");
        // The expired invitation is still in the timeline, so without a memory of what was told
        // this check would bring the missed call back.
        b->refresh_call_state();
        EXPECT_EQ(b->getCall_phase(), u"idle") << "told once";
    }
    EXPECT_TRUE(fake.started().empty());
}

// Answered, but the media path never comes up (no usable candidate pair, the relay down): the
// session stops itself without an error, or the minute runs out while it tries. Neither side
// ever shows "connected"; both end with the reason, not as a call that closed or went unanswered.
TEST_F(CallOps, MediaPathThatNeverComesUp) {
    // The two ways for the connecting to fail: the session stops on its own, or the invitation's
    // minute passes while it is still trying. Each is run for both sides of the call.
    enum class How { session_gives_up, minute_runs_out };
    for (How how : {How::session_gives_up, How::minute_runs_out}) {
        for (bool caller : {true, false}) {
            SCOPED_TRACE(std::string(caller ? "caller" : "answerer") + (how == How::minute_runs_out ? ", minute" : ", session"));
            // Reset before the call starts; left on from an earlier round, it would end the new
            // session immediately.
            fake.media_fails = false;
            reported.clear();
            phases.clear();
            // started() keeps growing over the four rounds, so the wait below looks for one more
            // than before.
            const std::size_t sessions = fake.started().size();
            auto b = selected();
            if (caller) {
                b->toggle_call();
                ASSERT_TRUE(b->getCall_active());
                // The stored answer is what separates this from a call nobody answered: without it
                // the caller would end as "missed".
                receive_in_chat("call_answer", control_json(*b->state().call.active_call, records::CallControlAction::answer));
                backend::reload_models(*b);
            } else {
                const std::int64_t now = clock.now.load();
                receive_in_chat("call_offer", offer_json(offer_at(now, now + 60000, next_id)), uid(55));
                backend::reload_models(*b);
                ASSERT_TRUE(b->getIncoming_call());
                b->answer_incoming_call();
                ASSERT_TRUE(b->getCall_active());
            }
            b->refresh_call_state();
            EXPECT_EQ(b->getCall_phase(), u"connecting");
            EXPECT_EQ(b->getCall_state(), caller ? u"Собеседник ответил" : u"Защищённый звонок подключается…");
            // The failure has to hit a running session, so the test waits until the worker has
            // started one.
            ASSERT_TRUE(process_events_until([&] { return fake.started().size() == sessions + 1; }));
            if (how == How::session_gives_up) {
                fake.media_fails = true;
            } else {
                clock.now += 60000;
                // The minute is over, but an answered call is not shown as unanswered. The refresh
                // leaves the phase alone, and the reason comes with the result.
                b->refresh_call_state();
                EXPECT_EQ(b->getCall_phase(), u"connecting") << "the peer did answer";
            }
            // Still there because the result is applied only when events are processed, which
            // ended() does next. Copied for the hang-up below.
            const auto call = *b->state().call.active_call;
            ASSERT_TRUE(ended(*b));
            // Checks the whole history of phases, since a "connected" shown for a moment would be
            // gone by now.
            EXPECT_FALSE(showed_phase("connected"));
            EXPECT_EQ(b->getCall_phase(), u"network_error");
            // The hang-up that ends it (the stored event says only that it ended) reads here as
            // a call whose audio never connected, in the timeline and in the list.
            receive_in_chat("call_hangup", control_json(call, records::CallControlAction::hangup));
            backend::reload_models(*b);
            const auto items = backend::timeline::build_timeline_items(b->state().timeline.messages);
            ASSERT_FALSE(items.empty());
            EXPECT_EQ(items.back().call_state, "call_unconnected");
            EXPECT_EQ(b->conversation_preview_at(0), u"Звонок не соединился");
            // A new backend has none of the first one's memory, so the text it shows must come
            // from the store.
            auto reopened = make_backend();
            EXPECT_EQ(reopened->conversation_preview_at(0), u"Звонок не соединился") << "kept in the store";
            EXPECT_EQ(b->getCall_detail(), u"Аудиосвязь не установилась: нет сетевого пути к собеседнику");
            EXPECT_EQ(b->getStatus(), u"Аудиосвязь не установилась: нет сетевого пути к собеседнику");
            EXPECT_EQ(reported, (std::vector<std::pair<QString, bool>>{
                                    {"Аудиосвязь не установилась: нет сетевого пути к собеседнику", true}}));
            fake.media_fails = false;
        }
    }
}

// Both closures tear the call down the same way; only the caller's reloads the lists.
TEST_F(CallOps, ResultClosures) {
    // Calls the two closures directly, without a worker, to compare what each leaves behind.
    auto b = selected();
    const backend::CallOutcome outcome{"network_error", "d", "s"};
    for (bool caller : {true, false}) {
        // Sets by hand everything a call can leave in the state and the properties, so each of
        // them must be cleared. The times in the offer play no part here.
        b->state_mut().call.call_flags = backend::CallSharedFlags::fresh();
        b->state_mut().call.active_call = offer_at(1, 2);
        b->state_mut().call.call_peer_device_id = kPeer;
        b->setCall_active(true);
        b->setCall_muted(true);
        b->setCall_peer_speaking(true);
        b->setCall_peer_muted(true);
        const int revision = b->getMessage_revision();
        if (caller) backend::apply_toggle_call_result(*b, outcome);
        else backend::apply_answer_call_result(*b, outcome);
        // The revision moves only when the lists are reloaded, so it must change for the caller's
        // closure and stay for the answerer's.
        EXPECT_EQ(b->getMessage_revision() != revision, caller);
        EXPECT_FALSE(b->state().call.call_flags.present());
        EXPECT_FALSE(b->state().call.active_call);
        EXPECT_FALSE(b->state().call.call_peer_device_id);
        EXPECT_FALSE(b->getCall_active() || b->getCall_muted() || b->getCall_peer_speaking() || b->getCall_peer_muted());
        EXPECT_EQ(b->getCall_state(), u"Нет активного звонка");
        EXPECT_EQ(b->getCall_phase(), u"network_error");
        EXPECT_EQ(b->getCall_detail(), u"d");
        EXPECT_EQ(b->getStatus(), u"s");
    }
}

// Puts one row at a time into the timeline and answers it, to see which invitations are taken,
// which are refused with a reason, and which do nothing.
TEST_F(CallOps, AcceptChecksTheRowAndTheInvitation) {
    const std::int64_t now = clock.now.load();
    struct Case {
        const char* name;
        std::string kind;
        std::string body;
        store::Uuid sender;
        const char* status;  // nullptr: nothing shown
        bool accepted;
    };
    // The window may last 60000 ms: from now - 1000 to now + 59000 passes, one millisecond more
    // does not. The issue time may lie up to 5000 ms ahead, and the expiry must be later than now.
    // Expiry is checked before the conversation, so an expired invitation to another chat is
    // reported while a valid one is passed over in silence.
    const Case cases[] = {
        {"window of exactly a minute", "call_offer", offer_json(offer_at(now - 1000, now + 59000)), kPeer, "Защищённый звонок подключается…", true},
        {"issued 5 s ahead", "call_offer", offer_json(offer_at(now + 5000, now + 6000)), kPeer, "Защищённый звонок подключается…", true},
        {"window a millisecond too long", "call_offer", offer_json(offer_at(now - 1001, now + 59000)), kPeer, "Приглашение на звонок уже истекло", false},
        {"issued too far ahead", "call_offer", offer_json(offer_at(now + 5001, now + 6000)), kPeer, "Приглашение на звонок уже истекло", false},
        {"expires now", "call_offer", offer_json(offer_at(now - 1000, now)), kPeer, "Приглашение на звонок уже истекло", false},
        {"expired, other chat", "call_offer", offer_json(offer_at(now - 90000, now - 30000, 70, uid(77))), kPeer, "Приглашение на звонок уже истекло", false},
        {"valid, other chat", "call_offer", offer_json(offer_at(now, now + 60000, 70, uid(77))), kPeer, nullptr, false},
        {"unreadable", "call_offer", "{\"version\":1}", kPeer, "Повреждённое приглашение на звонок", false},
        {"not an offer", "text", offer_json(offer_at(now, now + 60000)), kPeer, nullptr, false},
        {"own invitation", "call_offer", offer_json(offer_at(now, now + 60000)), uid(kOwnDevice), nullptr, false},
    };
    auto b = selected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built in memory and placed in the timeline without the store, so that each case has
        // exactly one row.
        store::LocalMessage row;
        row.client_event_id = uid(100);
        row.sender_device_id = c.sender;
        row.content_kind = c.kind;
        row.raw_body = bytes(c.body);
        // Must agree with the sender: the own invitation of the last case is recognised as such
        // only if the row says so.
        row.own = c.sender == uid(kOwnDevice);
        b->state_mut().timeline.messages = {row};
        // Announced by hand in each case, including rows that would never ring, so that the checks
        // below can tell which refusals take the announcement away.
        b->state_mut().call.incoming_call_index = 0;
        b->setIncoming_call(true);
        b->setStatus("x");
        b->answer_call(-3);  // counts as the first row
        EXPECT_EQ(b->getStatus(), c.status ? QString::fromUtf8(c.status) : QStringLiteral("x"));
        // A refused answer is reported as a failure; an accepted one reports nothing yet.
        if (c.status && !c.accepted)
            EXPECT_EQ(reported, (std::vector<std::pair<QString, bool>>{{QString::fromUtf8(c.status), true}}));
        else
            EXPECT_TRUE(reported.empty());
        // The same backend serves all the cases, so reports must not carry over to the next one.
        reported.clear();
        EXPECT_EQ(b->getCall_active(), c.accepted);
        if (c.accepted) {
            EXPECT_FALSE(b->getIncoming_call());
            EXPECT_FALSE(b->state().call.incoming_call_index);
            // Answered is not connected: that waits for the media.
            EXPECT_EQ(b->getCall_state(), u"Защищённый звонок подключается…");
            EXPECT_EQ(b->getCall_phase(), u"connecting");
            EXPECT_EQ(b->getCall_detail(), u"Устанавливаем защищённый аудиоканал…");
            EXPECT_EQ(b->state().call.call_peer_device_id, std::optional<store::Uuid>(c.sender));
            // A second accept during the call changes nothing.
            b->setStatus("y");
            b->answer_call(0);
            EXPECT_EQ(b->getStatus(), u"y");
            // Ends the accepted call and waits for its result. An active call would make the next
            // case's answer do nothing.
            b->toggle_call();
            ASSERT_TRUE(ended(*b));
        } else if (c.status && QString::fromUtf8(c.status) == u"Приглашение на звонок уже истекло") {
            // Only an expired invitation stops ringing when it is refused; it can never be
            // answered later.
            EXPECT_FALSE(b->getIncoming_call());
            EXPECT_FALSE(b->state().call.incoming_call_index);
        } else {
            // A damaged, foreign, own or unrelated row leaves the announcement as it was.
            EXPECT_TRUE(b->getIncoming_call());
        }
    }
}

// The callee's call from the announcement to the peer's hang-up. The answer is delivered first,
// and only then does the session run, as the answering side.
TEST_F(CallOps, AnswerSendsTheAnswerThenRunsTheSession) {
    const std::int64_t now = clock.now.load();
    const auto offer = offer_at(now, now + 60000);
    // From a device that is not the conversation's known peer, so that the test can tell which of
    // the two the answer goes to.
    receive_in_chat("call_offer", offer_json(offer), uid(55));
    auto b = selected();
    // No reload is needed here: a backend that starts with the invitation in its store announces
    // it by itself.
    ASSERT_TRUE(b->getIncoming_call());
    b->answer_call(5);  // past the list: nothing
    EXPECT_FALSE(b->getCall_active());
    b->answer_incoming_call();
    ASSERT_TRUE(b->getCall_active());
    b->answer_incoming_call();  // already in the call: nothing
    // The session starts after the answer is delivered, so once it has started the delivery can be
    // checked without another wait.
    ASSERT_TRUE(process_events_until([&] { return fake.started().size() == 1; }));
    EXPECT_FALSE(fake.started()[0]) << "the callee's session is the answerer";
    ASSERT_EQ(fake.sent().size(), 1u);
    EXPECT_EQ(fake.sent()[0].kind, "call_answer");
    EXPECT_EQ(fake.sent()[0].peer, uid(55)) << "the invitation's sender is the peer";
    EXPECT_EQ(records::parse<records::CallControlContent>(fake.sent()[0].content).value(),
              (records::CallControlContent{1, offer.call_id, kChat, records::CallControlAction::answer}));

    // The caller hangs up: the poll shows it, the result follows without a reload.
    receive_in_chat("call_hangup", control_json(offer, records::CallControlAction::hangup), uid(55));
    backend::reload_models(*b);
    b->refresh_call_state();
    EXPECT_EQ(b->getCall_phase(), u"ended");
    EXPECT_EQ(b->getCall_state(), u"Собеседник завершил звонок");
    ASSERT_TRUE(ended(*b));
    EXPECT_EQ(b->getCall_phase(), u"ended");
    // The answerer's result puts its own words over the detail the poll has shown. The caller, in
    // PollFindsThePeersReply, keeps the poll's.
    EXPECT_EQ(b->getCall_detail(), u"Защищённый аудиоканал закрыт");
    EXPECT_EQ(b->getStatus(), u"Звонок завершён");
    // The second press on answer above must not have started another session.
    EXPECT_EQ(fake.started().size(), 1u);
}

// If the peer is never told of the answer, there is no use in opening the media. The delivery's
// error ends the call and is shown after the common "call error" beginning.
TEST_F(CallOps, FailedAnswerDeliveryStartsNoSession) {
    fake.failing_kind = "call_answer";
    const std::int64_t now = clock.now.load();
    receive_in_chat("call_offer", offer_json(offer_at(now, now + 60000)));
    auto b = selected();
    b->answer_incoming_call();
    ASSERT_TRUE(ended(*b));
    EXPECT_TRUE(fake.started().empty());
    EXPECT_EQ(b->getCall_phase(), u"network_error");
    EXPECT_EQ(b->getCall_detail(), u"Соединение прервано. Проверьте сеть и доступность собеседника.");
    EXPECT_EQ(b->getStatus(), u"Ошибка звонка: roster is not verified");
}

TEST_F(CallOps, RejectSendsTheDeclineToThePeerDevice) {
    auto b = selected();
    // With nothing announced the decline does nothing, and the phase stays idle.
    b->reject_incoming_call();  // nothing announced
    EXPECT_EQ(b->getCall_phase(), u"idle");

    const std::int64_t now = clock.now.load();
    const auto offer = offer_at(now, now + 60000);
    receive_in_chat("call_offer", offer_json(offer), uid(55));
    backend::reload_models(*b);
    ASSERT_TRUE(b->getIncoming_call());
    // A marker: declining changes the phase, the detail and the status but must leave the state's
    // text alone.
    b->setCall_state("прежний");
    // Dismissing clears the feedback of a finished call; a ringing invitation has to survive it.
    b->dismiss_call_feedback();
    EXPECT_EQ(b->getCall_phase(), u"incoming") << "an invitation is shown";
    b->reject_incoming_call();
    EXPECT_FALSE(b->getIncoming_call());
    EXPECT_FALSE(b->state().call.incoming_call_index);
    EXPECT_EQ(b->getCall_phase(), u"declined");
    EXPECT_EQ(b->getCall_detail(), u"Вы отклонили входящий звонок");
    EXPECT_EQ(b->getStatus(), u"Звонок отклонён");
    EXPECT_EQ(b->getCall_state(), u"прежний");
    EXPECT_FALSE(b->getCall_active());
    // The decline is shown at once and sent by a worker, so only the delivery has to be waited
    // for.
    ASSERT_TRUE(process_events_until([&] { return fake.sent().size() == 1; }));
    EXPECT_EQ(fake.sent()[0].kind, "call_reject");
    // The invitation came from uid(55), but the decline goes to the conversation's peer. An answer
    // goes to the sender instead, as AnswerSendsTheAnswerThenRunsTheSession shows.
    EXPECT_EQ(fake.sent()[0].peer, kPeer) << "sent to the conversation's peer device";
    EXPECT_EQ(records::parse<records::CallControlContent>(fake.sent()[0].content).value().action,
              records::CallControlAction::reject);
    EXPECT_TRUE(fake.started().empty());
}

// The phase and the detail follow from the error: one about the call key is a privacy error. An
// exception ends the call as a network error, with a fixed text in place of its own "boom".
TEST_F(CallOps, SessionFailuresAreClassified) {
    {
        fake.session_error = "decode call Key";
        auto b = selected();
        b->toggle_call();
        ASSERT_TRUE(ended(*b));
        EXPECT_EQ(b->getCall_phase(), u"privacy_error");
        EXPECT_EQ(b->getCall_detail(), u"Не удалось подтвердить защищённый ключ звонка.");
        EXPECT_EQ(b->getStatus(), u"Ошибка звонка: decode call Key");
        EXPECT_EQ(reported, (std::vector<std::pair<QString, bool>>{{"Ошибка звонка: decode call Key", true}}));
    }
    {
        fake.session_error.clear();
        fake.throw_in_session = true;
        // A new backend for the second failure. The fixture's `reported` still holds the first
        // one's entry, so it is not compared here.
        auto b = selected();
        b->toggle_call();
        ASSERT_TRUE(ended(*b));
        EXPECT_EQ(b->getCall_phase(), u"network_error");
        EXPECT_EQ(b->getStatus(), u"Ошибка звонка: Медиасессия аварийно остановлена");
    }
}

// The outcomes as plain functions, without a backend. The caller's depends on whether the media
// ever connected: a clean end is "ended" or "missed". The answerer's takes no such flag, and a
// clean end there is "ended".
TEST(CallOutcomes, Table) {
    using backend::CallOutcome;
    using backend::CallTaskResult;
    const CallOutcome closed{"ended", "Защищённый аудиоканал закрыт", "Звонок завершён"};
    EXPECT_EQ(backend::caller_outcome(CallTaskResult(), true), closed);
    EXPECT_EQ(backend::caller_outcome(CallTaskResult(), false),
              (CallOutcome{"missed", "Собеседник не ответил или недоступен", "Не удалось дозвониться"}));
    EXPECT_EQ(backend::answerer_outcome(CallTaskResult()), closed);
    // An error decides the outcome by itself: even a caller whose call had connected gets the same
    // phase, detail and status as the answerer.
    const CallTaskResult token = tl::unexpected(std::string("access token cannot be empty"));
    for (const auto& outcome : {backend::caller_outcome(token, true), backend::answerer_outcome(token)})
        EXPECT_EQ(outcome, (CallOutcome{"privacy_error", "Нет доступа к микрофону. Проверьте разрешения приватности.",
                                        "Ошибка звонка: access token cannot be empty"}));
}

}  // namespace
