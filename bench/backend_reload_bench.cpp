// The GUI-thread part of a model reload with 200 conversations and a 10,000-message window,
// printed against the raw store reads it is built on and against a 16 ms frame.
#include <benchmark/benchmark.h>

#include "backend_store.hpp"
#include "bench_support.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <quoralin/platform/credential_store.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/conversations.hpp>
#include <quoralin/store/ingest.hpp>
#include <quoralin/store/messages.hpp>

#include "seed_uuid.hpp"

#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/model_reload.hpp"

namespace {

namespace store = quoralin::client_core::store;
namespace records = quoralin::records;
namespace backend = quoralin::backend;

// Fills a temporary store with 200 conversations, one of which holds 10,000 messages, and times
// reloading the backend's models from it. One shared fixture seeds the store, opens the large chat
// and waits for its text rendering before anything is timed. The benchmarks then reload with the
// held page kept or dropped, on an unchanged store or after one more message, and also time the
// bare store reads. Received messages stay in the store, so benchmarks that run later see a
// slightly longer chat. FrameReporter prints the comparisons at the end.
constexpr int kConversations = 200;
constexpr std::size_t kMessages = 10000;

store::Uuid uid(int n) { return quoralin::bench::seed_uuid(n); }

store::Bytes bytes(const std::string& s) { return store::Bytes(s.begin(), s.end()); }

const store::Uuid kMe = uid(1);
const store::Uuid kPeer = uid(2);
// The same id the seeding loop gives conversation 0, so the large chat is one of the 200 and not
// an extra one.
const store::Uuid kBig = uid(1000);

// Members are destroyed in reverse order: the backend before the store, and both before the folder
// they live in.
struct Fixture {
    QTemporaryDir dir;
    std::optional<store::ClientStore> db;
    std::unique_ptr<ChatBackend> backend;

    Fixture() {
        db.emplace(quoralin::bench::open_backend_store(dir));
        quoralin::bench::must(store::save_local_account(*db, {uid(500), kMe, "Анна"}), "save the account");
        // Uses ids 1000 to 1199, well below the message ids, which start at 100000. Creation times
        // are 1 ms apart, so no two are equal.
        for (int i = 0; i < kConversations; ++i) {
            store::Conversation c{uid(1000 + i), store::ConversationKind::direct, {kMe, kPeer},
                                  records::UtcDateTime::from_unix_ms(1700000000000 + i)};
            quoralin::bench::must(store::save_conversation(*db, c, "Чат " + std::to_string(i), kPeer),
                                  "save a conversation");
        }
        std::vector<store::CachedEvent> events;
        std::vector<store::DecryptedMessage> plain;
        for (std::size_t i = 0; i < kMessages; ++i) {
            const store::Uuid id = uid(100000 + static_cast<int>(i));
            // Sequences start at 1 and senders alternate: i = 0 is sequence 1 from the peer, i =
            // 9999 is sequence 10000 from the own account.
            events.push_back({i + 1, kBig, i % 2 ? kMe : kPeer, id, "message.olm.v1", bytes("cipher"),
                              records::UtcDateTime::from_unix_ms(1700000000000 + static_cast<std::int64_t>(i) * 1000)});
            // The bold marks give the text rendering something to convert in each row.
            plain.push_back({id, "text", bytes("Сообщение номер " + std::to_string(i) + " с **разметкой**")});
        }
        // A failure in either batch stops here instead of leaving a smaller store to be timed.
        quoralin::bench::must(store::apply_sync_batch(*db, events, "cursor"), "store the events");
        quoralin::bench::must(store::save_decryption_batch(*db, plain, store::SnapshotExpectation::none(),
                                                           bytes("snapshot")),
                              "store the plaintexts");

        // Opened after the seeding, so its first reload already finds the full chat.
        backend = std::make_unique<ChatBackend>(quoralin::bench::backend_services(dir));
        auto& state = backend->state_mut();
        state.conversations.selected_conversation = kBig;
        // Set before the first reload so that the window takes in all 10,000 messages.
        state.timeline.message_limit = kMessages;
        backend::reload_models(*backend);
        // The pre-render result replaces the cache; later reloads keep it and start no thread.
        QDeadlineTimer deadline(120000);
        // Events have to be processed here for the rendering to reach the cache, as no Qt event
        // loop is running. Running out of the two minutes is not reported at this point;
        // BM_ReloadModels checks the cache size.
        while (backend->state().timeline.markdown_cache.size() < kMessages && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
    }
};

// Built on first use, after main has created the Qt application, and then shared, so changes made
// by one benchmark are seen by the next.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Nothing in the store changes between iterations, so this is the cost of a reload that finds no
// news.
void BM_ReloadModels(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        backend::reload_models(*f.backend);
        benchmark::DoNotOptimize(f.backend->state().timeline.messages.data());
    }
    const auto& s = f.backend->state();
    // Checked after the timed loop. A short list or an unfinished rendering would make the reload
    // look cheaper than it is.
    if (s.timeline.messages.size() != kMessages || s.conversations.rows.size() != kConversations || s.timeline.markdown_cache.size() != kMessages)
        state.SkipWithError("reload did not load the whole window with its rendering");
}
BENCHMARK(BM_ReloadModels)->Unit(benchmark::kMillisecond);

// As every reload read before it kept what it had read: the whole page each time.
void BM_ReloadModelsWholeRead(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Dropped in each iteration, since one reload without it is enough to have a page held
        // again. The drop itself is inside the timed part here.
        f.backend->state_mut().timeline.held_page.reset();
        backend::reload_models(*f.backend);
        benchmark::DoNotOptimize(f.backend->state().timeline.messages.data());
    }
    if (f.backend->state().timeline.messages.size() != kMessages) state.SkipWithError("reload lost rows");
}
BENCHMARK(BM_ReloadModelsWholeRead)->Unit(benchmark::kMillisecond);

