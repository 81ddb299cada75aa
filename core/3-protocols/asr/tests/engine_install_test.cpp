// Installing the engine from its release archive: what is taken, what counts as ready, and
// what a bad archive or an interrupted installation leaves.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "support.hpp"

// Runs ensure_asr_engine against a local download server and checks the files, modes, error texts
// and request counts it leaves. A fixture holds the settings, the archive and a data folder;
// publish() offers the archive, and a test that changes the archive has to publish it again. One
// test runs the installer as a child process, because only a separate process can be killed
// half-way. The last one lets two threads install the model and the engine together.
extern char** environ;

namespace quoralin::asr::testing {
namespace {

using quoralin::testing::Reply;

// Sorted because a directory iterator gives entries in no fixed order. Hidden names such as
// .install-lock are listed too, so a comparison with the result also shows leftovers.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(EngineInstall, TakesTheEngineAndItsLibrariesFlatIntoTheEngineFolder) {
    Fixture f;
    const std::string library = standin_library_binary().filename().string();
    // Each entry tries one rule. The engine's name must match in exact case while a library's may
    // be upper case; folders are dropped, whether split by a slash or a backslash; a link is kept
    // when it names a file beside it and dropped when it leads outside.
    f.archive = standin_release()
                    .file("Release/WHISPER-CLI", "not the engine")
                    .file("Release/LIBGGML.SO", "upper-case library")
                    .file("lib/x86_64/libggml-cpu.so.1.8.6", "versioned library")
                    .file("lib/libwhisper.so.x", "not a version")
                    .file("Release\\libblas.so", "backslash folder")
                    .file("Release/ggml.dll", "a Windows library")
                    .file("Release/..", "no name")
                    .link("Release/libstandin.so.0", library)
                    .link("Release/libescape.so", "../../outside")
                    .bytes(f.folder.path());
    f.publish();
    auto engine = ensure_asr_engine(f.settings);
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ(*engine, f.data() / "asr" / "whisper-cli");
    // The order is by byte value: the dot comes first, then upper case, then lower case. The
    // comparison is exact, so an entry that should have been skipped fails the test just as a lost
    // one does.
    EXPECT_EQ((std::vector<std::string>{".install-lock", "LIBGGML.SO", library, "libblas.so", "libggml-cpu.so.1.8.6",
                                        "libstandin.so.0", "whisper-cli"}),
              names_in(f.data() / "asr"));
    EXPECT_EQ(read_file(*engine), read_file(standin_engine_binary()));
    EXPECT_EQ(read_file(f.data() / "asr" / "libggml-cpu.so.1.8.6"), "versioned library");
    // Reads the link itself instead of following it, which shows that it was installed as a link
    // with its relative target and not as a copy.
    EXPECT_EQ(fs::read_symlink(f.data() / "asr" / "libstandin.so.0"), fs::path(library));
    // Only the engine gets the execute bit; the library below is readable and writable by its
    // owner and nothing more.
    EXPECT_EQ(mode_of(*engine), 0700u);
    EXPECT_EQ(mode_of(f.data() / "asr" / library), 0600u);
    EXPECT_EQ(mode_of(f.data() / "asr"), 0700u);
    EXPECT_EQ(f.downloads.requests("/engine.zip"), 1);

