// Activation refusals, the server check's failure text, and the sync-control state: when a sync
// thread starts, what each of the loop's reports does, and when a new one may start.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/sync_control.hpp"
#include "operation_fixture.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;

// Counts loop runs of the backends given its runner; each run waits until the test lets it end.
class ScriptedLoop {
public:
    // The returned function holds a pointer to this object, so a ScriptedLoop must outlive the
    // threads that run it. The tests declare it before the store and the backend, which makes it
    // the last of them to be destroyed.
    backend::SyncLoopRunner runner() {
        return [this](backend::SyncJob& job) {
            std::unique_lock lock(m_);
            ++started_;
            // The token is stored under the same lock as the count, so a test that has seen
            // started() reach 2 can rely on both tokens being in the list.
            tokens_.push_back(job.access_token);
            // released_ works as a stock of permits: each run takes one to end. A release made
            // before a run begins is kept, and that run then ends without waiting.
            cv_.wait(lock, [&] { return released_ > 0; });
            --released_;
            ++finished_;
            // Runs and the destructor wait on the same condition variable, so all of them are
            // woken and each checks its own condition.
            cv_.notify_all();
        };
    }
    // Hands out more permits than the tests start runs, then waits until the runs that began have
    // ended. Without the wait a thread could still use the mutex after it is gone. With no runs at
    // all, 0 equals 0 and it returns at once.
    ~ScriptedLoop() {
        release(100);
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return finished_ == started_; });
    }
    void release(int n = 1) {
        std::lock_guard lock(m_);
        released_ += n;
        cv_.notify_all();
    }
    int started() {
        std::lock_guard lock(m_);
        return started_;
    }
    std::vector<std::string> tokens() {
        std::lock_guard lock(m_);
        return tokens_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int started_ = 0;
    int released_ = 0;
    int finished_ = 0;
    std::vector<std::string> tokens_;
};

// Blank input counts as empty: spaces in the invitation, or a space and a tab in the name, are
// refused with the same text and without going busy.
TEST(Activation, RefusesEmptyInputAndASecondCallWhileBusy) {
    SeededStore s;
    auto b = s.make_backend();
    b->activate("   ", "Анна");
    EXPECT_EQ(b->getStatus(), u"Введите приглашение и имя");
    EXPECT_FALSE(b->getBusy());
    b->activate("invite", " \t");
    EXPECT_EQ(b->getStatus(), u"Введите приглашение и имя");

    b->setBusy(true);
    // The marker status shows that a call made while busy returns before it touches anything; a
    // second attempt that began would replace it.
    b->setStatus("x");
    b->activate("invite", "Анна");
    EXPECT_EQ(b->getStatus(), u"x");
}

TEST(Activation, ANetworkFailureComesBackAsItsTextAndClearsBusy) {
    SeededStore s;
    // The target is a loopback port on which no server is expected, so the connection fails
    // without leaving the machine.
    s.services.service_target = quoralin::client_core::ServiceTarget{"https://127.0.0.1:1", {}};
    auto b = s.make_backend();
    b->activate(" invite ", "Анна");
    // Busy and the progress text are set before activate() returns, while the outcome arrives
    // later through the event loop. That is why the next step has to process events instead of
    // just reading the status.
    EXPECT_TRUE(b->getBusy());
    EXPECT_EQ(b->getStatus(), u"Активируем устройство…");
    ASSERT_TRUE(process_events_until([&] { return !b->getBusy(); }));
    EXPECT_EQ(b->getStatus(), u"Нет соединения с сервером");
    EXPECT_FALSE(b->getActivated());
    // The user reads the code's text; the log keeps what the connection answered.
    const auto log = s.app_log();
    const auto line = log.find("activation failed: no_connection: ");
    ASSERT_NE(line, std::string::npos) << log;
    // Checks that the connection's own answer follows the prefix, which is 34 characters long. For
    // a line starting at 0, a newline at 34 would mean an empty answer and fail; one at 35 or
    // later passes.
    EXPECT_GT(log.find('\n', line), line + std::string_view("activation failed: no_connection: ").size()) << log;

    // Online is set first so that the false seen at the end must come from the failed check and
    // not from the initial state.
    b->setOnline(true);
    b->check_server();
    ASSERT_TRUE(process_events_until([&] { return b->getStatus() == u"Сервер недоступен"; }));
    EXPECT_FALSE(b->getOnline());
}

