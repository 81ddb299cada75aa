// Running the installed stand-in engine: its switches and environment, what its output and
// exit code become, and that no working folder, with its decrypted note, outlives its run.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "support.hpp"

namespace quoralin::asr::testing {
namespace {

class Run : public ::testing::Test {
protected:
    void SetUp() override {
        f.publish();
        auto m = ensure_asr_model(f.settings);
        auto e = ensure_asr_engine(f.settings);
        ASSERT_TRUE(m && e) << (m ? "" : m.error()) << (e ? "" : e.error());
        model = *m;
        engine = *e;
    }
    AsrResult<std::string> run(const std::string& language = "en") {
        return run_local_asr(f.settings, engine, model, wav, language);
    }
    std::vector<fs::path> work_folders() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(work_root(f.settings), ec)) out.push_back(e.path());
        return out;
    }
    // Waits, a bounded while, until the stand-in has started `count` runs.
    bool runs_started(std::size_t count) const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (f.runs().size() < count) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    Fixture f;
    fs::path model, engine;
    std::vector<std::uint8_t> wav = tone_wav(16000);
};

// Whatever the outcome, the working folder and the note in it are gone once the run ends.
TEST_F(Run, EngineOutputBecomesTheTranscriptOrItsFailure) {
    struct Case {
        const char* scenario;
        std::optional<std::string> text;  // the transcript, or nothing for a failure
        std::string error;
    };
    const Case cases[] = {
        {"transcript=hello\\n world \n", "hello world", ""},
        {"transcript=  привет   мир  \n", "привет мир", ""},
        {"transcript= \\n\\t \n", std::nullopt, "Речь не распознана"},
        {"transcript=\n", std::nullopt, "Речь не распознана"},
        {"transcript=hello world\nexit=1\n", std::nullopt, "Локальный ASR-движок завершился с ошибкой"},
        {"transcript= \nexit=2\n", std::nullopt, "Локальный ASR-движок завершился с ошибкой"},
        {"", std::nullopt, ""},
        {"stderr=  failed to load model \\n\nexit=3\n", std::nullopt, "failed to load model"},
        // Output that is not UTF-8; the error output is shown with its bad bytes replaced.
        {"transcript_hex=68c328\nstderr_hex=62616420ff0a\n", std::nullopt, "bad \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        fs::remove_all(work_root(f.settings));
        f.scenario(c.scenario);
        auto result = run();
        if (c.text) {
            ASSERT_TRUE(result) << c.scenario << ": " << result.error();
            EXPECT_EQ(*result, *c.text);
        } else {
            ASSERT_FALSE(result) << c.scenario;
            EXPECT_EQ(result.error(), c.error) << c.scenario;
        }
        EXPECT_EQ(work_folders(), std::vector<fs::path>{}) << c.scenario;
    }
}

TEST_F(Run, SwitchesAndEnvironment) {
    f.scenario("transcript=ok\n");
    for (const char* language : {"en", "ru", "", "EN", "de"}) ASSERT_TRUE(run(language)) << language;
    const auto runs = f.runs();
    ASSERT_EQ(runs.size(), 5u);
    const std::string languages[] = {"en", "ru", "ru", "ru", "ru"};
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::string& line = runs[i];
        const auto args = line.substr(5, line.find('|') - 5);
        const std::string work_prefix = (work_root(f.settings) / "quoralin-asr-").string();
        const std::string expected_start = "-m " + model.string() + " -f " + work_prefix;
        EXPECT_TRUE(args.starts_with(expected_start)) << args;
        EXPECT_NE(args.find("/voice.wav -l " + languages[i] + " -t 6 -nt -np -otxt -of " + work_prefix), std::string::npos) << args;
        EXPECT_TRUE(args.ends_with("/transcript")) << args;
        EXPECT_NE(line.find("|ld=" + (f.data() / "asr").string() + "|"), std::string::npos) << line;
        EXPECT_NE(line.find("|stdin=0|"), std::string::npos) << line;  // at its end at once
        EXPECT_NE(line.find("|samples=16000|"), std::string::npos) << line;
        EXPECT_NE(line.find("|model=" + std::to_string(f.model.size()) + "|"), std::string::npos) << line;
    }
    // Each run had a folder of its own.
    auto wav_of = [](const std::string& line) { return line.substr(line.find(" -f ") + 4, line.find(" -l ") - line.find(" -f ") - 4); };
    EXPECT_NE(wav_of(runs[0]), wav_of(runs[1]));
}

// The engine says it has no model for a language only in its error line; that run is told
// apart, and only for the language it was asked for, when it also failed and wrote nothing.
TEST_F(Run, AMissingLanguageModelIsToldApart) {
    const std::string refusal = "whisper-cli: no speech model for language \"ru\": this engine recognises English only";
    struct Case {
        std::string scenario;
        const char* language;
        RunFailure kind;
    };
    const Case cases[] = {
        {"stderr=" + refusal + "\nexit=1\n", "ru", RunFailure::language_not_installed},
        {"stderr=" + refusal + "\nexit=1\n", "", RunFailure::language_not_installed},  // asked for Russian too
        {"stderr=" + refusal + "\nexit=1\n", "en", RunFailure::other},
        {"stderr=" + refusal + "\n", "ru", RunFailure::other},  // it did not fail
        {"stderr=whisper-cli: cannot read the model\nexit=1\n", "ru", RunFailure::other},
        {"transcript=\n", "ru", RunFailure::other},
    };
    for (const auto& c : cases) {
        f.scenario(c.scenario);
        auto result = run_local_asr_classified(f.settings, engine, model, wav, c.language);
        ASSERT_FALSE(result) << c.scenario;
        EXPECT_EQ(result.error().kind, c.kind) << c.scenario << " asked for \"" << c.language << "\"";
        EXPECT_EQ(result.error().language, std::string(c.language) == "en" ? "en" : "ru");
        // The plain form answers the same text: the engine's own line.
        EXPECT_EQ(run(c.language).error(), result.error().text) << c.scenario;
        if (c.kind == RunFailure::language_not_installed) {
            EXPECT_EQ(result.error().text, refusal);
        }
    }
}

