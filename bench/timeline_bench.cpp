// Timeline reconciliation at 10,000 rows: the reconciler script runs in a QML engine
// against a real ListModel. The window's own path is the last group (BM_Window*), against the
// window's own row model (TimelineRows): the backend
// over a seeded store answers what changed (message_row_changes) and the script splices it in,
// as the conversation pane does on every message revision: opening a chat, paging 50
// older rows in front of 9,950 held ones, and the oldest of 10,000 rows becoming the newest.
// The script-only cases before them feed prepared answers: the full-list reconcile (used
// where a backend gives no changes) with its rows parsed beforehand, and the windowed answers
// with their parsing inside the timing. The
// baseline is parsing the whole 10,000-row key text once. Figures are printed against the
// baseline and against a 16 ms frame.
#include <benchmark/benchmark.h>

#include "backend_store.hpp"
#include "bench_support.hpp"
#include "visual_row_model.hpp"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <qqml.h>
#include <QTemporaryDir>
#include <QThread>
#include <QVariant>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <quoralin/platform/credential_store.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/conversations.hpp>
#include <quoralin/store/ingest.hpp>

#include "seed_uuid.hpp"

#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "quoralin/backend/timeline_rows.hpp"

namespace {

constexpr int kRows = 10000;

const char* kHarness = R"(
import QtQuick
import QuoralinBench
import "file://)" QUORALIN_TIMELINE_MODEL_JS R"(" as TimelineModel

QtObject {
    property ListModel model: ListModel {}
    property var snapshot: []
    property string baseText: ""
    property string stampedText: ""
    property string pagedText: ""
    property int flip: 0
    property string openText: ""
    property string pageText: ""
    property string unpageText: ""
    property var heldRows: []
    property string movedText: ""

    // The conversation pane's update, against the real backend.
    property var backend: null
    property TimelineRows windowRows: TimelineRows {}
    property var windowSnapshot: []
    function updateFromBackend() {
        const change = JSON.parse(backend.message_row_changes(windowRows.count))
        windowSnapshot = TimelineModel.applyChange(windowRows, change, windowSnapshot)
        return windowRows.count
    }
    function windowCount() { return windowRows.count }
    // Whether the list and its snapshot hold the backend's rows.
    function windowHolds(keys) {
        const want = JSON.parse(keys)
        if (want.length !== windowRows.count || windowSnapshot.length !== want.length) return false
        for (let i = 0; i < want.length; ++i) {
            const w = want[i], r = windowRows.get(i), s = windowSnapshot[i]
            for (const have of [r, s])
                if (have.eventId !== w.eventId || have.contentStamp !== w.contentStamp)
                    return false
        }
        return true
    }

    function hex(i, salt) {
        let s = ""
        for (let k = 0; k < 8; ++k) s += ((i * 2654435761 + k * 40503 + salt) >>> 0).toString(16).padStart(8, "0")
        return s
    }
    function uuid(i) {
        const h = hex(i, 7)
        return h.slice(0, 8) + "-" + h.slice(8, 12) + "-4" + h.slice(13, 16) + "-8" + h.slice(17, 20) + "-" + h.slice(20, 32)
    }
    function rowsText(ids, stampOf) {
        return JSON.stringify(ids.map(id => ({ eventId: uuid(id), callState: "", callOwn: false, contentStamp: stampOf(id) })))
    }
    function setup(n) {
        const ids = []
        for (let i = 0; i < n; ++i) ids.push(1000 + i)
        baseText = rowsText(ids, id => hex(id, 1))
        stampedText = rowsText(ids, id => hex(id, id === 1000 + (n >> 1) ? 2 : 1))
        const older = []
        for (let i = 0; i < 50; ++i) older.push(i)
        pagedText = rowsText(older.concat(ids), id => hex(id, 1))
        // The first row moves to the end; every row keeps its stamp.
        movedText = JSON.stringify(JSON.parse(baseText).map((r, i, all) => all[(i + 1) % all.length]))
        // Windowed: a chat opens on its newest 50 rows; a page brings 50 older rows in front
        // of 10,000 held ones, whose first row's stamp changes with its new neighbour.
        const row = (id, salt) => ({ eventId: uuid(id), callState: "", callOwn: false, contentStamp: hex(id, salt) })
        openText = JSON.stringify({ at: 0, removed: 0, rows: ids.slice(n - 50).map(id => row(id, 1)) })
        heldRows = ids.map(id => row(id, 1))
        const page = older.map(id => row(id, 1)).concat([row(ids[0], 3)])
        pageText = JSON.stringify({ at: 0, removed: 1, rows: page })
        unpageText = JSON.stringify({ at: 0, removed: 51, rows: [heldRows[0]] })
    }
    function applyChange(text) { snapshot = TimelineModel.applyChange(model, JSON.parse(text), snapshot) }
    function applyText(text) { applyChange(text) }
    function openWindowed() { applyChange(openText) }
    function fillHeld() { model.clear(); model.append(heldRows); snapshot = heldRows.slice() }
    function pageWindowed() { applyChange(pageText) }
    function unpageWindowed() { applyChange(unpageText) }
    property var baseRows: []
    property var stampedRows: []
    property var pagedRows: []
    property var movedRows: []
    function parseAll() {
        baseRows = JSON.parse(baseText); stampedRows = JSON.parse(stampedText)
        pagedRows = JSON.parse(pagedText); movedRows = JSON.parse(movedText)
    }
    function apply(rows) { snapshot = TimelineModel.reconcile(model, rows, snapshot) }
    function parseOnly(text) { return JSON.parse(text).length }
    function clear() { model.clear(); snapshot = [] }
    function fill() { apply(baseRows) }
    function stampToggle() { apply(++flip % 2 ? stampedRows : baseRows) }
    function paged() { apply(pagedRows) }
    function moved() { apply(movedRows) }
    function count() { return model.count }
}
)";