// Takes away one requirement at a time: first the session, then the E2EE key, then a usable device
// id. The one loop serves both blocks, so its count at the end covers all the refused starts.
TEST(SyncControl, StartNeedsTokenStoreKeyAndDevice) {
    ScriptedLoop loop;
    {
        SeededStore s;
        s.services.sync_runner = loop.runner();
        s.add_account();
        auto b = s.make_backend();
        b->start_sync();
        EXPECT_EQ(b->getStatus(), u"Проверяем сервер…");
        EXPECT_FALSE(b->state().sync.sync_running);
    }
    {
        SignedIn s;
        s.services.sync_runner = loop.runner();
        auto b = s.make_backend();
        b->state_mut().session.e2ee_key.reset();
        // Two rounds show that a refusal is reported anew on each call; the status is overwritten
        // in between, so the second text cannot be left over from the first.
        for (int i = 0; i < 2; ++i) {
            b->setStatus("x");
            b->start_sync();
            EXPECT_EQ(b->getStatus(), u"Хранилище E2EE недоступно");
        }
        // With a key in place again the start gets past that check and meets the device id, whose
        // text is not a UUID.
        b->state_mut().session.e2ee_key.emplace();
        b->setDevice_id("device");
        b->start_sync();
        EXPECT_FALSE(b->state().sync.sync_running);
    }
    EXPECT_EQ(loop.started(), 0);
}

// The second start_sync() comes while the first is still marked as running and must not add a
// thread. A new start is accepted after the loop has returned and its end has been handled.
TEST(SyncControl, OneThreadAtATimeAndANewOneOnceTheLoopEnds) {
    ScriptedLoop loop;
    SignedIn s;
    s.services.sync_runner = loop.runner();
    auto b = s.make_backend();
    b->start_sync();
    b->start_sync();
    ASSERT_TRUE(process_events_until([&] { return loop.started() == 1; }));
    EXPECT_TRUE(b->state().sync.sync_running);

    // Trust set-up failed: the loop ends, and a later start may try again.
    backend::apply_device_trust_unavailable(*b);
    EXPECT_EQ(b->getDevice_trust_state(), u"unavailable");
    // The trust report alone does not clear the mark, because the runner is still held. It falls
    // after release() lets the runner return and the report of that end has been processed.
    EXPECT_TRUE(b->state().sync.sync_running);
    loop.release();
    ASSERT_TRUE(process_events_until([&] { return !b->state().sync.sync_running; }));
    b->start_sync();
    ASSERT_TRUE(process_events_until([&] { return loop.started() == 2; }));
}

// A devices refresh whose runtime never starts counts as offline; the runtime's text is no
// trust state.
TEST(DeviceRefresh, ARuntimeThatNeverStartsIsOffline) {
    // Replaces the factory of the worker runtime with one that returns an error, so the refresh
    // fails before it could reach a server. The state must end as the plain word offline, not as
    // the error's text.
    SignedIn s;
    s.services.worker_runtime = [] {
        return quoralin::Result<std::unique_ptr<backend::WorkerRuntime>, std::string>(
            tl::unexpect, std::string(backend::kRuntimeFailureText));
    };
    auto b = s.make_backend();
    b->refresh_account_devices();
    ASSERT_TRUE(process_events_until([&] { return b->getDevice_trust_state() != u"loading"; }));
    EXPECT_EQ(b->getDevice_trust_state(), u"offline");
}

