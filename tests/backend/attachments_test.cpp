// Files between two backends through the real local account server: sent with the paperclip's
// call, opened into the media cache and saved where the save dialog points, byte for byte.
#include <gtest/gtest.h>

#include <QImage>
#include <QUrl>

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <quoralin/platform/data_folder.hpp>

#include <quoralin/store/queues.hpp>

#include "quoralin/backend/message_send.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "two_clients.hpp"

namespace {

using namespace quoralin::testing;
namespace fs = std::filesystem;

QString url_of(const fs::path& p) { return QUrl::fromLocalFile(QString::fromStdString(p.string())).toString(); }

// Content that differs at every 4 KiB block, written sparsely past the first MiB.
void write_file(const fs::path& path, std::uint64_t size, const std::string& head = {}) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << head;
    }
    fs::resize_file(path, size);
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    const std::uint64_t step = size <= (1u << 20) ? 4096 : (1u << 20);
    for (std::uint64_t at = head.size(); at < size; at += step) {
        std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(64, size - at)), '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + (at / 4096 + i) % 26);
        out.seekp(static_cast<std::streamoff>(at));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

bool same_files(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(1 << 20), by(1 << 20);
    while (x && y) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    }
    return true;
}

// The state of the one pending upload, read as another process would.
std::string upload_state(const fs::path& db) {
    sqlite3* conn = nullptr;
    std::string state;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(conn, "SELECT state FROM pending_upload_messages", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            state = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return state;
}

std::string shown(const Client& c) {
    std::string out;
    for (const auto& s : c.statuses) out += s.toStdString() + " | ";
    return out;
}

class Attachments : public TwoClients {
protected:
    void SetUp() override {
        TwoClients::SetUp();
        activate(anna, "Анна");
        activate(boris, "Борис");
        anna->create_direct(boris->getDevice_id(), "Борис");
        ASSERT_TRUE(process_events_until([&] { return !anna->getBusy(); }, kWaitMs));
        ASSERT_EQ(anna->getChat_creation_state(), u"succeeded");
        // A first message wakes Boris's loop, which then finds the chat.
        ASSERT_TRUE(anna->send_message("файлы"));
        ASSERT_TRUE(anna.showed("Сообщение доставлено в облако"));
        ASSERT_TRUE(process_events_until([&] { return boris->getConversation_count() == 1; }, kWaitMs));
        boris->select_conversation(0);
    }

    // Index of Boris's attachment message of this name, once it is there and sent.
    int boris_row(const QString& name) {
        int found = -1;
        process_events_until([&] {
            quoralin::backend::reload_models(*boris);
            for (int i = 0; i < boris->getMessage_count(); ++i)
                if (boris->message_is_attachment(i) && boris->message_attachment_name(i) == name) found = i;
            return found >= 0;
        }, kWaitMs * 3);
        return found;
    }

    // Sends from Anna, saves at Boris, and tells whether the saved file is the sent one.
    void send_and_save(const fs::path& source, int wait_ms = kWaitMs * 3) {
        const auto name = QString::fromStdString(source.filename().string());
        anna.statuses.clear();
        anna->send_attachment(url_of(source));
        EXPECT_TRUE(anna->getBusy());
        ASSERT_TRUE(anna.showed("Файл доставлен в облако", wait_ms)) << shown(anna);
        EXPECT_FALSE(anna->getBusy());
        const int row = boris_row(name);
        ASSERT_GE(row, 0) << source;
        const fs::path saved = fs::path(boris.dir.path().toStdString()) / ("saved-" + source.filename().string());
        boris.statuses.clear();
        boris->save_attachment(row, url_of(saved));
        ASSERT_TRUE(boris.showed("Файл сохранён", wait_ms)) << boris->getStatus().toStdString();
        EXPECT_TRUE(same_files(source, saved)) << source;
        fs::remove(saved);
    }

    fs::path source_dir() const { return fs::path(files.path().toStdString()); }
    fs::path media_cache(Client& c) const { return fs::path(c.dir.path().toStdString()) / "Quoralin" / "media-cache"; }

    // Anna's flush step when a test puts one here; empty: the built-in one.
    using FlushStep = std::function<quoralin::backend::StepResult<std::size_t>(const quoralin::backend::MessageSendJob&)>;
    std::shared_ptr<FlushStep> anna_flush = std::make_shared<FlushStep>();
    quoralin::backend::BackendServices anna_services() const {
        auto s = services();
        s.outgoing_steps.flush = [step = anna_flush](const quoralin::backend::MessageSendJob& job) {
            return *step ? (*step)(job) : quoralin::backend::builtin_flush(job);
        };
        return s;
    }

    Client anna{anna_services()}, boris{services()};
    QTemporaryDir files;
};

TEST_F(Attachments, PeersSaveWhatWasSentByteForByte) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::string head;
    };
    const Case cases[] = {
        {"one.bin", 1, "x"},
        {"whole.bin", 25165824, {}},       // the largest single blob
        {"chunked.bin", 25165825, {}},     // four chunks, the last of one byte
        {"Отчёт 2024.pdf", 30u << 20, "%PDF-1.7\n"},
    };
    for (const auto& c : cases) {
        const auto path = source_dir() / c.name;
        write_file(path, c.size, c.head);
        send_and_save(path);
        EXPECT_EQ(boris->message_attachment_mime(boris_row(QString::fromUtf8(c.name))),
                  QString(c.head.starts_with("%PDF") ? "application/pdf" : "application/octet-stream"));
    }
    // Nothing is left in Anna's offline queue folder.
    EXPECT_TRUE(fs::is_empty(fs::path(anna.dir.path().toStdString()) / "Quoralin" / "outbox-media"));
}