std::unique_ptr<QGuiApplication> make_app() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char arg0[] = "timeline_bench";
    static char* argv[] = {arg0, nullptr};
    return std::make_unique<QGuiApplication>(argc, argv);
}

struct Harness {
    Harness() {
        QQmlComponent component(&engine);
        component.setData(kHarness, QUrl(QStringLiteral("file:///timeline-bench/harness.qml")));
        while (component.isLoading()) QCoreApplication::processEvents();
        object.reset(component.create());
        if (!object) {
            std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
            std::abort();
        }
        call("setup", kRows);
        call("parseAll");
    }
    QVariant call(const char* name, QVariant arg = {}) {
        QVariant result;
        if (arg.isValid())
            QMetaObject::invokeMethod(object.get(), name, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, arg));
        else
            QMetaObject::invokeMethod(object.get(), name, Q_RETURN_ARG(QVariant, result));
        return result;
    }
    QVariant call(const char* name, QVariant a, QVariant b) {
        QVariant result;
        QMetaObject::invokeMethod(object.get(), name, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, a), Q_ARG(QVariant, b));
        return result;
    }
    int count() { return call("count").toInt(); }

    std::unique_ptr<QGuiApplication> app = make_app();  // before the engine
    QQmlEngine engine;
    std::unique_ptr<QObject> object;
};

Harness& harness() {
    static Harness h;
    return h;
}

namespace store = quoralin::client_core::store;
namespace records = quoralin::records;
namespace backend = quoralin::backend;

store::Uuid uid(int n) { return quoralin::bench::seed_uuid(n); }
store::Bytes bytes(const std::string& s) { return store::Bytes(s.begin(), s.end()); }

// The long-used folder the window meets: 200 chats, the newest one 10,000 messages long, the
// next one 20; a backend over it, shared with the harness's script.
struct LongChat {
    static constexpr int kChats = 200;
    const store::Uuid me = uid(1), peer = uid(2), big = uid(1000), small = uid(1001);
    QTemporaryDir dir;
    std::optional<store::ClientStore> db;
    std::unique_ptr<ChatBackend> chat;