// The reload a received message causes: one more event and its plaintext in the open chat, so
// the window of 10,000 rows moves by one.
std::size_t g_received = 0;

// Stores one more message from the peer, event first and plaintext second, as the seeding does.
void receive_one(Fixture& f) {
    // The counter is global because the library may call a benchmark several times while it
    // settles the iteration count, and two benchmarks receive messages. The first one gets i =
    // 10000, so sequence 10001 and id 110000, right after the seeded ones, and no id is used
    // twice.
    const std::size_t i = kMessages + g_received++;
    const store::Uuid id = uid(100000 + static_cast<int>(i));
    const std::vector<store::CachedEvent> events{
        {i + 1, kBig, kPeer, id, "message.olm.v1", bytes("cipher"),
         records::UtcDateTime::from_unix_ms(1700000000000 + static_cast<std::int64_t>(i) * 1000)}};
    const std::vector<store::DecryptedMessage> plain{{id, "text", bytes("Новое сообщение " + std::to_string(i))}};
    quoralin::bench::must(store::apply_sync_batch(*f.db, events, "cursor"), "store the event");
    // Read again for every message: the save below states which snapshot it expects to replace,
    // and the previous save has written a new one. The seeding could expect none because nothing
    // was stored yet.
    auto snapshot = store::load_crypto_snapshot(*f.db);
    quoralin::bench::must(snapshot, "load the snapshot");
    quoralin::bench::must(store::save_decryption_batch(*f.db, plain, store::SnapshotExpectation::from_loaded(*snapshot),
                                                       bytes("snapshot")),
                          "store the plaintext");
    // The rendering of the new row lands as in the window, between reloads.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void reload_after_receiving(benchmark::State& state, bool whole) {
    auto& f = fixture();
    for (auto _ : state) {
        // Storing the message and dropping the held page happen with the clock stopped, so both
        // variants time only the reload.
        state.PauseTiming();
        receive_one(f);
        if (whole) f.backend->state_mut().timeline.held_page.reset();
        state.ResumeTiming();
        backend::reload_models(*f.backend);
        benchmark::DoNotOptimize(f.backend->state().timeline.messages.data());
    }
    const auto& rows = f.backend->state().timeline.messages;
    // The window keeps its size while the chat grows, so the oldest row falls out. After three
    // received messages the last row must have id 100000 + 10000 + 3 - 1 = 110002.
    if (rows.size() != kMessages || rows.back().client_event_id != uid(100000 + static_cast<int>(kMessages + g_received - 1)))
        state.SkipWithError("reload did not show the new message last");
}

