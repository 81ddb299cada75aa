// Timeline reconciliation at 10,000 rows: the reconciler script runs in a QML engine
// against a real ListModel, as the window runs it on every message revision. The full
// updates get their rows parsed beforehand; the baseline is parsing the backend's whole row
// keys text once, which each of them pays on top. The windowed updates (the backend's
// changes answer: a splice, indices counted past the rows not loaded) parse their own text
// inside the timing, as the window does. Figures are printed against the baseline and
// against a 16 ms frame.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QVariant>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace {

constexpr int kRows = 10000;

const char* kHarness = R"(
import QtQuick
import "file://)" QUORALIN_TIMELINE_MODEL_JS R"(" as TimelineModel

QtObject {
    property ListModel model: ListModel {}
    property var snapshot: []
    property string baseText: ""
    property string stampedText: ""
    property string pagedText: ""
    property string movedText: ""
    property int flip: 0
    property string openText: ""
    property string pageText: ""
    property string unpageText: ""
    property var heldRows: []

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
        return JSON.stringify(ids.map((id, i) => ({ eventId: uuid(id), sourceIndex: i, sourceIndices: String(i),
                                                     callState: "", callOwn: false, contentStamp: stampOf(id) })))
    }
    function setup(n) {
        const ids = []
        for (let i = 0; i < n; ++i) ids.push(1000 + i)
        baseText = rowsText(ids, id => hex(id, 1))
        stampedText = rowsText(ids, id => hex(id, id === 1000 + (n >> 1) ? 2 : 1))
        const older = []
        for (let i = 0; i < 50; ++i) older.push(i)
        pagedText = rowsText(older.concat(ids), id => hex(id, 1))
        // The first row moves to the end; every row keeps its stamp and index.
        movedText = JSON.stringify(JSON.parse(baseText).map((r, i, all) => all[(i + 1) % all.length]))
        // Windowed: a chat opens on its newest 50 rows; a page brings 50 older rows in front
        // of 10,000 held ones, whose first row's stamp changes with its new neighbour.
        const row = (id, at, salt) => ({ eventId: uuid(id), sourceIndex: at, sourceIndices: String(at),
                                         callState: "", callOwn: false, contentStamp: hex(id, salt) })
        openText = JSON.stringify({ base: n - 50, at: 0, removed: 0,
                                    rows: ids.slice(n - 50).map((id, i) => row(id, n - 50 + i, 1)) })
        heldRows = ids.map((id, i) => row(id, 50 + i, 1))
        const page = older.map((id, i) => row(id, i, 1)).concat([row(ids[0], 50, 3)])
        pageText = JSON.stringify({ base: 0, at: 0, removed: 1, rows: page })
        unpageText = JSON.stringify({ base: 50, at: 0, removed: 51, rows: [heldRows[0]] })
    }
    function applyChange(text) {
        const c = JSON.parse(text)
        snapshot = TimelineModel.reconcileRange(model, c.at, c.removed, c.rows, snapshot)
    }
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
    int count() { return call("count").toInt(); }

    std::unique_ptr<QGuiApplication> app = make_app();  // before the engine
    QQmlEngine engine;
    std::unique_ptr<QObject> object;
};

Harness& harness() {
    static Harness h;
    return h;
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

class FrameReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the case; a single run stands for itself.
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.str();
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
                                 "BM_PageOlder50Windowed"}) {
            const double t = ms_[name];
            if (t > 0 && parse > 0)
                std::printf("%-18s %9.3f ms  %6.2f x parse  %7.1f%% of a %.0f ms frame\n", name, t, t / parse,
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
    harness();
    FrameReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
