// message_row_keys over a 10,000-row window against one SHA-256 per row of the same rows, and
// rendering 1,000 typical messages with our writer against cmark-gfm's own HTML renderer.
// Prints time ratios (ours / baseline).
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <openssl/sha.h>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "quoralin/backend/markdown.hpp"
#include "quoralin/backend/timeline_rows.hpp"

namespace {

namespace backend = quoralin::backend;
namespace store = quoralin::client_core::store;

// Builds a repeatable id: the tag goes in byte 0 and n, big-endian, in bytes 12 to 15, so ids with
// different tags or numbers never clash. Bytes 6 and 8 carry the UUID version 4 and variant bits.
// For example, uid(258, 1) starts with 01 and ends with 00 00 01 02.
store::Uuid uid(std::uint32_t n, std::uint8_t tag = 0) {
    std::array<std::uint8_t, 16> b{};
    b[0] = tag;
    b[6] = 0x40;
    b[8] = 0x80;
    for (int k = 0; k < 4; ++k) b[12 + k] = static_cast<std::uint8_t>(n >> (24 - 8 * k));
    return store::Uuid(b);
}

// Mostly text, with a call (offer, answer, hang-up) every 50 rows.
const std::vector<store::LocalMessage>& window() {
    // Built once, on the first call, and shared, so both row benchmarks and window_cache() read
    // the same rows and ids.
    static const std::vector<store::LocalMessage> rows = [] {
        std::vector<store::LocalMessage> out;
        for (std::uint32_t i = 0; i < 10000; ++i) {
            store::LocalMessage m;
            m.client_event_id = uid(i);
            // Three devices take turns, and the own flag below is set for exactly the rows of
            // device uid(0, 1).
            m.sender_device_id = uid(i % 3, 1);
            m.created_at_ms = 1700000000000 + i * 1000;
            m.own = i % 3 == 0;
            m.server_sequence = i + 1;
            // Rows of one call share this number and so one call_id: rows 100, 101 and 102 all
            // belong to call 2. Over 10,000 rows that makes 200 calls, or 600 call rows and 9,400
            // text rows.
            const std::uint32_t call = i / 50;
            const char* kinds[] = {"call_offer", "call_answer", "call_hangup"};
            if (i % 50 < 3) {
                m.content_kind = kinds[i % 50];
                std::string body = "{\"version\":1,\"call_id\":\"" + uid(call, 2).to_string() + "\",\"conversation_id\":\"" +
                                   uid(0, 3).to_string() + "\",";
                // The offer carries a key and times, the other two kinds an action. The
                // std::string around the first literal is what makes + join text here, as two
                // plain literals can't be added.
                body += i % 50 == 0 ? "\"key\":\"k\",\"issued_at_ms\":1,\"expires_at_ms\":2}"
                                    : std::string("\"action\":\"") + (i % 50 == 1 ? "answer" : "hangup") + "\"}";
                // A call row keeps its JSON only in raw_body, while body holds the words to
                // display. In a text row both hold the same bytes.
                m.raw_body.assign(body.begin(), body.end());
                m.body = "Звонок";
            } else {
                m.content_kind = "text";
                m.body = "Сообщение номер " + std::to_string(i) + ", в котором есть немного **текста** и ссылка.";
                m.raw_body.assign(m.body.begin(), m.body.end());
            }
            out.push_back(std::move(m));
        }
        return out;
    }();
    return rows;
}

// Holds an entry for each text row, keyed by its client_event_id, and none for call rows. The HTML
// is the body wrapped in a paragraph without going through the renderer, so its ** marks stay as
// typed.
const backend::MarkdownCache& window_cache() {
    static const backend::MarkdownCache cache = [] {
        backend::MarkdownCache c;
        for (const auto& m : window())
            if (m.content_kind == "text") c[m.client_event_id] = {"<p>" + m.body + "</p>\n", m.body};
        return c;
    }();
    return cache;
}

void BM_RowKeys10000(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(backend::message_row_keys_json(window(), window_cache()));
}
BENCHMARK(BM_RowKeys10000)->Unit(benchmark::kMillisecond);

// The floor: every row's text form hashed once.
void BM_RowHashOnce10000(benchmark::State& state) {
    // The text form is built inside the timed loop, so the baseline pays for forming each row as
    // well as for hashing it.
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& m : window()) {
            const std::string form = backend::row_text_form(m);
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(reinterpret_cast<const unsigned char*>(form.data()), form.size(), digest);
            // Adding a byte of each digest gives the loop a result that DoNotOptimize can hold on
            // to, so the hashing can't be dropped as unused.
            total += digest[0];
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_RowHashOnce10000)->Unit(benchmark::kMillisecond);

const std::vector<std::string>& messages() {
    static const std::vector<std::string> texts = [] {
        const char* shapes[] = {
            "Привет! Как дела?",
            "Встречаемся в **семь** у входа, не опаздывай 🙂",
            "Смотри: [документация](https://example.com/docs?page=2) и `код` внутри строки.",
            "Список дел:\n- [x] купить хлеб\n- [ ] позвонить маме\n- [ ] ~~забыть~~ вспомнить про встречу",
            "> цитата из прошлого сообщения\n\nА вот *мой* ответ на неё.",
            "```cpp\nint main() { return 0; }\n```",
            "| день | время |\n|:--|--:|\n| пн | 10:00 |\n| вт | 12:30 |",
            "Письмо на <anna@example.com> и сайт <https://example.org>, а ещё <b>html</b>.",
            "# Заголовок {#top .note}\nПервая строка\nвторая строка",
            "Просто длинное сообщение без разметки, в котором человек рассказывает о своём дне: утром "
            "был кофе, потом работа, потом снова кофе, и так до самого вечера.",
        };
        std::vector<std::string> out;
        // Each shape is used 100 times, and the number at the end keeps all the texts distinct: i
        // = 12 gives the third shape followed by " #12".
        for (int i = 0; i < 1000; ++i) out.push_back(std::string(shapes[i % 10]) + " #" + std::to_string(i));
        return out;
    }();
    return texts;
}

// One iteration renders all 1,000 messages, so the reported time is for the whole batch, as it is
// in the cmark-gfm benchmark.
void BM_RenderOurs1000(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& text : messages()) benchmark::DoNotOptimize(backend::render_markdown(text));
}
BENCHMARK(BM_RenderOurs1000)->Unit(benchmark::kMillisecond);