TEST_F(Attachments, RefusalsOnTheGuiThread) {
    const auto good = source_dir() / "ok.txt";
    write_file(good, 10);
    const auto tabbed = source_dir() / "a\tb.txt";
    write_file(tabbed, 10);
    const auto empty = source_dir() / "empty.txt";
    write_file(empty, 0);
    const auto over = source_dir() / "over.img";  // sparse: one byte past the largest file
    write_file(over, 536870913);
    struct Case {
        QString argument;
        const char* status;
    };
    const Case cases[] = {
        {QString::fromStdString(good.string()), "Выберите локальный файл"},  // a bare path
        {url_of(source_dir() / "missing.txt"), "Не удалось открыть выбранный файл"},
        {url_of(empty), "Размер файла должен быть от 1 байта до 512 МБ"},
        {url_of(over), "Размер файла должен быть от 1 байта до 512 МБ"},
        {url_of(tabbed), "Некорректное имя файла"},  // the encryption would refuse the name
    };
    for (const auto& c : cases) {
        anna->setStatus("before");
        anna->send_attachment(c.argument);
        EXPECT_EQ(anna->getStatus(), QString::fromUtf8(c.status)) << c.argument.toStdString();
        EXPECT_FALSE(anna->getBusy());
    }
    EXPECT_EQ(anna->getMessage_count(), 1);  // the first text only
    // A pending row cannot be saved yet, and a destination must be a file URL.
    server.fault({{"route", "POST /v1/blobs"}, {"status", 400}, {"count", 1}});
    anna->send_attachment(url_of(good));
    ASSERT_TRUE(anna.showed("Файл сохранён · отправим при появлении сети"));
    ASSERT_EQ(anna->getMessage_count(), 2);
    EXPECT_TRUE(anna->message_is_pending(1));
    anna->save_attachment(1, url_of(source_dir() / "x"));
    EXPECT_EQ(anna->getStatus(), u"Файл ещё находится в офлайн-очереди");
}

// Notes stay on the device and hold text only: a file or a voice note there is refused at once,
// with nothing staged, queued or uploaded.
TEST_F(Attachments, NotesRefuseFilesAndVoiceAtOnce) {
    const auto pdf = source_dir() / "счёт.pdf";
    write_file(pdf, 3000, "%PDF-1.4");
    anna->open_saved_messages();
    ASSERT_EQ(anna->getSelected_title(), u"Избранное");
    const QString refusal = QStringLiteral("В Избранном хранится только текст: файлы и голосовые сюда не сохраняются");
    anna->send_attachment(url_of(pdf));
    EXPECT_EQ(anna->getStatus(), refusal);
    EXPECT_FALSE(anna->getBusy());
    anna->start_voice_recording();
    EXPECT_EQ(anna->getStatus(), refusal);
    EXPECT_FALSE(anna->getRecording());
    EXPECT_EQ(anna->getMessage_count(), 0);
    EXPECT_EQ(quoralin::client_core::store::pending_send_count(*anna->state().store).value(), 0u);
    const auto staging = fs::path(anna.dir.path().toStdString()) / "Quoralin" / "outbox-media";
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
    // A note's text is still kept there.
    ASSERT_TRUE(anna->send_message("заметка"));
    EXPECT_EQ(anna->getStatus(), u"Сохранено в Избранное");
}