TEST_F(Run, EngineThatHangsIsStoppedAtTheLimit) {
    f.settings.engine_run_limit = std::chrono::milliseconds(300);
    f.scenario("sleep_ms=30000\ntranscript=late\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run().error(), "Локальный ASR-движок завершился с ошибкой");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(work_folders(), std::vector<fs::path>{});
}

TEST_F(Run, EngineThatCannotStart) {
    write_file(f.data() / "asr" / "not-a-program", "text");
    auto result = run_local_asr(f.settings, f.data() / "asr" / "not-a-program", model, wav, "en");
    EXPECT_EQ(result.error(), "Не удалось запустить локальный ASR-движок");
    EXPECT_EQ(work_folders(), std::vector<fs::path>{});
}

// A client killed (SIGKILL) while its engine runs leaves its working folder and the decrypted
// note; the next run sweeps it, with any other folder a killed run left, and leaves what is
// not a working folder alone.
TEST_F(Run, WhatAKilledRunLeftIsSweptByTheNextRun) {
    f.scenario("wait_for=" + (f.folder.path() / "never").string() + "\ntranscript=late\n");
    const fs::path note = f.folder.path() / "note.wav";
    write_file(note, std::string(wav.begin(), wav.end()));
    std::vector<std::string> args{QUORALIN_ASR_INSTALL_PROBE, "transcribe", f.settings.data_folder.string(), engine.string(),
                                  model.string(), note.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    const bool started = runs_started(1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(started) << "the engine never started";
    // The engine, in a process group of its own, outlives the client; it goes too.
    const std::string line = f.runs().at(0);
    const pid_t engine_pid = std::stoi(line.substr(line.find("|pid=") + 5));
    ASSERT_GT(engine_pid, 1);
    ::kill(engine_pid, SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    auto left = work_folders();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(read_file(left[0] / "voice.wav"), std::string(wav.begin(), wav.end()));

    // Another as a killed run leaves it, and something that is not a working folder.
    const fs::path other = work_root(f.settings) / "quoralin-asr-0b0e3b4c-9d1e-4c52-8a4e-3f1f5d2b7a61";
    write_file(other / "voice.wav", "plaintext");
    write_file(work_root(f.settings) / "notes.txt", "not ours to sweep");

    f.scenario("transcript=hello\n");
    ASSERT_EQ(run().value_or("failed"), "hello");
    EXPECT_EQ(work_folders(), std::vector<fs::path>{work_root(f.settings) / "notes.txt"});
}

// The sweep never takes the folder of a run that goes on: a second run starts while the first
// one's engine is still working, and both end with their text.
TEST_F(Run, ARunThatGoesOnIsNotSwept) {
    const fs::path release = f.folder.path() / "release";
    struct Release {
        fs::path file;
        ~Release() { write_file(file, ""); }
    } released{release};
    f.scenario("wait_for=" + release.string() + "\ntranscript=both\n");
    auto first = std::async(std::launch::async, [this] { return run(); });
    ASSERT_TRUE(runs_started(1));
    ASSERT_EQ(work_folders().size(), 1u);
    auto second = std::async(std::launch::async, [this] { return run(); });
    ASSERT_TRUE(runs_started(2));  // the second run has swept, if it was going to
    EXPECT_EQ(work_folders().size(), 2u);
    write_file(release, "");
    EXPECT_EQ(first.get().value_or("failed"), "both");
    EXPECT_EQ(second.get().value_or("failed"), "both");
    EXPECT_EQ(work_folders(), std::vector<fs::path>{});
}

TEST_F(Run, WorkingFolderCannotBeMade) {
    fs::remove_all(work_root(f.settings));
    write_file(work_root(f.settings), "in the way");
    EXPECT_EQ(run().error(), "Не удалось подготовить временный ASR-каталог");
}

// The whole pipeline with the temporary folder pointed at an empty folder of our own: the
// installers, the engine and its working folder all stay inside the data folder.
TEST(Pipeline, WritesNothingToTheTemporaryFolder) {
    Fixture f;
    f.publish();
    const fs::path temp = f.folder.path() / "tmp";
    fs::create_directories(temp);
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", temp.c_str(), 1);
    auto model = ensure_asr_model(f.settings);
    auto engine = ensure_asr_engine(f.settings);
    ASSERT_TRUE(model && engine);
    f.scenario("transcript=hello\n");
    auto text = run_local_asr(f.settings, *engine, *model, tone_wav(800), "en");
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "hello");
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_NE(f.runs().back().find("|tmpdir=" + temp.string()), std::string::npos);
    for (const auto& e : fs::directory_iterator(fs::path("/tmp")))
        EXPECT_FALSE(e.path().filename().string().starts_with("quoralin-asr-")) << e.path();
}

}  // namespace
}  // namespace quoralin::asr::testing
