// What the GUI thread spends on the attachment accessors of 50 media rows on screen: sent rows
// with their thumbnails, queued rows whose preview body carries one, and queued rows whose
// preview is made from the staged file. Printed against 50 text rows and a 16 ms frame.
#include <benchmark/benchmark.h>

#include "backend_store.hpp"
#include "bench_support.hpp"

#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <quoralin/platform/credential_store.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/conversations.hpp>
#include <quoralin/store/ingest.hpp>
#include <quoralin/store/queues.hpp>

#include "seed_uuid.hpp"

#include "quoralin/backend/attachment_thumbnail.hpp"
#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/model_reload.hpp"

namespace {

namespace store = quoralin::client_core::store;
namespace records = quoralin::records;
namespace backend = quoralin::backend;

// Seeds one temporary store with four chats of 50 rows each, then times a full pass over the rows
// of one chat at a time through the backend's accessors. The fixture is built on first use and
// shared by the benchmarks, and each of them first calls show() to make its chat the open one.
// media_rows is the common body of the media benchmarks; its Pass decides how much remembered work
// is thrown away, off the clock, before a pass. FrameReporter gathers the times as they come in
// and sets them against the text rows at the end.
constexpr int kRows = 50;
constexpr double kFrameMs = 16.0;

store::Uuid uid(int n) { return quoralin::bench::seed_uuid(n); }
store::Bytes bytes(const std::string& s) { return store::Bytes(s.begin(), s.end()); }

// Ids come from separate number ranges: people and chats stay below 10000, and each kind of row
// starts at its own multiple of 10000. With 50 rows per kind the ranges cannot meet.
const store::Uuid kMe = uid(1);
const store::Uuid kPeer = uid(2);
const store::Uuid kText = uid(1000), kSent = uid(1001), kQueued = uid(1002), kQueuedBare = uid(1003);

// A photo-like picture: gradients and edges, so its preview has a photo's size.
QImage photo(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, w, h);
    gradient.setColorAt(0, QColor(30, 90, 160));
    gradient.setColorAt(1, QColor(230, 190, 60));
    painter.fillRect(image.rect(), gradient);
    // The pen grows with the picture: at 4000 pixels wide it is 4000 / 300 + 1 = 14 pixels.
    painter.setPen(QPen(Qt::white, w / 300 + 1));
    // Ten columns by six rows of ellipses. For i = 37 in a 4000 x 3000 picture the column is 7 and
    // the row 3, so the centre is (2800, 1500), with both radii 333.
    for (int i = 0; i < 60; ++i) painter.drawEllipse(QPoint(w * (i % 10) / 10, h * (i / 10) / 6), w / 12, h / 9);
    return image;
}

// The member order matters: members are destroyed in reverse, so the backend goes first, then the
// store, and the folder holding their files last.
struct Fixture {
    QTemporaryDir dir;
    std::optional<store::ClientStore> db;
    std::unique_ptr<ChatBackend> backend;
    std::size_t thumbnail_bytes = 0;