// A file that never left the device (its upload failed) is deleted whole: its row, its queue
// item and its staged copy go, and the peer receives neither the file nor a deletion.
TEST_F(Attachments, DeletingAnUnsentFileRemovesItAndSendsNothing) {
    const auto path = source_dir() / "черновик.pdf";
    write_file(path, 2000, "%PDF-1.4");
    server.fault({{"route", "POST /v1/blobs"}, {"status", 400}, {"count", 1}});
    anna->send_attachment(url_of(path));
    ASSERT_TRUE(anna.showed("Файл сохранён · отправим при появлении сети"));
    ASSERT_EQ(anna->getMessage_count(), 2);
    ASSERT_TRUE(anna->message_is_pending(1));
    const auto staging = fs::path(anna.dir.path().toStdString()) / "Quoralin" / "outbox-media";
    ASSERT_FALSE(fs::is_empty(staging));
    anna->delete_message_by_id(anna->message_event_id(1));
    EXPECT_EQ(anna->getStatus(), u"Сообщение удалено");
    EXPECT_EQ(anna->getMessage_count(), 1);
    EXPECT_TRUE(fs::is_empty(staging));
    EXPECT_EQ(quoralin::client_core::store::pending_send_count(*anna->state().store).value(), 0u);
    // Boris gets the next text and nothing before it.
    ASSERT_TRUE(anna->send_message("после файла"));
    ASSERT_TRUE(process_events_until([&] {
        quoralin::backend::reload_models(*boris);
        return boris.find("после файла") >= 0;
    }, kWaitMs));
    EXPECT_EQ(boris->getMessage_count(), 2) << "only the two texts";
    for (int i = 0; i < boris->getMessage_count(); ++i) EXPECT_FALSE(boris->message_is_attachment(i));
}

// While its upload runs the file may reach the peer at any moment: a deletion then is refused
// for that reason, and the file goes out whole.
TEST_F(Attachments, AFileBeingUploadedIsNotDeletedUnderTheUpload) {
    const auto path = source_dir() / "в пути.txt";
    write_file(path, 500);
    server.fault({{"route", "POST /v1/blobs"}, {"delay_ms", 3000}, {"count", 1}});
    anna->send_attachment(url_of(path));
    ASSERT_TRUE(process_events_until([&] { return anna->getMessage_count() == 2; }, kWaitMs));
    ASSERT_TRUE(anna->message_is_pending(1));
    // The upload has claimed its row (the server holds the blob back for 3 s).
    const auto db = fs::path(anna.dir.path().toStdString()) / "Quoralin" / "client.sqlite3";
    ASSERT_TRUE(process_events_until([&] { return upload_state(db) == "in_flight"; }, kWaitMs));
    anna->delete_message_by_id(anna->message_event_id(1));
    EXPECT_EQ(anna->getStatus(), u"Файл сейчас отправляется · удалите его после отправки");
    EXPECT_EQ(anna->getMessage_count(), 2);
    ASSERT_TRUE(anna.showed("Файл доставлен в облако", kWaitMs * 2)) << shown(anna);
    EXPECT_GE(boris_row("в пути.txt"), 0);
}

// The flush may send older queued items: only the file's own row tells whether it went out.
TEST_F(Attachments, DeliveredMeansTheFilesOwnRow) {
    *anna_flush = [](const quoralin::backend::MessageSendJob&) {
        return quoralin::backend::StepResult<std::size_t>(std::size_t{1});  // "something was sent"
    };
    server.fault({{"route", "POST /v1/blobs"}, {"status", 400}, {"count", 1}});
    const auto path = source_dir() / "late.txt";
    write_file(path, 100);
    anna->send_attachment(url_of(path));
    ASSERT_TRUE(anna.showed("Файл сохранён · отправим при появлении сети"));
}