    LongChat() {
        db.emplace(quoralin::bench::open_backend_store(dir));
        quoralin::bench::must(store::save_local_account(*db, {uid(500), me, "Анна"}), "save the account");
        for (int i = 0; i < kChats; ++i) {
            store::Conversation c{uid(1000 + i), store::ConversationKind::direct, {me, peer},
                                  records::UtcDateTime::from_unix_ms(1700000000000 - i)};
            quoralin::bench::must(store::save_conversation(*db, c, "Чат " + std::to_string(i), peer), "save a chat");
        }
        std::vector<store::CachedEvent> events;
        std::vector<store::DecryptedMessage> plain;
        const auto add = [&](const store::Uuid& chat_id, int n) {
            const std::size_t at = events.size();
            const store::Uuid id = uid(100000 + static_cast<int>(at));
            events.push_back({at + 1, chat_id, n % 3 ? peer : me, id, "message.olm.v1", bytes("cipher"),
                              records::UtcDateTime::from_unix_ms(1700000000000 + static_cast<std::int64_t>(at) * 1000)});
            plain.push_back({id, "text", bytes("Сообщение " + std::to_string(n) + ": **важно** и немного текста.")});
        };
        for (int n = 0; n < 20; ++n) add(small, n);
        for (int n = 0; n < kRows; ++n) add(big, n);
        quoralin::bench::must(store::apply_sync_batch(*db, events, "cursor"), "store the events");
        quoralin::bench::must(store::save_decryption_batch(*db, plain, store::SnapshotExpectation::none(), bytes("snapshot")),
                              "store the plaintexts");
        chat = std::make_unique<ChatBackend>(quoralin::bench::backend_services(dir));
        chat->state_mut().conversations.selected_conversation = big;
        harness().object->setProperty("backend", QVariant::fromValue(static_cast<QObject*>(chat.get())));
    }
    // The backend's window on the long chat holds `rows` messages, rendered, and so does the list.
    void hold(std::size_t rows) {
        auto& state = chat->state_mut();
        state.conversations.selected_conversation = big;
        state.timeline.message_limit = rows;
        backend::reload_models(*chat);
        QDeadlineTimer deadline(120000);
        while (!deadline.hasExpired() && std::any_of(state.timeline.messages.begin(), state.timeline.messages.end(), [&](const auto& m) {
                   return !state.timeline.markdown_cache.contains(m.client_event_id);
               })) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        update();
    }
    int update() { return harness().call("updateFromBackend").toInt(); }
    int index_of(const store::Uuid& id) {
        for (int i = 0; i < chat->getConversation_count(); ++i)
            if (chat->state().conversations.rows[static_cast<std::size_t>(i)].conversation_id == id) return i;
        return -1;
    }
};

LongChat& long_chat() {
    static LongChat c;
    return c;
}

void BM_ParseRowKeys(benchmark::State& state) {
    auto& h = harness();
    const QString text = h.object->property("baseText").toString();
    for (auto _ : state) benchmark::DoNotOptimize(h.call("parseOnly", text));
}
BENCHMARK(BM_ParseRowKeys)->Unit(benchmark::kMillisecond);

void BM_Fill(benchmark::State& state) {
    auto& h = harness();
    for (auto _ : state) {
        state.PauseTiming();
        h.call("clear");
        state.ResumeTiming();
        h.call("fill");
    }
    if (h.count() != kRows) state.SkipWithError("fill is wrong");
}
BENCHMARK(BM_Fill)->Unit(benchmark::kMillisecond);

void BM_OneRowUpdate(benchmark::State& state) {
    auto& h = harness();
    h.call("clear");
    h.call("fill");
    for (auto _ : state) h.call("stampToggle");
    if (h.count() != kRows) state.SkipWithError("update is wrong");
}
BENCHMARK(BM_OneRowUpdate)->Unit(benchmark::kMillisecond);

void BM_PageOlder50(benchmark::State& state) {
    auto& h = harness();
    h.call("clear");
    h.call("fill");
    for (auto _ : state) {
        h.call("paged");
        state.PauseTiming();
        h.call("fill");
        state.ResumeTiming();
    }
    if (h.count() != kRows) state.SkipWithError("paging is wrong");
}
BENCHMARK(BM_PageOlder50)->Unit(benchmark::kMillisecond);

// The first row moves to the end: one move per row it passes, the costliest reorder.
void BM_WorstCaseMove(benchmark::State& state) {
    auto& h = harness();
    h.call("clear");
    h.call("fill");
    for (auto _ : state) {
        h.call("moved");
        state.PauseTiming();
        h.call("fill");
        state.ResumeTiming();
    }
    if (h.count() != kRows) state.SkipWithError("move is wrong");
}
BENCHMARK(BM_WorstCaseMove)->Unit(benchmark::kMillisecond);

// Opening a chat: the newest 50 rows into an empty list, parsing included.
void BM_OpenWindowed(benchmark::State& state) {
    auto& h = harness();
    for (auto _ : state) {
        state.PauseTiming();
        h.call("clear");
        state.ResumeTiming();
        h.call("openWindowed");
    }
    if (h.count() != 50) state.SkipWithError("open is wrong");
}
BENCHMARK(BM_OpenWindowed)->Unit(benchmark::kMillisecond);