    // Ready from now on, even with its libraries gone.
    fs::remove(f.data() / "asr" / library);
    ASSERT_TRUE(ensure_asr_engine(f.settings));
    EXPECT_EQ(f.downloads.requests("/engine.zip"), 1);
}

TEST(EngineInstall, LibraryNames) {
    // The name ends in .so, or .so is followed by a version of digits and dots. So a.so.2.so
    // passes through its last .so, and a bare .so passes too, while lib.so. has no digit after the
    // dot and lib.so.x1 has a letter there.
    for (const char* yes : {"libggml.so", "LIBGGML.SO", "libwhisper.so.1", "libwhisper.so.1.8.6", "a.so.2.so", ".so"})
        EXPECT_TRUE(is_engine_library_name(yes)) << yes;
    for (const char* no : {"libggml.dll", "whisper.so.txt", "libso", "lib.so.", "lib.so.x1", "libsomething.a", "so"})
        EXPECT_FALSE(is_engine_library_name(no)) << no;
}

TEST(EngineInstall, BadArchives) {
    struct Case {
        const char* what;
        std::function<void(Fixture&)> arrange;
        const char* text;
    };
    // Cases that change only the settings or the reply take effect at once, but the one that
    // replaces the archive publishes it again, so that it fails for not being a ZIP and not for
    // its digest. The size case sets the limit one byte below the archive. The blocked case puts a
    // non-empty folder where the engine's .part file must go.
    const Case cases[] = {
        {"404", [](Fixture& f) { f.downloads.serve("/engine.zip", Reply{404, {}, "{}"}); }, "Сервер ASR-движка вернул ошибку"},
        {"500", [](Fixture& f) { f.downloads.serve("/engine.zip", Reply{500, {}, f.archive}); }, "Сервер ASR-движка вернул ошибку"},
        {"wrong digest", [](Fixture& f) { f.settings.engine_archive_sha256 = sha256_hex("other"); }, "Архив ASR-движка повреждён"},
        {"not a ZIP", [](Fixture& f) { f.archive = "MZ not an archive"; f.publish(); }, "Архив ASR-движка повреждён"},
        {"too large", [](Fixture& f) { f.settings.engine_archive_max_bytes = f.archive.size() - 1; }, "Архив ASR-движка повреждён"},
        {"no server", [](Fixture& f) {
             f.settings.engine_archive_url = "https://127.0.0.1:" + std::to_string(quoralin::testing::closed_port()) + "/e.zip";
         }, "Не удалось загрузить ASR-движок"},
        {"cut off", [](Fixture& f) {
             // Ten bytes are sent under the declared length of the whole archive, so the body can
             // never be complete. The 400 ms limit keeps the test from waiting long.
             f.downloads.serve("/engine.zip", Reply{200, {}, f.archive.substr(0, 10), Reply::Mode::declare_only, f.archive.size()});
             f.settings.engine_download_limit = std::chrono::milliseconds(400);
         }, "Загрузка ASR-движка прервана"},
        {"no client", [](Fixture& f) { f.settings.http.ca_file = (f.folder.path() / "none.pem").string(); },
         "Не удалось подготовить загрузку ASR-движка"},
        {"engine file blocked", [](Fixture& f) { fs::create_directories(f.data() / "asr" / "whisper-cli.part" / "x"); },
         "Не удалось установить ASR-движок"},
        {"engine folder is a file", [](Fixture& f) { write_file(f.data() / "asr", "file"); }, "Не удалось создать каталог ASR-движка"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so no settings, replies or files carry over. The
        // arrangement runs after publish() because it overrides what that set up.
        Fixture f;
        f.publish();
        c.arrange(f);
        auto result = ensure_asr_engine(f.settings);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.text) << c.what;
        EXPECT_FALSE(fs::is_regular_file(engine_path(f.settings))) << c.what;
    }
}

TEST(EngineInstall, ArchiveWithoutTheEngineLeavesItsLibrariesAndIsFetchedAgain) {
    Fixture f;
    f.archive = ZipBuilder().file("Release/libggml.so", "lib").file("Release/whisper-cli.exe", "windows").bytes(f.folder.path());
    f.publish();
    EXPECT_EQ(ensure_asr_engine(f.settings).error(), "В архиве не найден whisper-cli.exe");
    // Libraries found before the engine turned out to be missing stay in the folder, but they do
    // not make it ready: the second call downloads again, hence two requests.
    EXPECT_EQ(read_file(f.data() / "asr" / "libggml.so"), "lib");
    EXPECT_EQ(ensure_asr_engine(f.settings).error(), "В архиве не найден whisper-cli.exe");
    EXPECT_EQ(f.downloads.requests("/engine.zip"), 2);
}

TEST(EngineInstall, DamagedEntryIsNotInstalled) {
    Fixture f;
    // The marker gives the test a place to find in the archive bytes. It can be found only if the
    // entry is stored uncompressed, which the assertion below confirms.
    const std::string payload = "ENGINE-PAYLOAD-" + random_bytes(2000);
    std::string archive = ZipBuilder().file("whisper-cli", payload, true).bytes(f.folder.path());
    const auto at = archive.find("ENGINE-PAYLOAD-");
    ASSERT_NE(at, std::string::npos);
    archive[at] = 'X';  // the stored bytes no longer match the entry's CRC
    f.archive = archive;
    // Published after the byte was changed, so the digest fits the damaged archive and the failure
    // comes from unpacking, not from the digest check.
    f.publish();
    EXPECT_EQ(ensure_asr_engine(f.settings).error(), "Не удалось распаковать ASR-движок");
    EXPECT_FALSE(fs::exists(engine_path(f.settings)));
}

// An installer in another process, killed with SIGKILL while it writes a library: the engine
// came earlier in the archive and was written whole, yet it must not count as ready, and the
// next call installs the whole archive again. The installer stops itself at a file-size limit
// inside the big library, so the kill always lands there.
TEST(EngineInstall, KilledDuringExtractionLeavesNoReadyEngine) {
    // The limit is 4 MiB and the big library 8 MiB, so writing stops half-way through it. The
    // engine has to be smaller than the limit, or the installer would stop in the engine instead.
    constexpr std::size_t kStopAt = 4u << 20, kBig = 2 * kStopAt;
    const std::string engine_bytes = read_file(standin_engine_binary());
    ASSERT_LT(engine_bytes.size(), kStopAt);
    Fixture f;
    f.archive = ZipBuilder()
                    .file("Release/libsmall.so.1", random_bytes(1000))
                    .file("Release/whisper-cli", engine_bytes)
                    .file("Release/libggml-big.so", std::string(kBig, '\0'))
                    .bytes(f.folder.path());
    f.publish();
    const fs::path folder = f.data() / "asr";

    // The order is the one the probe reads its arguments in. With the program name there are six,
    // and the sixth is what switches on its file-size limit.
    std::vector<std::string> args{QUORALIN_ASR_INSTALL_PROBE,        f.settings.data_folder.string(),
                                  f.settings.engine_archive_url,     f.settings.engine_archive_sha256,
                                  f.settings.http.ca_file,           std::to_string(kStopAt)};
    // posix_spawn takes an array of pointers ended by a null. They point into the strings of args,
    // which must stay unchanged until the call is made.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    // WUNTRACED makes the wait return when the child stops, not only when it ends.
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    if (!WIFSTOPPED(status)) ::kill(pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int end = 0;
    ::waitpid(pid, &end, 0);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the installer ended on its own with status " << status;
    ASSERT_TRUE(WIFSIGNALED(end) && WTERMSIG(end) == SIGKILL);
    EXPECT_EQ(fs::file_size(folder / "libsmall.so.1"), 1000u);
    // The engine is complete but still has its .part name, while the small library already has its
    // final one. The engine's final name is the sign of a finished installation, so it must not
    // appear before the later entries are written.
    EXPECT_EQ(fs::file_size(folder / "whisper-cli.part"), engine_bytes.size());
    // A write that crosses the limit is cut at it, and the next one raises the signal, so the part
    // is exactly 4 MiB long.
    EXPECT_EQ(fs::file_size(folder / "libggml-big.so.part"), kStopAt);
    EXPECT_FALSE(fs::exists(folder / "whisper-cli"));
    EXPECT_FALSE(fs::exists(folder / "libggml-big.so"));

    auto engine = ensure_asr_engine(f.settings);
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ(f.downloads.requests("/engine.zip"), 2);
    EXPECT_EQ(read_file(*engine), engine_bytes);
    EXPECT_EQ(fs::file_size(folder / "libggml-big.so"), kBig);
    // The repeated installation wrote over the parts and renamed them; none is left beside the
    // final files.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{".install-lock", "libggml-big.so", "libsmall.so.1", "whisper-cli"}));
}

// The caller that gets the lock first downloads; the other waits, looks again and finds the file
// ready. One request for each file proves this, and a count of two that both callers got both
// paths.
TEST(Installation, TwoAtOnceInstallOnce) {
    Fixture f;
    f.publish();
    f.downloads.delay_ms(300);  // both callers are surely waiting while the first one fetches
    std::vector<std::thread> callers;
    // Atomic because both threads add to it.
    std::atomic<int> ready{0};
    for (int i = 0; i < 2; ++i)
        callers.emplace_back([&] { ready += ensure_asr_model(f.settings) && ensure_asr_engine(f.settings) ? 1 : 0; });
    for (auto& t : callers) t.join();
    EXPECT_EQ(ready, 2);
    EXPECT_EQ(f.downloads.requests("/model"), 1);
    EXPECT_EQ(f.downloads.requests("/engine.zip"), 1);
}

}  // namespace
}  // namespace quoralin::asr::testing
