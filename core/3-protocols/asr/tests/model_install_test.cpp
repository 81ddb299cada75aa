// Installing the recognition model: once, checked by size and digest, never replacing a
// model with a bad download.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support.hpp"

namespace quoralin::asr::testing {
namespace {

using quoralin::testing::Reply;

// Runs ensure_asr_model against a local download server and checks the path, content, modes, error
// text and request count. The request count is what separates a reused model from a fetched one.
// Apart from the test that sets the real window, the fixture accepts 4096 to 8192 bytes, so sizes
// at and just beyond both ends are cheap to try. The later tests make the download or the local
// files fail and check what remains on disk.
TEST(ModelInstall, FirstCallDownloadsSecondFetchesNothing) {
    Fixture f;
    f.publish();
    auto path = ensure_asr_model(f.settings);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, f.data() / "models" / "ggml-tiny.bin");
    EXPECT_EQ(read_file(*path), f.model);
    EXPECT_FALSE(fs::exists(f.data() / "models" / "ggml-tiny.bin.download"));
    EXPECT_EQ(mode_of(f.data()), 0700u);
    EXPECT_EQ(mode_of(f.data() / "models"), 0700u);
    EXPECT_EQ(mode_of(*path), 0600u);
    EXPECT_EQ(f.downloads.requests("/model"), 1);

    auto again = ensure_asr_model(f.settings);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *path);
    EXPECT_EQ(f.downloads.requests("/model"), 1);
}

// The real window of the engine's model, with installed models made as sparse files. The
// server has no model to give, so the request count tells whether a model was asked for and
// the installed file must survive the failed fetch.
TEST(ModelInstall, SizesAtTheWindowEdgesDecideReuse) {
    Fixture f;
    f.settings.model_min_bytes = 73'400'320;
    f.settings.model_max_bytes = 89'128'960;
    f.downloads.serve("/model", Reply{404, {}, "{}"});
    struct Case {
        std::uint64_t installed;
        bool fetched;
    };
    // One fixture serves all four cases and its request count keeps growing, so the expected
    // number is a running total: 0, 0, 1, 2.
    int expected_requests = 0;
    // Both ends belong to the window: 73,400,320 and 89,128,960 bytes are reused, while one byte
    // less than the first or one more than the second asks the server.
    for (const auto& c : {Case{73'400'320, false}, Case{89'128'960, false}, Case{73'400'319, true}, Case{89'128'961, true}}) {
        const fs::path model = model_path(f.settings);
        // No installation has run in this data folder yet, so the test makes the models folder
        // itself.
        fs::create_directories(model.parent_path());
        fs::remove(model);
        { std::ofstream touch(model); }
        // Extends the empty file to the wanted length without writing data, so files of some 80 MB
        // cost almost no time or space.
        fs::resize_file(model, c.installed);
        auto path = ensure_asr_model(f.settings);
        expected_requests += c.fetched;
        EXPECT_EQ(f.downloads.requests("/model"), expected_requests) << c.installed;
        if (c.fetched) {
            // The 404 shows that the call went past the installed file to the server.
            EXPECT_EQ(path.error(), "Сервер модели вернул ошибку") << c.installed;
        } else {
            ASSERT_TRUE(path) << c.installed << ": " << path.error();
            EXPECT_EQ(*path, model);
        }
        EXPECT_EQ(fs::file_size(model), c.installed);
    }
}

// A model outside the window is replaced by a good download.
TEST(ModelInstall, ModelOfAWrongSizeIsReplaced) {
    // One byte below and one byte above the fixture's window.
    for (const std::size_t installed : {4095u, 8193u}) {
        Fixture f;
        f.publish();
        write_file(model_path(f.settings), random_bytes(installed));
        auto path = ensure_asr_model(f.settings);
        ASSERT_TRUE(path) << installed << ": " << path.error();
        EXPECT_EQ(read_file(*path), f.model) << installed;
        EXPECT_EQ(f.downloads.requests("/model"), 1) << installed;
    }
}

TEST(ModelInstall, DownloadsAtTheWindowEdges) {
    for (const std::size_t size : {4096u, 8192u, 4095u, 8193u}) {
        Fixture f;
        // Set before publish(), so that the digest fits these bytes and only the size can decide.
        // 4095 bytes arrive whole and fail the range check; 8193 are more than the download may
        // bring. Both end in the same message.
        f.model = random_bytes(size);
        f.publish();
        auto path = ensure_asr_model(f.settings);
        if (size == 4096 || size == 8192) {
            ASSERT_TRUE(path) << size;
            EXPECT_EQ(fs::file_size(*path), size);
        } else {
            EXPECT_EQ(path.error(), "Загруженная ASR-модель имеет неверный размер") << size;
            EXPECT_FALSE(fs::exists(model_path(f.settings)));
        }
    }
}

