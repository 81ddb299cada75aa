// Word error rate of the speech engine the client installs, against Debian's own
// pocketsphinx_batch on the same recordings with the same model. The engine and its model
// come from the local account server through the client's installers and run as the client
// runs them (run_local_asr, a WAV as a voice note carries it); pocketsphinx_batch reads the
// 16 kHz mono recordings straight. Each condition hands our engine the speech at another
// sample rate, channel count or level, so its front end (WAV reading, channel mixing,
// resampling, levels) is what the ratio tells about.
//
// The speech: LibriVox readings with their transcripts, from Debian's pocketsphinx-testdata;
// pocketsphinx_batch from Debian's pocketsphinx; sox converts the recordings for each
// condition. scripts/install-deps installs all three.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <quoralin/asr/asr.hpp>
#include <quoralin/asr_build_settings/build_settings.hpp>
#include <quoralin/platform/child_process.hpp>

#include "server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSpeech = "/usr/share/pocketsphinx/test/data/librivox";
const fs::path kBatch = "/usr/bin/pocketsphinx_batch";
const fs::path kSox = "/usr/bin/sox";
const fs::path kModel = QUORALIN_SPHINX_MODEL_DIR;
constexpr double kAllowedRatio = 1.05;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void fail(const std::string& why) {
    std::fprintf(stderr, "asr_wer_bench: %s\n", why.c_str());
    std::exit(1);
}

void run(const fs::path& program, std::vector<std::string> args) {
    quoralin::platform::ChildSpec spec{program, std::move(args)};
    spec.time_limit = 300s;
    auto ran = quoralin::platform::run_child(spec);
    if (!ran || !ran->succeeded()) fail(program.string() + " failed" + (ran ? ": " + ran->err : std::string()));
}

// Lower-case words without the sentence marks and filler words of the Sphinx formats.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        if (w.starts_with('<') || w.starts_with('[') || w.starts_with('(')) continue;
        std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        out.push_back(w);
    }
    return out;
}

// Substitutions, insertions and deletions that turn the reference into the hypothesis.
std::size_t word_errors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
    std::vector<std::size_t> row(hyp.size() + 1);
    for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= ref.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= hyp.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[hyp.size()];
}

struct Utterance {
    std::string id;
    std::vector<std::string> said;
};

// "<s> words </s> (id)" per line, in the order of fileids.
std::vector<Utterance> transcripts() {
    std::vector<Utterance> out;
    std::istringstream ids(read_file(kSpeech / "fileids"));
    std::map<std::string, std::string> by_id;
    std::istringstream lines(read_file(kSpeech / "transcription"));
    for (std::string line; std::getline(lines, line);) {
        const auto open = line.rfind('('), close = line.rfind(')');
        if (open == std::string::npos || close < open) continue;
        by_id[line.substr(open + 1, close - open - 1)] = line.substr(0, open);
    }
    for (std::string id; ids >> id;) {
        if (!by_id.count(id)) fail("no transcript for " + id);
        out.push_back({id, words(by_id[id])});
    }
    if (out.empty()) fail("no recordings in " + kSpeech.string() + " (Debian package pocketsphinx-testdata)");
    return out;
}

struct Score {
    std::size_t errors = 0, words = 0;
    double wer() const { return words ? double(errors) / double(words) : 0; }
};

struct Condition {
    std::string name;
    int level_db;                    // gain applied to the recordings, for both recognisers
    std::vector<std::string> format;  // sox effects that bring them to the voice note's format
};

struct World {
    fs::path root;
    std::vector<Utterance> speech;
    std::unique_ptr<quoralin::server::Server> server;
    quoralin::asr::AsrSettings settings;
    fs::path engine, model;
    std::map<int, Score> reference;       // by level
    std::map<std::string, Score> ours;    // by condition
};
World* world = nullptr;

std::string digest_of(const std::string& package) {
    return trimmed(read_file(fs::path(QUORALIN_ASR_PACKAGES) / (package + ".sha256")));
}