// Paging 50 older rows in front of 10,000 held ones, parsing included.
void BM_PageOlder50Windowed(benchmark::State& state) {
    auto& h = harness();
    h.call("fillHeld");
    for (auto _ : state) {
        h.call("pageWindowed");
        state.PauseTiming();
        if (h.count() != kRows + 50) state.SkipWithError("paging is wrong");
        h.call("unpageWindowed");
        state.ResumeTiming();
    }
    if (h.count() != kRows) state.SkipWithError("paging is wrong");
}
BENCHMARK(BM_PageOlder50Windowed)->Unit(benchmark::kMillisecond);

// The window opening the long chat from another one: the selection's reload (the chat list
// included) and the pane's update filling its list with the newest 50 rows.
void BM_WindowOpenChat(benchmark::State& state) {
    auto& c = long_chat();
    for (auto _ : state) {
        state.PauseTiming();
        c.chat->select_conversation(c.index_of(c.small));
        c.update();
        state.ResumeTiming();
        c.chat->select_conversation(c.index_of(c.big));
        c.update();
    }
    if (harness().call("windowCount").toInt() != 50) state.SkipWithError("open is wrong");
}
BENCHMARK(BM_WindowOpenChat)->Unit(benchmark::kMillisecond);

// A wheel turn at the top of 9,950 held rows: the page's store read, the backend's answer
// and the pane's splice of 50 older rows.
void BM_WindowPageOlder50(benchmark::State& state) {
    auto& c = long_chat();
    constexpr std::size_t kHeld = kRows - 50;
    c.hold(kHeld);
    for (auto _ : state) {
        c.chat->load_older_messages();
        const int shown = c.update();
        state.PauseTiming();
        if (shown != kRows) state.SkipWithError("paging is wrong");
        c.hold(kHeld);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WindowPageOlder50)->Unit(benchmark::kMillisecond)->Iterations(10);

// The backend's part of the same page alone, without the script's parse and splice: /0 the
// page's read (store, rendering, row bookkeeping), /1 with the answer text as well.
void BM_WindowPageOlder50Backend(benchmark::State& state) {
    auto& c = long_chat();
    constexpr std::size_t kHeld = kRows - 50;
    c.hold(kHeld);
    for (auto _ : state) {
        c.chat->load_older_messages();
        if (state.range(0) == 0) state.PauseTiming();
        const QString answer = c.chat->message_row_changes(static_cast<int>(kHeld));
        if (state.range(0) != 0) state.PauseTiming();
        if (answer.size() < 1000) state.SkipWithError("paging is wrong");
        c.update();
        c.hold(kHeld);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WindowPageOlder50Backend)->Unit(benchmark::kMillisecond)->Iterations(10)->Arg(0)->Arg(1);

// The script's hex() and uuid(): the same row keys, written here so that the case's long texts
// never pass through the engine's heap before the case (building them in script slows every
// later case of the engine several times over).
std::string script_hex(int i, int salt) {
    std::string out;
    char part[9];
    for (int k = 0; k < 8; ++k) {
        const auto v = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) * 2654435761ull +
                                                  static_cast<std::uint64_t>(k) * 40503ull + static_cast<std::uint64_t>(salt));
        std::snprintf(part, sizeof part, "%08x", v);
        out += part;
    }
    return out;
}
std::string script_uuid(int i) {
    const std::string h = script_hex(i, 7);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-8" + h.substr(17, 3) + "-" + h.substr(20, 12);
}
// The held rows' keys (ids 1000.., in the backend's form) in the given order.
std::vector<backend::RowKey> held_entries(const std::vector<int>& order) {
    std::vector<backend::RowKey> out;
    out.reserve(order.size());
    for (const int i : order) {
        const std::string id = script_uuid(1000 + i);
        backend::RowKey key{*store::Uuid::parse_hyphenated(id), {}, "", false, true, true};
        const std::string stamp = script_hex(1000 + i, 1);
        // The script's stamp for the row, as the digest it is the hex of.
        for (std::size_t b = 0; b < key.stamp.size(); ++b)
            key.stamp[b] = static_cast<std::uint8_t>(std::stoi(stamp.substr(2 * b, 2), nullptr, 16));
        out.push_back(std::move(key));
    }
    return out;
}
// The backend's answer that turns the held rows in one order into another.
QString held_answer(const std::vector<int>& from, const std::vector<int>& to) {
    const auto served = held_entries(from), now = held_entries(to);
    return QString::fromStdString(backend::row_changes_json(backend::row_changes(served, now), now));
}