// Another flush of the same backend (the sync loop's pass, a text's worker) may take the file's
// row before the send's own flush does. The send answers when that flush has settled the row,
// however long it holds it: meanwhile it shows nothing, and then it shows what became of the row.
TEST_F(Attachments, AnswersWhenTheFlushHoldingTheFilesRowEnds) {
    namespace store = quoralin::client_core::store;
    namespace backend = quoralin::backend;
    struct Holder {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::thread thread;
        std::atomic<int> claimed{0};  // set once the holding flush runs: 1 with the file's row, 2 without
        void let_go() {
            if (!thread.joinable()) return;
            release.set_value();
            thread.join();
        }
        ~Holder() { let_go(); }
    };
    auto holder = std::make_shared<Holder>();
    *anna_flush = [holder, calls = std::make_shared<std::atomic<int>>(0)](
                      const backend::MessageSendJob& job) -> backend::StepResult<std::size_t> {
        if ((*calls)++ > 0) return backend::builtin_flush(job);
        // The holding flush claims every due row and keeps them until the test lets it go; then it
        // gives them back and sends them for real.
        auto running = std::make_unique<backend::OutboxFlushes::Running>(*job.services->outbox_flushes);
        auto claimed = store::claim_outbox_batch(job.store, backend::now_epoch_ms(), 32);
        std::vector<store::QueueLease> leases;
        bool took_row = false;
        if (claimed)
            for (const auto& c : *claimed) {
                leases.push_back(c.lease());
                took_row = took_row || c.client_event_id == job.client_event_id;
            }
        holder->thread = std::thread(
            [running = std::move(running), leases, job, released = holder->released]() mutable {
                released.wait();
                (void)store::release_outbox_claims(job.store, leases);
                (void)backend::builtin_flush(job);
                running.reset();
            });
        holder->claimed = took_row ? 1 : 2;
        return std::size_t{0};  // the send's own flush finds nothing due
    };
    const auto path = source_dir() / "занято.txt";
    write_file(path, 300);
    anna.statuses.clear();
    anna->send_attachment(url_of(path));
    ASSERT_TRUE(process_events_until([&] { return holder->claimed.load() != 0; }, kWaitMs)) << shown(anna);
    ASSERT_EQ(holder->claimed.load(), 1) << "the holding flush has the file's row";
    // Held past ten seconds: the send waits for the flush that holds its row, not for a time.
    EXPECT_FALSE(process_events_until([&] { return !anna->getBusy(); }, 10500)) << shown(anna);
    holder->let_go();
    ASSERT_TRUE(anna.showed("Файл доставлен в облако")) << shown(anna);
    EXPECT_FALSE(anna->getBusy());
    EXPECT_EQ(std::count(anna.statuses.begin(), anna.statuses.end(),
                         QStringLiteral("Файл сохранён · отправим при появлении сети")),
              0)
        << shown(anna);
    EXPECT_GE(boris_row("занято.txt"), 0);
}

// The queued row shows with its preview while the upload is still running, not only when the
// send is over.
TEST_F(Attachments, QueuedPictureShowsBeforeItsUploadEnds) {
    const auto path = source_dir() / "море.png";
    QImage picture(800, 600, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(QString::fromStdString(path.string()), "PNG"));
    server.fault({{"route", "POST /v1/blobs"}, {"delay_ms", 3000}, {"count", 1}});
    anna.statuses.clear();
    anna->send_attachment(url_of(path));
    const auto queued_row = [&] {
        for (int i = 0; i < anna->getMessage_count(); ++i)
            if (anna->message_is_attachment(i)) return i;
        return -1;
    };
    ASSERT_TRUE(process_events_until([&] { return queued_row() >= 0; }, kWaitMs));
    const int row = queued_row();
    EXPECT_TRUE(anna->message_is_pending(row));
    EXPECT_TRUE(anna->getBusy()) << "the upload is still held at the server";
    EXPECT_TRUE(anna->message_attachment_thumbnail_data_url(row).startsWith(u"data:image/jpeg;base64,"));
    EXPECT_DOUBLE_EQ(anna->message_attachment_ratio(row), 4.0 / 3.0);
    EXPECT_EQ(anna->message_attachment_name(row), u"море.png");
    ASSERT_TRUE(anna.showed("Файл доставлен в облако", kWaitMs * 2)) << shown(anna);
    EXPECT_FALSE(anna->message_is_pending(queued_row()));
    EXPECT_DOUBLE_EQ(anna->message_attachment_ratio(queued_row()), 4.0 / 3.0);
}