void set_up(World& w) {
    for (const auto& [path, package] : {std::pair{kBatch, "pocketsphinx"}, std::pair{kSox, "sox"},
                                        std::pair{kSpeech / "fileids", "pocketsphinx-testdata"},
                                        std::pair{kModel / "en-us.lm.bin", "pocketsphinx-en-us"}})
        if (!fs::exists(path)) fail(path.string() + " is missing: install Debian's " + package + " (scripts/install-deps)");
    w.speech = transcripts();
    w.root = fs::temp_directory_path() / ("quoralin-wer-bench-" + std::to_string(::getpid()));
    fs::remove_all(w.root);
    fs::create_directories(w.root / "server");

    quoralin::server::Config config;
    config.data_dir = w.root / "server";
    config.port = 0;
    config.threads = 2;
    config.asr_model = quoralin::server::Config::Download{fs::path(QUORALIN_ASR_PACKAGES) / "ggml-tiny.bin", digest_of("ggml-tiny.bin")};
    config.asr_engine =
        quoralin::server::Config::Download{fs::path(QUORALIN_ASR_PACKAGES) / "whisper-bin-x64.zip", digest_of("whisper-bin-x64.zip")};
    w.server = std::make_unique<quoralin::server::Server>(config);
    w.server->start();

    w.settings = quoralin::asr::build_settings();
    const std::string origin = "https://localhost:" + std::to_string(w.server->port());
    w.settings.model_url = origin + "/asr/ggml-tiny.bin";
    w.settings.engine_archive_url = origin + "/asr/whisper-bin-x64.zip";
    w.settings.model_sha256 = digest_of("ggml-tiny.bin");
    w.settings.engine_archive_sha256 = digest_of("whisper-bin-x64.zip");
    w.settings.http.ca_file = (w.root / "server" / "ca.pem").string();
    w.settings.data_folder = w.root / "Quoralin";
    w.settings.engine_run_limit = 120s;
    auto model = quoralin::asr::ensure_asr_model(w.settings);
    if (!model) fail("installing the model: " + model.error());
    auto engine = quoralin::asr::ensure_asr_engine(w.settings);
    if (!engine) fail("installing the engine: " + engine.error());
    w.model = *model;
    w.engine = *engine;
}

// The recordings at a level, still 16 kHz mono, in a folder of their own with a control file.
fs::path levelled(const World& w, int level_db) {
    const fs::path folder = w.root / ("level" + std::to_string(level_db));
    if (fs::exists(folder / "fileids")) return folder;
    fs::create_directories(folder);
    std::ofstream ids(folder / "fileids");
    for (const auto& u : w.speech) {
        // -D: no dither, so both recognisers get exactly the same samples every run.
        run(kSox, {"-D", (kSpeech / (u.id + ".wav")).string(), (folder / (u.id + ".wav")).string(), "gain",
                   std::to_string(level_db)});
        ids << u.id << "\n";
    }
    return folder;
}

void BM_Pocketsphinx(benchmark::State& state, int level) {
    World& w = *world;
    const fs::path folder = levelled(w, level);
    const fs::path hyp = folder / "batch.hyp";
    for (auto _ : state)
        run(kBatch, {"-hmm", (kModel / "en-us").string(), "-lm", (kModel / "en-us.lm.bin").string(), "-dict",
                     (kModel / "cmudict-en-us.dict").string(), "-cepdir", folder.string(), "-ctl", (folder / "fileids").string(),
                     "-cepext", ".wav", "-adcin", "yes", "-adchdr", "44", "-hyp", hyp.string(), "-logfn", "/dev/null"});
    // "words (id score)" per line.
    std::map<std::string, std::string> heard;
    std::istringstream lines(read_file(hyp));
    for (std::string line; std::getline(lines, line);) {
        const auto open = line.rfind('(');
        if (open == std::string::npos) continue;
        std::istringstream tail(line.substr(open + 1));
        std::string id;
        tail >> id;
        heard[id] = line.substr(0, open);
    }
    Score score;
    for (const auto& u : w.speech) {
        score.errors += word_errors(u.said, words(heard[u.id]));
        score.words += u.said.size();
    }
    w.reference[level] = score;
    state.counters["wer"] = score.wer();
}