// The worst reorder the windowed answer can carry: the oldest of 10,000 held rows moves to the
// end, parsing included.
void BM_WorstCaseMoveWindowed(benchmark::State& state) {
    auto& h = harness();
    std::vector<int> order(kRows);
    for (int i = 0; i < kRows; ++i) order[static_cast<std::size_t>(i)] = i;
    std::vector<int> rotated = order;
    std::rotate(rotated.begin(), rotated.begin() + 1, rotated.end());
    const QString moved = held_answer(order, rotated), unmoved = held_answer(rotated, order);
    h.call("fillHeld");
    for (auto _ : state) {
        h.call("applyText", moved);
        state.PauseTiming();
        h.call("applyText", unmoved);
        state.ResumeTiming();
    }
    if (h.count() != kRows) state.SkipWithError("move is wrong");
}
BENCHMARK(BM_WorstCaseMoveWindowed)->Unit(benchmark::kMillisecond);

// The same move through the window's path: the oldest of 10,000 held messages becomes the
// newest, so every row between passes one place up; the backend's answer and the pane's update.
void BM_WindowWorstCaseMove(benchmark::State& state) {
    auto& c = long_chat();
    c.hold(kRows);
    auto& messages = c.chat->state_mut().timeline.messages;
    for (auto _ : state) {
        std::rotate(messages.begin(), messages.begin() + 1, messages.end());
        c.update();
        state.PauseTiming();
        std::rotate(messages.rbegin(), messages.rbegin() + 1, messages.rend());
        c.update();
        state.ResumeTiming();
    }
    std::rotate(messages.begin(), messages.begin() + 1, messages.end());
    c.update();
    if (!harness().call("windowHolds", c.chat->message_row_keys()).toBool())
        state.SkipWithError("move is wrong");
}
BENCHMARK(BM_WindowWorstCaseMove)->Unit(benchmark::kMillisecond)->Iterations(10);

// The backend's part of the same move alone: the rows' entries, the moves found and the answer.
void BM_WindowWorstCaseMoveBackend(benchmark::State& state) {
    auto& c = long_chat();
    c.hold(kRows);
    auto& messages = c.chat->state_mut().timeline.messages;
    for (auto _ : state) {
        std::rotate(messages.begin(), messages.begin() + 1, messages.end());
        const QString answer = c.chat->message_row_changes(static_cast<int>(kRows));
        state.PauseTiming();
        if (answer.isEmpty()) state.SkipWithError("move is wrong");
        std::rotate(messages.rbegin(), messages.rbegin() + 1, messages.rend());
        c.chat->message_row_changes(static_cast<int>(kRows));
        state.ResumeTiming();
    }
    c.update();
}
BENCHMARK(BM_WindowWorstCaseMoveBackend)->Unit(benchmark::kMillisecond)->Iterations(10);

class FrameReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the case; a single run stands for itself.
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            // Fixed iteration counts are part of the run's name; the case is the rest of it.
            std::string name = r.run_name.str();
            if (const auto at = name.find("/iterations:"); at != std::string::npos) name.erase(at);
            const double ms = r.GetAdjustedRealTime() * quoralin::bench::unit_ms(r.time_unit);
            if (r.aggregate_name == "median") {
                ms_[name] = ms;
                from_median_.insert(name);
            } else if (r.aggregate_name.empty() && !from_median_.count(name)) {
                ms_[name] = ms;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        constexpr double kFrameMs = 16.0;
        const double parse = ms_["BM_ParseRowKeys"];
        std::printf("\n%d rows; baseline: parsing the row keys alone %.3f ms\n", kRows, parse);
        for (const char* name : {"BM_Fill", "BM_OneRowUpdate", "BM_PageOlder50", "BM_WorstCaseMove", "BM_OpenWindowed",
                                 "BM_PageOlder50Windowed", "BM_WindowOpenChat", "BM_WindowPageOlder50",
                                 "BM_WindowPageOlder50Backend/0", "BM_WindowPageOlder50Backend/1",
                                 "BM_WorstCaseMoveWindowed", "BM_WindowWorstCaseMove", "BM_WindowWorstCaseMoveBackend"}) {
            const double t = ms_[name];
            if (t > 0 && parse > 0)
                std::printf("%-30s %9.3f ms  %6.2f x parse  %7.1f%% of a %.0f ms frame\n", name, t, t / parse,
                            100.0 * t / kFrameMs, kFrameMs);
        }
    }

private:
    std::map<std::string, double> ms_;
    std::set<std::string> from_median_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qmlRegisterType<quoralin::qml::TimelineRows>("QuoralinBench", 1, 0, "TimelineRows");
    harness();
    FrameReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