    Fixture() {
        db.emplace(quoralin::bench::open_backend_store(dir));
        (void)store::save_local_account(*db, {uid(500), kMe, "Анна"});
        for (const auto& id : {kText, kSent, kQueued, kQueuedBare}) {
            store::Conversation c{id, store::ConversationKind::direct, {kMe, kPeer},
                                  records::UtcDateTime::from_unix_ms(1700000000000)};
            (void)store::save_conversation(*db, c, "Чат", kPeer);
        }
        // A phone photo, staged for every queued row.
        const std::string staged = dir.path().toStdString() + "/Quoralin/photo.file";
        // All queued rows point at this one file, so its size sets the cost of making a preview
        // from scratch.
        QImageWriter(QString::fromStdString(staged), "jpeg").write(photo(4000, 3000));
        const auto preview = backend::make_attachment_thumbnail(staged, "image/jpeg");
        // Both the sent rows and the queued rows with a preview embed this result, so there is
        // nothing to measure without it.
        if (!preview) std::abort();
        thumbnail_bytes = preview->data.size();

        std::vector<store::CachedEvent> events;
        std::vector<store::DecryptedMessage> plain;
        std::uint64_t sequence = 0;
        // Adds an event and its plaintext under the same id, which ties the two batches together.
        // The sequence runs on across both chats: the first text row gets 1 and the first sent row
        // 2, one second later.
        const auto add = [&](const store::Uuid& chat, const store::Uuid& id, const char* kind, const std::string& body) {
            events.push_back({++sequence, chat, kPeer, id, "message.olm.v1", bytes("cipher"),
                              records::UtcDateTime::from_unix_ms(1700000000000 + std::int64_t(sequence) * 1000)});
            plain.push_back({id, kind, bytes(body)});
        };
        for (int i = 0; i < kRows; ++i) {
            add(kText, uid(10000 + i), "text", "Сообщение номер " + std::to_string(i) + " без вложения");
            // client_event_id and conversation_id repeat the id and chat given to add() below, so
            // the record agrees with the event that carries it. The preview is the same for all
            // rows; only ids and file names differ.
            nlohmann::ordered_json record = {
                {"version", 1}, {"blob_id", uid(30000 + i).to_string()}, {"conversation_id", kSent.to_string()},
                {"client_event_id", uid(20000 + i).to_string()}, {"file_name", "IMG_" + std::to_string(i) + ".jpg"},
                {"mime", "image/jpeg"}, {"plaintext_size", 2400000}, {"ciphertext_size", 2400040},
                {"ciphertext_sha256", std::string(64, 'a')}, {"key", std::string(43, 'k')}, {"nonce", std::string(32, 'n')},
                {"thumbnail", {{"mime", preview->mime}, {"data", preview->data}}}};
            add(kSent, uid(20000 + i), "attachment", record.dump());
        }
        (void)store::apply_sync_batch(*db, events, "cursor");
        (void)store::save_decryption_batch(*db, plain, store::SnapshotExpectation::none(), bytes("snapshot"));
        for (int i = 0; i < kRows; ++i) {
            // Each i queues two uploads of the same staged file, one for each queued chat.
            for (const bool with_preview : {true, false}) {
                // Without a preview both thumbnail fields are present but null, which leaves the
                // staged file as the only source of a picture.
                nlohmann::json body = {{"file_name", "IMG.jpg"}, {"mime", "image/jpeg"}, {"size", 2400000},
                                       {"thumbnail_data", with_preview ? nlohmann::json(preview->data) : nlohmann::json()},
                                       {"thumbnail_mime", with_preview ? nlohmann::json(preview->mime) : nlohmann::json()}};
                // The two uploads of one i need different ids: i = 7 gives 40007 with a preview
                // and 50007 without.
                const auto id = uid((with_preview ? 40000 : 50000) + i);
                (void)store::enqueue_pending_upload(*db, id, with_preview ? kQueued : kQueuedBare, "attachment", staged,
                                                    "IMG.jpg", "image/jpeg", std::nullopt, bytes(body.dump()), 1700000000000 + i);
            }
        }
        // Created after the seeding, so the backend opens on a store that already holds every row.
        backend = std::make_unique<ChatBackend>(quoralin::bench::backend_services(dir));
    }

    // Selecting a chat only records its id; the reload is what fills the timeline the accessors
    // read by index.
    void show(const store::Uuid& chat) {
        backend->state_mut().conversations.selected_conversation = chat;
        backend::reload_models(*backend);
        // The benchmarks index rows 0 to 49, so the count has to be exact. This also catches
        // seeding that did not store its rows, since those results are dropped.
        if (backend->state().timeline.messages.size() != std::size_t(kRows)) std::abort();
    }
};

// Built on the first call, which has to come after main has created the Qt application. Later
// calls return the same object, so the costly seeding happens once.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// What the delegate of a text row asks for.
void BM_TextRows(benchmark::State& state) {
    auto& f = fixture();
    // Outside the timed loop, so the reload is not part of the result.
    f.show(kText);
    ChatBackend& b = *f.backend;
    for (auto _ : state) {
        // One iteration covers all 50 rows, so the reported time is for a whole screen and can be
        // compared with a frame directly.
        for (int i = 0; i < kRows; ++i) {
            benchmark::DoNotOptimize(b.message_at(i));
            benchmark::DoNotOptimize(b.message_time(i));
            benchmark::DoNotOptimize(b.message_day_label(i));
            benchmark::DoNotOptimize(b.message_is_attachment(i));
            benchmark::DoNotOptimize(b.message_is_own(i));
        }
    }
}
BENCHMARK(BM_TextRows)->Unit(benchmark::kMillisecond);

// How the rows come to be asked: again within one list revision, for the first time after a
// reload (each row's body is checked once), or never seen before.
enum class Pass { again, after_reload, first };

