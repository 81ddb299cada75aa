// The development engine and model as the local account server offers them: installed by
// the client's own installers from the real server over HTTPS, then run on speech that
// espeak-ng says.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <quoralin/asr/asr.hpp>
#include <quoralin/asr_build_settings/build_settings.hpp>
#include <quoralin/wav/wav.hpp>
#include <quoralin/platform/child_process.hpp>

#include "server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing package shows up later as a
// digest or content mismatch.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The digest file ends in a newline, which has to go because digests are compared as whole
// strings.
std::string digest_of(const std::string& package) {
    std::string text = read_file(fs::path(QUORALIN_ASR_PACKAGES) / (package + ".sha256"));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Splits on whitespace only; case and punctuation stay as they are.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// With the error code, a folder that does not exist gives an empty set instead of an exception, so
// the work root can be listed before the first run has made it.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
}

// Runs one real server for the whole suite and points a client at it. The server and root folder
// are static because googletest builds a new fixture object for each test; the settings are
// rebuilt in SetUp, which needs the server already started to learn its port.
class DevEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes running side by side out of each other's folders.
        root_ = fs::path(QUORALIN_ASR_DEV_TEST_ROOT) / std::to_string(::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_);
        quoralin::server::Config config;
        config.data_dir = root_ / "server";
        fs::create_directories(config.data_dir);
        // Port 0 lets the system choose a free one; SetUp asks the server which it got.
        config.port = 0;
        config.threads = 2;
        config.asr_model = quoralin::server::Config::Download{fs::path(QUORALIN_ASR_PACKAGES) / "ggml-tiny.bin", digest_of("ggml-tiny.bin")};
        config.asr_engine =
            quoralin::server::Config::Download{fs::path(QUORALIN_ASR_PACKAGES) / "whisper-bin-x64.zip", digest_of("whisper-bin-x64.zip")};
        server_ = new quoralin::server::Server(config);
        server_->start();
    }
    static void TearDownTestSuite() {
        // The server goes before its data folder, which lies under root_. The error code keeps a
        // failed cleanup from throwing.
        delete server_;
        server_ = nullptr;
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (::access("/usr/bin/espeak-ng", X_OK) != 0) GTEST_SKIP() << "espeak-ng is not installed";
        // The client's own build settings, pointed at this server and a data folder of ours.
        settings = quoralin::asr::build_settings();
        const std::string origin = "https://localhost:" + std::to_string(server_->port());
        settings.model_url = origin + "/asr/ggml-tiny.bin";
        settings.engine_archive_url = origin + "/asr/whisper-bin-x64.zip";
        settings.model_sha256 = digest_of("ggml-tiny.bin");
        settings.engine_archive_sha256 = digest_of("whisper-bin-x64.zip");
        // The server above uses this same folder as its data_dir, so the client checks HTTPS
        // against that server's own CA.
        settings.http.ca_file = (root_ / "server" / "ca.pem").string();
        // One data folder for the whole suite: the first test installs, the others reuse.
        settings.data_folder = root_ / "Quoralin";
        settings.engine_run_limit = 120s;
    }

    // espeak-ng's English voice, then converted by sox when a format is asked for.
    std::vector<std::uint8_t> speak(const std::string& sentence, std::vector<std::string> sox_format = {}) {
        const fs::path said = settings.data_folder.parent_path() / "said.wav";
        fs::create_directories(said.parent_path());
        quoralin::platform::ChildSpec espeak{"/usr/bin/espeak-ng", {"-v", "en-us", "-s", "150", "-w", said.string(), sentence}};
        auto ran = quoralin::platform::run_child(espeak);
        // Testing `ran` first keeps a child that could not be started from being dereferenced.
        // EXPECT does not stop the helper, so it still returns whatever the file holds.
        EXPECT_TRUE(ran && ran->succeeded());
        fs::path wav = said;
        if (!sox_format.empty()) {
            wav = said.parent_path() / "converted.wav";
            // sox applies options placed before the output file to the output: said.wav -r 48000
            // -c 2 converted.wav.
            std::vector<std::string> args{said.string()};
            args.insert(args.end(), sox_format.begin(), sox_format.end());
            args.insert(args.end(), {wav.string()});
            auto converted = quoralin::platform::run_child({"/usr/bin/sox", args});
            EXPECT_TRUE(converted && converted->succeeded());
        }
        const std::string bytes = read_file(wav);
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }

    // Goes through the client's own steps in order: model, engine, run. An error from any step
    // comes back unchanged, so tests can compare its text.
    quoralin::asr::AsrResult<std::string> transcribe(const std::vector<std::uint8_t>& wav, const std::string& language) {
        auto model = quoralin::asr::ensure_asr_model(settings);
        if (!model) return tl::unexpected(model.error());
        auto engine = quoralin::asr::ensure_asr_engine(settings);
        if (!engine) return tl::unexpected(engine.error());
        return quoralin::asr::run_local_asr(settings, *engine, *model, wav, language);
    }

    quoralin::asr::AsrSettings settings;
    static inline fs::path root_;
    static inline quoralin::server::Server* server_ = nullptr;
};