// A transfer cut in the middle leaves nothing at the cache path; a finished open is kept, and the
// next open of the same message asks the server nothing.
TEST_F(Attachments, OpenIsCachedOnlyWhenComplete) {
    const auto path = source_dir() / "clip.mp4";
    write_file(path, 4 * 8388608 + 1);  // five chunks
    anna->send_attachment(url_of(path));
    ASSERT_TRUE(anna.showed("Файл доставлен в облако", kWaitMs * 3));
    const int row = boris_row("clip.mp4");
    ASSERT_GE(row, 0);
    ASSERT_EQ(boris->message_attachment_media_kind(row), u"video");

    // Twice: a GET broken on a kept connection is asked once more on a new one.
    server.fault({{"route", "GET /v1/blobs/{id}"}, {"reset", true}, {"count", 2}, {"after", 2}});
    boris.statuses.clear();
    boris->open_attachment(row);
    EXPECT_TRUE(boris->getBusy());
    ASSERT_TRUE(process_events_until([&] { return !boris->getBusy(); }, kWaitMs));
    EXPECT_TRUE(boris->getStatus().startsWith(u"Загрузка вложения: ")) << boris->getStatus().toStdString();
    EXPECT_FALSE(boris->getMedia_viewer_open());
    ASSERT_TRUE(fs::exists(media_cache(boris)));
    EXPECT_TRUE(fs::is_empty(media_cache(boris)));  // neither the file nor a partial one

    boris->open_attachment(row);
    ASSERT_TRUE(boris.showed("Вложение готово", kWaitMs * 3));
    EXPECT_TRUE(boris->getMedia_viewer_open());
    EXPECT_EQ(boris->getMedia_viewer_kind(), u"video");
    EXPECT_EQ(boris->getMedia_viewer_name(), u"clip.mp4");
    const fs::path cached = QUrl(boris->getMedia_viewer_source()).toLocalFile().toStdString();
    EXPECT_EQ(cached.filename().string(), QUrl(boris->getMedia_viewer_source()).fileName().toStdString());
    EXPECT_EQ(cached.extension(), ".mp4");
    EXPECT_TRUE(same_files(path, cached));

    // Every blob request would fail now: the second open must not make one.
    server.fault({{"route", "GET /v1/blobs/{id}"}, {"status", 500}, {"count", 100}});
    boris->close_attachment_viewer();
    boris.statuses.clear();
    boris->open_attachment(row);
    ASSERT_TRUE(boris.showed("Вложение готово"));
    EXPECT_TRUE(boris->getMedia_viewer_open());
    // A plain file is not opened: the window offers the save dialog for it.
    const auto text = source_dir() / "notes.txt";
    write_file(text, 5);
    anna->send_attachment(url_of(text));
    const int text_row = boris_row("notes.txt");
    ASSERT_GE(text_row, 0);
    boris->setStatus("before");
    boris->open_attachment(text_row);
    EXPECT_EQ(boris->getStatus(), u"before");
    EXPECT_FALSE(boris->getBusy());
}