// What a media row adds: kind, thumbnail, name, size and ratio.
void media_rows(benchmark::State& state, const store::Uuid& chat, Pass pass = Pass::again) {
    auto& f = fixture();
    f.show(chat);
    ChatBackend& b = *f.backend;
    for (auto _ : state) {
        // Pass::again skips this block and asks the same loaded rows over and over, so whatever
        // the first pass left remembered is reused.
        if (pass != Pass::again) {
            state.PauseTiming();
            // Only Pass::first empties the memo. After a plain reload it is kept, which is what
            // separates the two cases.
            if (pass == Pass::first) b.state().media.attachment_memo.clear();
            backend::reload_models(b);
            state.ResumeTiming();
        }
        for (int i = 0; i < kRows; ++i) {
            benchmark::DoNotOptimize(b.message_attachment_media_kind(i));
            // A row with no picture would be answered too quickly and flatter the time, so the run
            // is marked as failed instead.
            if (b.message_attachment_thumbnail_data_url(i).isEmpty()) state.SkipWithError("row without a preview");
            benchmark::DoNotOptimize(b.message_attachment_name(i));
            benchmark::DoNotOptimize(b.message_attachment_size(i));
            benchmark::DoNotOptimize(b.message_attachment_ratio(i));
        }
    }
}
// These thin wrappers give each combination of chat and pass a name of its own; FrameReporter
// looks the times up by those names, so a renamed function must be renamed there too.
void BM_SentMediaRows(benchmark::State& state) { media_rows(state, kSent); }
void BM_SentMediaRowsAfterReload(benchmark::State& state) { media_rows(state, kSent, Pass::after_reload); }
void BM_SentMediaRowsFirstShown(benchmark::State& state) { media_rows(state, kSent, Pass::first); }
void BM_QueuedRowsWithPreview(benchmark::State& state) { media_rows(state, kQueued); }
void BM_QueuedRowsWithPreviewFirstShown(benchmark::State& state) { media_rows(state, kQueued, Pass::first); }
void BM_QueuedRowsFromStagedFile(benchmark::State& state) { media_rows(state, kQueuedBare); }
void BM_QueuedRowsFromStagedFileAfterReload(benchmark::State& state) { media_rows(state, kQueuedBare, Pass::after_reload); }
// The rows' shared 12-megapixel photo decoded: one pass is long, so few of them.
void BM_QueuedRowsFromStagedFileFirstShown(benchmark::State& state) { media_rows(state, kQueuedBare, Pass::first); }
BENCHMARK(BM_SentMediaRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SentMediaRowsAfterReload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SentMediaRowsFirstShown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedRowsWithPreview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedRowsWithPreviewFirstShown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedRowsFromStagedFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedRowsFromStagedFileAfterReload)->Unit(benchmark::kMillisecond);
// Fixing the count makes the library add "/iterations:1" to the benchmark's name, which is why the
// list in Finalize spells that suffix out.
BENCHMARK(BM_QueuedRowsFromStagedFileFirstShown)->Unit(benchmark::kMillisecond)->Iterations(1);

class FrameReporter : public benchmark::ConsoleReporter {
public:
    // The usual console table is still printed; the runs are also kept for the summary.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        times_.add(runs);
    }
    // The summary waits until all runs are in, because each media line is divided by the text
    // rows' time.
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double text = times_.at("BM_TextRows");
        // A filter can leave the text rows out, and then there is nothing to compare with.
        if (text <= 0) return;
        std::printf("\n%d rows on screen, previews of %zu base64 characters\n", kRows, fixture().thumbnail_bytes);
        std::printf("%-38s %9.3f ms  %6.1f%% of a %.0f ms frame\n", "text rows (baseline)", text, 100 * text / kFrameMs, kFrameMs);
        for (const char* name : {"BM_SentMediaRows", "BM_SentMediaRowsAfterReload", "BM_SentMediaRowsFirstShown",
                                 "BM_QueuedRowsWithPreview", "BM_QueuedRowsWithPreviewFirstShown",
                                 "BM_QueuedRowsFromStagedFile", "BM_QueuedRowsFromStagedFileAfterReload",
                                 "BM_QueuedRowsFromStagedFileFirstShown/iterations:1"}) {
            // Benchmarks left out by a filter get no line.
            if (!times_.has(name)) continue;
            const double t = times_.at(name);
            // name + 3 drops the "BM_" prefix. With 0.8 ms against 0.2 ms for the text rows the
            // line reads 5.0% of the frame and 4.0x.
            std::printf("%-38s %9.3f ms  %6.1f%% of the frame, %.1fx the text rows\n", name + 3, t, 100 * t / kFrameMs, t / text);
        }
    }

private:
    quoralin::bench::StandingTimes times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Qt keeps references to these, so they must outlive the application object. They are apart
    // from main's own arguments, which belong to the benchmark library.
    static int qt_argc = 1;
    static char name[] = "attachment_rows_bench";
    static char* qt_argv[] = {name, nullptr};
    QCoreApplication app(qt_argc, qt_argv);
    benchmark::Initialize(&argc, argv);
    FrameReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