TEST(ModelInstall, BadDownloadsWriteNothingAndKeepTheOldModel) {
    struct Case {
        const char* what;
        std::function<void(Fixture&)> arrange;
        const char* text;
    };
    // The two size cases publish again, so their digest is right and the size alone is refused.
    // The larger one adds 4097 bytes: even the smallest accepted model, 4096 bytes, becomes 8193,
    // one over the limit. A malformed digest is treated like a wrong one, since it matches
    // nothing.
    const Case cases[] = {
        {"404", [](Fixture& f) { f.downloads.serve("/model", Reply{404, {}, "missing"}); }, "Сервер модели вернул ошибку"},
        {"500", [](Fixture& f) { f.downloads.serve("/model", Reply{500, {}, f.model}); }, "Сервер модели вернул ошибку"},
        {"wrong digest", [](Fixture& f) { f.settings.model_sha256 = sha256_hex("another model"); },
         "Загруженная ASR-модель имеет неверный размер"},
        {"malformed digest", [](Fixture& f) { f.settings.model_sha256 = "not hex"; },
         "Загруженная ASR-модель имеет неверный размер"},
        {"too small", [](Fixture& f) { f.model.resize(4095); f.publish(); }, "Загруженная ASR-модель имеет неверный размер"},
        {"too large", [](Fixture& f) { f.model += "x"; f.model += random_bytes(4096); f.publish(); },
         "Загруженная ASR-модель имеет неверный размер"},
        {"no server", [](Fixture& f) { f.settings.model_url = "https://127.0.0.1:" + std::to_string(quoralin::testing::closed_port()) + "/model"; },
         "Не удалось загрузить локальную ASR-модель"},
        {"not an address", [](Fixture& f) { f.settings.model_url = "ftp://example/model"; }, "Не удалось загрузить локальную ASR-модель"},
        {"cut off", [](Fixture& f) {
             // A hundred bytes are sent under the declared length of the whole model, and the time
             // limit ends the wait.
             f.downloads.serve("/model", Reply{200, {}, f.model.substr(0, 100), Reply::Mode::declare_only, f.model.size()});
             f.settings.model_download_limit = std::chrono::milliseconds(400);
         }, "Загрузка ASR-модели прервана"},
        {"no client", [](Fixture& f) { f.settings.http.ca_file = (f.folder.path() / "no-such-ca.pem").string(); },
         "Не удалось подготовить загрузку ASR-модели"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.publish();
        // An old model outside the window: not usable, but not to be lost to a bad download.
        write_file(model_path(f.settings), "old model");
        // Runs last, so it replaces the good reply or settings from publish() while the old model
        // is already in place.
        c.arrange(f);
        auto result = ensure_asr_model(f.settings);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.text) << c.what;
        // The old file keeps its content and no partial file appears, because the body is checked
        // in memory before anything is written.
        EXPECT_EQ(read_file(model_path(f.settings)), "old model") << c.what;
        EXPECT_FALSE(fs::exists(f.data() / "models" / "ggml-tiny.bin.download")) << c.what;
    }
}

TEST(ModelInstall, LocalFileFailures) {
    {
        Fixture f;
        f.publish();
        // A plain file has the data folder's name, so the folders below it cannot be created.
        write_file(f.data(), "a file where the data folder should be");
        EXPECT_EQ(ensure_asr_model(f.settings).error(), "Не удалось создать каталог локальной ASR-модели");
    }
    {
        Fixture f;
        f.publish();
        // A folder with something in it has the partial file's name. It cannot be replaced by a
        // file, so the write fails before the final name is touched.
        fs::create_directories(f.data() / "models" / "ggml-tiny.bin.download" / "in-the-way");
        EXPECT_EQ(ensure_asr_model(f.settings).error(), "Не удалось сохранить локальную ASR-модель");
        EXPECT_FALSE(fs::exists(model_path(f.settings)));
    }
    {
        Fixture f;
        f.publish();
        // Here the final name is taken by a folder. Download, checks and the partial file succeed,
        // and only the rename fails, since a file cannot be renamed over a folder.
        fs::create_directories(model_path(f.settings) / "in-the-way");
        EXPECT_EQ(ensure_asr_model(f.settings).error(), "Не удалось завершить установку ASR-модели");
        // The complete download stays beside it; the next attempt writes it again.
        EXPECT_EQ(read_file(f.data() / "models" / "ggml-tiny.bin.download"), f.model);
    }
    {
        Fixture f;
        f.publish();
        // An empty data folder is refused before any path is created or locked, and before the
        // server is asked, as the request count of 0 shows.
        f.settings.data_folder.clear();
        EXPECT_EQ(ensure_asr_model(f.settings).error(), "Не удалось создать каталог локальной ASR-модели");
        EXPECT_EQ(f.downloads.requests("/model"), 0);
    }
}

}  // namespace
}  // namespace quoralin::asr::testing