void BM_OurEngine(benchmark::State& state, Condition condition) {
    World& w = *world;
    const fs::path folder = levelled(w, condition.level_db);
    std::vector<std::vector<std::uint8_t>> notes;
    for (const auto& u : w.speech) {
        std::string tag = condition.name;
        std::replace(tag.begin(), tag.end(), '/', '-');
        const fs::path note = folder / (u.id + "-" + tag + ".wav");
        std::vector<std::string> args{"-D", (folder / (u.id + ".wav")).string(), "-b", "16", note.string()};
        args.insert(args.end(), condition.format.begin(), condition.format.end());
        if (!condition.format.empty()) run(kSox, args);
        const std::string bytes = read_file(condition.format.empty() ? folder / (u.id + ".wav") : note);
        notes.emplace_back(bytes.begin(), bytes.end());
    }
    Score score;
    for (auto _ : state) {
        score = {};
        for (std::size_t i = 0; i < w.speech.size(); ++i) {
            auto text = quoralin::asr::run_local_asr(w.settings, w.engine, w.model, notes[i], "en");
            // No words at all is a legitimate outcome of a hard recording: every word missed.
            if (!text && text.error() != "Речь не распознана") fail(condition.name + ": " + text.error());
            score.errors += word_errors(w.speech[i].said, words(text ? *text : std::string()));
            score.words += w.speech[i].said.size();
        }
    }
    w.ours[condition.name] = score;
    state.counters["wer"] = score.wer();
}

std::vector<Condition> conditions() {
    std::vector<Condition> out;
    struct Format {
        const char* name;
        std::vector<std::string> sox;
    };
    // The rates a voice note arrives at (the microphone's own rate), and a stereo file.
    const Format formats[] = {{"16k_mono", {}},
                              {"22k_mono", {"rate", "-v", "22050"}},
                              {"44k_mono", {"rate", "-v", "44100"}},
                              {"48k_mono", {"rate", "-v", "48000"}},
                              {"48k_stereo", {"rate", "-v", "48000", "channels", "2"}}};
    for (int level : {0, -20, -35})
        for (const auto& f : formats) out.push_back({std::string(f.name) + "/" + std::to_string(level) + "dB", level, f.sox});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    World w;
    world = &w;
    set_up(w);
    const auto all = conditions();
    for (int level : {0, -20, -35})
        benchmark::RegisterBenchmark(("Pocketsphinx/" + std::to_string(level) + "dB").c_str(), BM_Pocketsphinx, level)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    for (const auto& c : all)
        benchmark::RegisterBenchmark(("OurEngine/" + c.name).c_str(), BM_OurEngine, c)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();

    std::size_t words_said = 0;
    for (const auto& u : w.speech) words_said += u.said.size();
    std::printf("\nword error rate over %zu recordings (%zu words), ours / pocketsphinx_batch:\n", w.speech.size(), words_said);
    Score ours_all, theirs_all;
    bool within = true;
    for (const auto& c : all) {
        if (!w.ours.count(c.name) || !w.reference.count(c.level_db)) continue;
        const Score& ours = w.ours[c.name];
        const Score& theirs = w.reference[c.level_db];
        ours_all.errors += ours.errors;
        ours_all.words += ours.words;
        theirs_all.errors += theirs.errors;
        theirs_all.words += theirs.words;
        const double ratio = theirs.errors ? double(ours.errors) / double(theirs.errors) : (ours.errors ? 99.0 : 1.0);
        std::printf("  %-20s %5.1f %% / %5.1f %% = %.3f\n", c.name.c_str(), 100 * ours.wer(), 100 * theirs.wer(), ratio);
    }
    if (theirs_all.words) {
        const double ratio = theirs_all.errors ? double(ours_all.errors) / double(theirs_all.errors) : 1.0;
        within = ratio <= kAllowedRatio;
        std::printf("all conditions: %.1f %% / %.1f %% = %.3f (%s %.2f)\n", 100 * ours_all.wer(), 100 * theirs_all.wer(), ratio,
                    within ? "within" : "OVER", kAllowedRatio);
    }
    w.server.reset();
    std::error_code ec;
    fs::remove_all(w.root, ec);
    benchmark::Shutdown();
    return 0;
}