// A run number tells the threads apart: an end report clears sync_running if it carries the
// current number and is ignored if it carries an older one. Otherwise the late end of the first
// thread would mark the second as stopped, and a third could be started beside it.
TEST(SyncControl, ARestartKeepsTheNewThreadsMarkWhenTheOldOneEnds) {
    ScriptedLoop loop;
    SignedIn s;
    s.services.sync_runner = loop.runner();
    auto b = s.make_backend();
    b->start_sync();
    ASSERT_TRUE(process_events_until([&] { return loop.started() == 1; }));
    const QString before = b->getStatus();
    // The restart does not wait for the old loop. No permit has been released here, so both runs
    // are still held when the count reaches 2.
    backend::restart_sync_with_token(*b, "access-2");
    EXPECT_EQ(b->getStatus(), before);
    EXPECT_EQ(b->state().session.access_token, std::optional<QString>("access-2"));
    ASSERT_TRUE(process_events_until([&] { return loop.started() == 2; }));
    // The first thread's end arrives after the restart: the second one's mark stays.
    const std::uint64_t second = b->state().sync.sync_run;
    // The end reports are made by hand, as neither run has returned. If the second run is number
    // 2, this one reports the end of run 1.
    backend::apply_sync_ended(*b, second - 1);
    EXPECT_TRUE(b->state().sync.sync_running);
    backend::apply_sync_ended(*b, second);
    EXPECT_FALSE(b->state().sync.sync_running);
    EXPECT_EQ(loop.tokens(), (std::vector<std::string>{"access-1", "access-2"}));
}

// The reports are applied in one sequence on the same backend, so each check also shows what the
// previous report left behind. Moving a step changes what the later ones prove.
TEST(SyncControl, ReportsSetTheirProperties) {
    SignedIn s;
    auto b = s.make_backend();
    // The mark is set by hand and no thread runs, which lets the test see which reports clear it.
    b->state_mut().sync.sync_running = true;
    backend::apply_e2ee_ready(*b);
    EXPECT_TRUE(b->getE2ee_ready());
    EXPECT_EQ(b->getStatus(), u"E2EE активировано");
    backend::apply_sync_progress(*b, "E2EE-синхронизация активна", true);
    EXPECT_TRUE(b->getOnline());
    EXPECT_EQ(b->getStatus(), u"E2EE-синхронизация активна");
    EXPECT_EQ(b->getConversation_count(), 1);
    backend::apply_e2ee_init_failed(*b);
    EXPECT_FALSE(b->getE2ee_ready());
    EXPECT_EQ(b->getStatus(), u"Не удалось инициализировать E2EE");
    backend::apply_device_trust_unavailable(*b);
    EXPECT_FALSE(b->getOnline());
    // The trust report takes the backend offline but leaves the earlier failure text standing and
    // the sync marked as running; the stop report further down clears that mark and sets its own
    // text.
    EXPECT_EQ(b->getStatus(), u"Не удалось инициализировать E2EE");
    EXPECT_TRUE(b->state().sync.sync_running);
    b->setOnline(true);
    backend::apply_sync_stopped(*b, "Session expired and cannot be refreshed");
    EXPECT_FALSE(b->getOnline());
    EXPECT_FALSE(b->state().sync.sync_running);
    EXPECT_EQ(b->getStatus(), u"Session expired and cannot be refreshed");
}

// A refused session is reported once, however many passes meet it; a pass that reaches the
// server again takes the mark off, so queued sends no longer show the reason.
TEST(SyncControl, ARevokedSessionIsToldOnce) {
    SignedIn s;
    auto b = s.make_backend();
    QSignalSpy reports(b.get(), &ChatBackend::outcomeReported);
    b->setOnline(true);
    // Two passes in a row meet the refusal, each sending its progress text and then the
    // revocation. The signal must still be counted once.
    backend::apply_sync_progress(*b, "Сессия отозвана", false);
    backend::apply_session_revoked(*b);
    backend::apply_sync_progress(*b, "Сессия отозвана", false);
    backend::apply_session_revoked(*b);
    ASSERT_EQ(reports.count(), 1);
    EXPECT_EQ(reports.at(0).at(0).toString(), u"Сессия отозвана");
    EXPECT_TRUE(reports.at(0).at(1).toBool());
    EXPECT_TRUE(b->getSession_revoked());
    EXPECT_FALSE(b->getOnline());
    EXPECT_EQ(b->getStatus(), u"Сессия отозвана");
    // Progress with online set to true is what clears the mark. The earlier progress reports
    // passed false and so left it alone.
    backend::apply_sync_progress(*b, "E2EE-синхронизация активна", true);
    EXPECT_FALSE(b->getSession_revoked());
}

}  // namespace