void BM_RenderCmarkHtml1000(benchmark::State& state) {
    // The lookups by name below find an extension only once it is registered. Doing it here keeps
    // it out of the timing.
    cmark_gfm_core_extensions_ensure_registered();
    for (auto _ : state) {
        for (const auto& text : messages()) {
            cmark_parser* parser = cmark_parser_new(CMARK_OPT_VALIDATE_UTF8);
            for (const char* name : {"table", "strikethrough", "tasklist"})
                cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
            cmark_parser_feed(parser, text.data(), text.size());
            cmark_node* doc = cmark_parser_finish(parser);
            // The extension list belongs to the parser, so the parser must stay alive until the
            // rendering is done and is freed last.
            char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
            benchmark::DoNotOptimize(html);
            std::free(html);
            cmark_node_free(doc);
            cmark_parser_free(parser);
        }
    }
}
BENCHMARK(BM_RenderCmarkHtml1000)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        times_.add(runs);
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints nothing unless both benchmarks have a time, as when a filter leaves one out: at()
    // gives 0 for an unknown name, which the check on b catches. The times are printed as ms
    // without conversion, so both benchmarks must be registered in milliseconds. Times of 12 and 8
    // print a ratio of 1.50.
    void ratio(const char* label, const std::string& ours, const std::string& base) const {
        const double a = times_.at(ours), b = times_.at(base);
        if (!times_.has(ours) || b <= 0) return;
        std::printf("ratio %s: %.2f (ours %.2f ms, baseline %.2f ms)\n", label, a / b, a, b);
    }

private:
    quoralin::bench::StandingTimes times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These names must match the registered run names exactly. Adding an argument or a fixed
    // iteration count to a benchmark changes its run name, and its ratio would then silently
    // vanish.
    reporter.ratio("row keys, 10000 rows / one hash per row", "BM_RowKeys10000", "BM_RowHashOnce10000");
    reporter.ratio("Markdown, 1000 messages / cmark-gfm HTML", "BM_RenderOurs1000", "BM_RenderCmarkHtml1000");
    benchmark::Shutdown();
    return 0;
}