// A save goes through a temporary file beside the destination: whatever fails, the user's file
// of that name is left as it was and no partial file stays in the folder.
TEST_F(Attachments, FailedSaveKeepsTheFileThatWasThere) {
    const auto small = source_dir() / "small.bin";
    write_file(small, 1000);
    const auto large = source_dir() / "large.bin";
    write_file(large, 25165825);  // four chunks
    for (const auto& path : {small, large}) {
        anna.statuses.clear();
        anna->send_attachment(url_of(path));
        ASSERT_TRUE(anna.showed("Файл доставлен в облако", kWaitMs * 3)) << shown(anna);
    }
    const int small_row = boris_row("small.bin"), large_row = boris_row("large.bin");
    ASSERT_GE(small_row, 0);
    ASSERT_GE(large_row, 0);

    const fs::path folder = fs::path(boris.dir.path().toStdString()) / "saves";
    fs::create_directories(folder / "a folder");
    const fs::path mine = folder / "mine.bin";
    const auto folder_listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    struct Case {
        const char* what;
        int row;
        nlohmann::json fault;  // none when null
        fs::path destination;
        const char* status;    // the whole text, or its start when it ends in ": "
        bool short_of_space = false;  // writes past 10 MiB fail, as on a full disk
    };
    const Case cases[] = {
        {"whole blob answered 500", small_row, {{"route", "GET /v1/blobs/{id}"}, {"status", 500}, {"count", 1}}, mine,
         "Скачивание файла: blob download returned HTTP 500"},
        // Twice: a GET broken on a kept connection is asked once more on a new one.
        {"connection cut at the third chunk", large_row,
         {{"route", "GET /v1/blobs/{id}"}, {"reset", true}, {"count", 2}, {"after", 2}}, mine, "Скачивание файла: "},
        {"folder that does not exist", small_row, nullptr, folder / "missing" / "x.bin",
         "Сохранение файла: файл или папка не найдены"},
        {"a folder at the destination", small_row, nullptr, folder / "a folder", "Сохранение файла: "},
        {"disk full after 10 MiB", large_row, nullptr, mine, "Сохранение файла: файл слишком велик", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream(mine, std::ios::binary | std::ios::trunc) << "the user's own file";
        }
        const auto before = folder_listing();
        if (!c.fault.is_null()) server.fault(c.fault);
        rlimit unlimited{};
        ::getrlimit(RLIMIT_FSIZE, &unlimited);
        if (c.short_of_space) {
            std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
            rlimit limited = unlimited;
            limited.rlim_cur = 10u << 20;
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        boris.statuses.clear();
        boris->save_attachment(c.row, url_of(c.destination));
        const bool done = process_events_until([&] { return !boris->getBusy(); }, kWaitMs * 3);
        ::setrlimit(RLIMIT_FSIZE, &unlimited);
        ASSERT_TRUE(done);
        // Among the texts shown since the save began: a sync pass may have written over it since.
        const std::string expected = c.status;
        std::string seen;
        bool matched = false;
        for (const auto& shown_text : boris.statuses) {
            const std::string status = shown_text.toStdString();
            seen += "\n  " + status;
            matched = matched || (expected.ends_with(": ") ? status.starts_with(expected) && status.size() > expected.size()
                                                            : status == expected);
        }
        EXPECT_TRUE(matched) << "expected " << expected << ", shown:" << seen;
        EXPECT_EQ(folder_listing(), before);
        std::ifstream in(mine, std::ios::binary);
        const std::string kept(std::istreambuf_iterator<char>(in), {});
        EXPECT_TRUE(kept == "the user's own file") << "now " << kept.size() << " bytes";
        EXPECT_TRUE(fs::is_directory(folder / "a folder"));
    }

    // A save that succeeds replaces the file, with the permissions of any new file there.
    boris.statuses.clear();
    boris->save_attachment(large_row, url_of(mine));
    ASSERT_TRUE(process_events_until([&] { return !boris->getBusy(); }, kWaitMs * 3));
    EXPECT_TRUE(boris.showed("Файл сохранён"));
    EXPECT_TRUE(same_files(large, mine));
    const auto fresh = folder / "fresh";
    std::ofstream(fresh).put('x');
    EXPECT_EQ(fs::status(mine).permissions(), fs::status(fresh).permissions());

    // The client makes its own files private by default; a file the user saves still gets the
    // permissions of the mask the process started with.
    quoralin::platform::create_private_files_by_default();
    boris.statuses.clear();
    boris->save_attachment(large_row, url_of(mine));
    const bool saved_again = process_events_until([&] { return !boris->getBusy(); }, kWaitMs * 3);
    const auto started_with = quoralin::platform::mode_under_user_mask(0777);
    if (started_with) ::umask(static_cast<mode_t>(~*started_with & 0777));
    ASSERT_TRUE(saved_again);
    EXPECT_TRUE(boris.showed("Файл сохранён"));
    EXPECT_EQ(fs::status(mine).permissions(), fs::status(fresh).permissions());
}

}  // namespace