void BM_ReloadAfterReceivingWholeRead(benchmark::State& state) { reload_after_receiving(state, true); }
BENCHMARK(BM_ReloadAfterReceivingWholeRead)->Unit(benchmark::kMillisecond);

void BM_ReloadAfterReceiving(benchmark::State& state) { reload_after_receiving(state, false); }
BENCHMARK(BM_ReloadAfterReceiving)->Unit(benchmark::kMillisecond);

// The store reads a reload is made of: the conversation list and the message page.
void BM_RawStoreReads(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Goes straight to the store with the same page limit as the backend's window, so the
        // difference from a reload is the work done on top of reading.
        auto list = store::list_conversation_summaries(*f.db, store::kMaxListedConversations);
        auto page = store::load_message_page(*f.db, kBig, kMe, kMessages);
        // A page shorter than the window would make the baseline too cheap, so it counts as a
        // failure.
        if (!list || !page || page->size() != kMessages) state.SkipWithError("store read failed");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_RawStoreReads)->Unit(benchmark::kMillisecond);

// The two smaller reads a reload adds: the full count for paging and the peer device.
void BM_CountAndPeer(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Counts the whole chat, which exceeds the 10,000 rows of the window once messages have
        // been received.
        auto count = store::conversation_message_count(*f.db, kBig);
        auto peer = store::conversation_peer_device(*f.db, kBig);
        if (!count || !peer) state.SkipWithError("store read failed");
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_CountAndPeer)->Unit(benchmark::kMillisecond);

class FrameReporter : public benchmark::ConsoleReporter {
public:
    // Prints the usual table and keeps the runs for the comparison lines.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        times_.add(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        constexpr double kFrameMs = 16.0;
        const double reload = times_.at("BM_ReloadModels"), raw = times_.at("BM_RawStoreReads");
        // Without both the reload and the raw reads the whole summary is left out, including the
        // lines for received messages.
        if (reload > 0 && raw > 0) {
            std::printf("\nreload_models %8.3f ms, raw store reads %8.3f ms, ratio %.2f\n", reload, raw, reload / raw);
            std::printf("reload_models %8.3f ms of a %.0f ms frame (%.0f%%)\n", reload, kFrameMs, 100.0 * reload / kFrameMs);
            std::printf("of which count and peer reads %8.3f ms\n", times_.at("BM_CountAndPeer"));
            const double whole = times_.at("BM_ReloadModelsWholeRead");
            // The factor is the new time over the whole read, so below 1 is a gain: 10 ms against
            // 40 ms prints 0.25x. A missing whole read prints 0.00x instead of dividing by zero.
            std::printf("unchanged store: whole read %8.3f ms, reading what changed %8.3f ms (%.2fx)\n", whole, reload,
                        whole > 0 ? reload / whole : 0.0);
            const double before = times_.at("BM_ReloadAfterReceivingWholeRead"), after = times_.at("BM_ReloadAfterReceiving");
            std::printf("after a received message: whole read %8.3f ms, reading what changed %8.3f ms (%.2fx, %.0f%% of a frame)\n",
                        before, after, before > 0 ? after / before : 0.0, 100.0 * after / kFrameMs);
        }
    }

private:
    quoralin::bench::StandingTimes times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Static because Qt refers to these for the application's lifetime; the real arguments go to
    // the benchmark library.
    static int qt_argc = 1;
    static char name[] = "backend_reload_bench";
    static char* qt_argv[] = {name, nullptr};
    QCoreApplication app(qt_argc, qt_argv);
    benchmark::Initialize(&argc, argv);
    FrameReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