TEST_F(DevEngine, TheClientsSettingsNameThePackagesThisTreeBuilt) {
    const auto built = quoralin::asr::build_settings();
    // Limits and digests can only be compared when the build was configured for these packages,
    // hence a skip rather than a failure.
    if (built.model_sha256 != digest_of("ggml-tiny.bin")) GTEST_SKIP() << "the build names other packages";
    EXPECT_EQ(built.engine_archive_sha256, digest_of("whisper-bin-x64.zip"));
    const auto size = fs::file_size(fs::path(QUORALIN_ASR_PACKAGES) / "ggml-tiny.bin");
    EXPECT_GE(size, built.model_min_bytes);
    EXPECT_LE(size, built.model_max_bytes);
}

// Says one sentence in three sample formats, so that both rate conversion and the mixing of two
// channels are exercised.
TEST_F(DevEngine, EnglishSpeechBecomesItsWords) {
    const std::string sentence = "i would like to order a large pizza";
    const auto said = words(sentence);
    struct Format {
        const char* what;
        std::vector<std::string> sox;
    };
    // Taken before the first run, to be compared with the folder's contents after the last.
    const auto work_before = entries(quoralin::asr::work_root(settings));
    for (const auto& format : {Format{"espeak's own 22050 Hz", {}}, Format{"44100 Hz mono", {"-r", "44100"}},
                               Format{"48000 Hz stereo", {"-r", "48000", "-c", "2"}}}) {
        auto text = transcribe(speak(sentence, format.sox), "en");
        ASSERT_TRUE(text) << format.what << ": " << text.error();
        const auto heard = words(*text);
        std::size_t found = 0;
        for (const auto& w : said) found += std::find(heard.begin(), heard.end(), w) != heard.end();
        // At least three quarters of the words must be heard, in any order: of 8 words, 6 pass (24
        // >= 24) and 5 fail (20 < 24).
        EXPECT_GE(found * 4, said.size() * 3) << format.what << ": heard \"" << *text << "\"";
    }
    // Each run cleared its working folder, the unpacked model included.
    EXPECT_EQ(entries(quoralin::asr::work_root(settings)), work_before);
}

// The language code alone brings the refusal, since the speech itself is English. Comparing the
// whole text shows that the engine's own message reaches the caller.
TEST_F(DevEngine, RussianIsRefusedWithTheEnginesReason) {
    auto text = transcribe(speak("hello"), "ru");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "whisper-cli: no speech model for language \"ru\": this engine recognises English only");
}

TEST_F(DevEngine, SilenceHasNoWords) {
    // Two seconds at 16 kHz. A run without words is an error with a fixed text, not an empty
    // success.
    const std::vector<std::int16_t> quiet(16000 * 2, 0);
    auto text = transcribe(quoralin::audio::write_mono16_wav(16000, quiet), "en");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "Речь не распознана");
}

// A model that cannot be unpacked names the step and the system's reason, so a failure on a
// full or busy disk says which it was.
TEST_F(DevEngine, AnUnpackFailureSaysWhy) {
    // The engine is started directly here, not through transcribe, because the test has to choose
    // the output path itself.
    auto model = quoralin::asr::ensure_asr_model(settings);
    ASSERT_TRUE(model) << model.error();
    auto engine = quoralin::asr::ensure_asr_engine(settings);
    ASSERT_TRUE(engine) << engine.error();
    const fs::path wav = root_ / "quiet.wav";
    const auto bytes = quoralin::audio::write_mono16_wav(16000, std::vector<std::int16_t>(1600, 0));
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // engine opens it.
    std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    // The engine unpacks into the output path plus ".model". As the parent folder does not exist,
    // making that folder fails.
    const fs::path missing = root_ / "no-such-folder" / "transcript";
    quoralin::platform::ChildSpec spec{*engine,
                                       {"-m", model->string(), "-f", wav.string(), "-l", "en", "-otxt", "-of", missing.string()}};
    // The package puts the libraries in the same folder as the engine, so the loader is pointed
    // there.
    spec.env = {{"LD_LIBRARY_PATH", engine->parent_path().string()}};
    auto ran = quoralin::platform::run_child(spec);
    // Starting the child must work; only its exit status is expected to report failure.
    ASSERT_TRUE(ran);
    EXPECT_FALSE(ran->succeeded());
    EXPECT_NE(ran->err.find("cannot unpack the model: cannot make " + missing.string() + ".model: No such file or directory"),
              std::string::npos)
        << ran->err;
}

}  // namespace
