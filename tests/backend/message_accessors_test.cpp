// Message accessors over a seeded store, and the text and content rules behind them.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDateTime>
#include <QImage>

#include <filesystem>
#include <fstream>
#include <functional>

#include <quoralin/records/encoding.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/queues.hpp>
#include <quoralin/store/read_state.hpp>

#include "quoralin/backend/attachment_memo.hpp"
#include "quoralin/backend/message_content.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "seeded_store.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;
namespace attachment_details = quoralin::attachment_details;

// Puts messages into a store, loads them into a backend and checks what the row accessors answer
// about bodies, days, replies, attachments, voice bars and previews. Messages enter as received
// events, local events or queued uploads, and reload_models brings them into the timeline, so a
// test calls it after changing messages or a staged file and before reading rows. The picture
// helpers work with known pixel sizes, which is how a preview is told from another. Text repair,
// size formats, image headers and the preview cache are tested without a store.
std::string png_base64(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // Left without the trailing "=" signs because the header test decodes this with
    // base64_decode_unpadded.
    return png.toBase64(QByteArray::OmitTrailingEquals).toStdString();
}

// Decodes what follows the comma of a data URL as a JPEG and answers its pixel size. An empty URL
// or bytes that do not decode give an invalid QSize, which equals the QSize() that the staged file
// steps expect for "no preview".
QSize preview_size(const QString& url) {
    QImage decoded;
    if (!decoded.loadFromData(QByteArray::fromBase64(url.mid(url.indexOf(u',') + 1).toLatin1()), "JPEG")) return {};
    return decoded.size();
}

// Has to return void, because ASSERT_TRUE leaves the function with a plain return. A failed write
// marks the test as failed and ends this helper, but the caller goes on.
void save_picture(const std::filesystem::path& path, int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::blue);
    ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
}

class MessageAccessorTest : public ::testing::Test, public SeededStore {
protected:
    // All rows of these tests go into conversation uid(10), the only one, without selecting it
    // first.
    void SetUp() override {
        add_account();
        add_conversation(uid(10), "Чат", 1000, uid(2));
    }
    // Stores the rows before the backend is made and loads them, so the answer can be read by row
    // number at once. Only the newest 50 are loaded at first: given 63 rows, row 0 is the
    // fourteenth.
    std::unique_ptr<ChatBackend> loaded(const std::vector<Received>& rows) {
        receive(uid(10), rows);
        auto b = make_backend();
        backend::reload_models(*b);
        return b;
    }
    // A w×h picture queued with a body that carries no preview; answers its staged path.
    std::filesystem::path queue_bare_picture(int id, int w, int h) {
        // The path is the same on every call, so a second call in one test would replace the first
        // picture.
        const auto staged = data_folder() / "staged.png";
        save_picture(staged, w, h);
        // The size is written by hand and is the figure behind the "4.0 KB" expected later. With
        // no thumbnail fields here, a preview can only come from the staged file.
        const std::string preview = R"({"file_name":"big.png","mime":"image/png","size":4096})";
        // EXPECT and not ASSERT, since a function that returns a value cannot use the latter.
        EXPECT_TRUE(store::enqueue_pending_upload(db(), uid(id), uid(10), "attachment", staged, "big.png", "image/png",
                                                  std::nullopt, bytes(preview), 1700000000000));
        return staged;
    }
};

TEST(Mojibake, RepairTable) {
    // The broken texts are UTF-8 bytes read as Windows-1251, which turns each Cyrillic letter into
    // two characters: "Р°" stands for the bytes D0 B0, which are "а". A repair writes the
    // characters back as those bytes and reads them as UTF-8. The text stays as it is when it
    // holds a single marker, a character without a Windows-1251 code, or bytes that stop inside a
    // character.
    struct Case {
        QString input;
        QString expected;
    } cases[] = {
        {QStringLiteral("РџСЂРёРІРµС‚"), QStringLiteral("Привет")},
        {QStringLiteral("РїСЂРёРІРµС‚, РјРёСЂ"), QStringLiteral("привет, мир")},
        {QStringLiteral("Рёма"), QStringLiteral("Рёма")},                       // one marker
        {QStringLiteral("РїСЂРёРІРµС‚ 🙂"), QStringLiteral("РїСЂРёРІРµС‚ 🙂")},  // no Windows-1251 code
        {QStringLiteral("Р°Р°"), QStringLiteral("аа")},
        {QStringLiteral("вЂ”РѕРє"), QStringLiteral("—ок")},
        {QStringLiteral("Р°Р"), QStringLiteral("Р°Р")},  // the bytes end inside a character
        {QStringLiteral("plain text"), QStringLiteral("plain text")},
        {QString(), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        EXPECT_EQ(backend::repair_mojibake(c.input), c.expected);
    }
}

TEST(AttachmentSize, FormatTable) {
    // The unit is chosen before rounding, so 1048575 stays "1024.0 KB" and does not become "1.0
    // MB". Exact halves go to the even digit: 1280 / 1024 = 1.25 gives "1.2", and 1310720 does the
    // same in MB. There is no unit above MB, as the largest value shows.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},           {512, "512 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},
        {1280, "1.2 KB"},     {1536, "1.5 KB"},         {1331, "1.3 KB"},        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},  {12582912, "12.0 MB"},    {1363149, "1.3 MB"},     {1310720, "1.2 MB"},
        {UINT64_MAX, "17592186044416.0 MB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(attachment_details::format_attachment_size(bytes), text) << bytes;
}

TEST(ImageDimensions, HeadersOfEachFormat) {
    const auto decode = [](const std::string& b64) { return *quoralin::records::base64_decode_unpadded(b64); };
    EXPECT_EQ(attachment_details::png_dimensions(decode(png_base64(7, 3))),
              std::optional(attachment_details::Dimensions{7, 3}));
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    const std::vector<std::uint8_t> jpeg_bytes(jpeg.begin(), jpeg.end());
    EXPECT_EQ(attachment_details::jpeg_dimensions(jpeg_bytes), std::optional(attachment_details::Dimensions{40, 30}));
    // A VP8X header stores each side less one, in three bytes with the lowest first: 99 and 49 at
    // offsets 24 and 27 mean 100 by 50. The 10 before them is the length of the chunk.
    std::vector<std::uint8_t> vp8x = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X',
                                      10, 0, 0, 0, 0, 0, 0, 0, 99, 0, 0, 49, 0, 0};
    EXPECT_EQ(attachment_details::webp_dimensions(vp8x), std::optional(attachment_details::Dimensions{100, 50}));
    // Begins like a JPEG but ends before any segment that holds the size.
    EXPECT_FALSE(attachment_details::jpeg_dimensions(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}));
    // Long enough to hold both sides, but without the PNG signature.
    EXPECT_FALSE(attachment_details::png_dimensions(std::vector<std::uint8_t>(30, 0)));
}

TEST_F(MessageAccessorTest, IndexRuleAndRowFields) {
    auto b = loaded({{uid(100), "text", "первое", 1700000000000, uid(2)},
                     {uid(101), "call_hangup", "{}", 1700000001000, uid(2)}});
    ASSERT_EQ(b->getMessage_count(), 2);
    // Any row below 0 reads row 0, here and in the ownership check further down; rows past the end
    // get a fallback instead.
    EXPECT_EQ(b->message_at(-5), QStringLiteral("первое"));
    EXPECT_EQ(b->message_event_id(0), QString::fromStdString(id_of(100)));
    EXPECT_EQ(b->message_sender_id(0), QString::fromStdString(id_of(2)));
    // The time is a double, which holds millisecond counts of this size exactly, so plain equality
    // will do.
    EXPECT_EQ(b->message_created_at_ms(0), 1700000000000.0);
    EXPECT_FALSE(b->message_is_own(-5));
    EXPECT_TRUE(b->message_is_call_event(1));
    EXPECT_FALSE(b->message_is_call_offer(1));
    EXPECT_EQ(b->message_content_kind(1), QStringLiteral("call_hangup"));
    // One past the end: every fallback.
    EXPECT_EQ(b->message_at(2), QString());
    EXPECT_FALSE(b->message_is_call_event(2));
    // These two fallbacks are not empty values. The ratio 1.6 is also what an attachment without a
    // usable preview gets; the bar height 3 lies just below the 4 to 21 that the formula for voice
    // notes without a waveform can give.
    EXPECT_DOUBLE_EQ(b->message_attachment_ratio(2), 1.6);
    EXPECT_EQ(b->message_voice_peak(2, 0), 3);
    EXPECT_EQ(b->message_time(2), QString());
    EXPECT_EQ(b->message_day_label(2), QString());
}

TEST_F(MessageAccessorTest, OwnNotesAndRepairedBodies) {
    auto b = make_backend();
    // The sender is the account's own device, which makes the row own. It is a local event and not
    // a queued upload, so it is not pending. The body is stored in its broken form, and the
    // accessor still answers the repaired word.
    ASSERT_TRUE(store::insert_local_event(db(), uid(10), uid(kOwnDevice), "text", bytes("РџСЂРёРІРµС‚")));
    backend::reload_models(*b);
    ASSERT_EQ(b->getMessage_count(), 1);
    EXPECT_TRUE(b->message_is_own(0));
    EXPECT_FALSE(b->message_is_pending(0));
    EXPECT_EQ(b->message_at(0), QStringLiteral("Привет"));
}

TEST_F(MessageAccessorTest, DayLabelsAndTimes) {
    // Labels are relative to the current day, so the times are built from the clock and not fixed.
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime yesterday(now.date().addDays(-1), QTime(9, 5));
    // 7 March of last year is older than yesterday on any day of the year, and its one-digit day
    // and month show the padding in "07.03.".
    const QDateTime earlier(QDate(now.date().year() - 1, 3, 7), QTime(12, 0));
    const QDateTime today(now.date(), QTime(0, 1));
    // The two rows of yesterday have to be neighbours: a label appears only where the day differs
    // from the row before, so the second gets none.
    auto b = loaded({{uid(100), "text", "a", earlier.toMSecsSinceEpoch()},
                     {uid(101), "text", "b", yesterday.toMSecsSinceEpoch()},
                     {uid(102), "text", "c", yesterday.toMSecsSinceEpoch() + 60000},
                     {uid(103), "text", "d", today.toMSecsSinceEpoch()}});
    EXPECT_EQ(b->message_day_label(0), QStringLiteral("07.03.") + QString::number(now.date().year() - 1));
    EXPECT_EQ(b->message_day_label(1), QStringLiteral("Вчера"));
    EXPECT_EQ(b->message_day_label(2), QString()) << "same day as the row before";
    EXPECT_EQ(b->message_day_label(3), QStringLiteral("Сегодня"));
    EXPECT_EQ(b->message_time(1), QStringLiteral("09:05"));
    // The labels change without a reload, so they are worded when asked for, in the language set
    // at that moment.
    b->setLanguage(QStringLiteral("en"));
    EXPECT_EQ(b->message_day_label(1), QStringLiteral("Yesterday"));
    EXPECT_EQ(b->message_day_label(3), QStringLiteral("Today"));
    EXPECT_EQ(b->message_day_label(-1), b->message_day_label(0)) << "the first row always has a label";
}

TEST_F(MessageAccessorTest, ReplyExcerpts) {
    const std::string long_body(300, 'x');
    auto reply_to = [](int target) { return "{\"target\":\"" + id_of(target) + "\",\"text\":\"ok\"}"; };
    // Rows 0 to 2 are the quoted messages and rows 3 to 8 the ones asked about. Id 999 belongs to
    // no row, and row 8 has the body of a reply under the text kind.
    auto b = loaded({{uid(100), "text", "  первая \n\t строка  "},
                     {uid(101), "text", " \n "},
                     {uid(102), "text", long_body},
                     {uid(110), "reply", reply_to(100)},
                     {uid(111), "reply", reply_to(101)},
                     {uid(112), "reply", reply_to(102)},
                     {uid(113), "reply", reply_to(999)},
                     {uid(114), "reply", "{\"target\":5}"},
                     {uid(115), "text", reply_to(100)}});
    const QString source = QStringLiteral("Исходное сообщение");
    // Each run of white space becomes one space and the ends are trimmed.
    EXPECT_EQ(b->message_reply_excerpt(3), QStringLiteral("первая строка"));
    EXPECT_EQ(b->message_reply_excerpt(4), source) << "only white space";
    // The 300 characters are cut to 120, with no ellipsis added.
    EXPECT_EQ(b->message_reply_excerpt(5), QString(120, u'x'));
    EXPECT_EQ(b->message_reply_excerpt(6), source) << "not loaded";
    // Having a reply depends on the row's own body, so it holds even when the target cannot be
    // found and the excerpt is the general wording.
    EXPECT_TRUE(b->message_has_reply(6));
    EXPECT_FALSE(b->message_has_reply(7)) << "target is not a string";
    EXPECT_EQ(b->message_reply_excerpt(7), QString());
    EXPECT_FALSE(b->message_has_reply(8)) << "only the reply kind has a target";
}

TEST_F(MessageAccessorTest, LoadReplyTargetWidensTheWindowAndEndsTheSearch) {
    std::vector<Received> rows{{uid(100), "text", "оригинал", 1700000000000}};
    for (int i = 0; i < 60; ++i) rows.push_back({uid(200 + i), "text", "шум", 1700000001000 + i});
    rows.push_back({uid(300), "reply", "{\"target\":\"" + id_of(100) + "\"}", 1700000009000});
    rows.push_back({uid(301), "reply", "{\"target\":\"" + id_of(999) + "\"}", 1700000009001});
    auto b = loaded(rows);
    ASSERT_EQ(b->getMessage_count(), 50);
    // There are 1 + 60 + 2 = 63 messages and the window holds the newest 50, which leaves out the
    // first 13. The reply, at position 61 counted from 0, is therefore row 61 - 13 = 48, and the
    // original is not loaded.
    const int reply = 48;
    ASSERT_TRUE(b->message_has_reply(reply));
    EXPECT_EQ(b->message_reply_excerpt(reply), QStringLiteral("Исходное сообщение")) << "older than the window";
    // A search in force, as if its filter had kept the reply row.
    b->state_mut().timeline.message_query = QStringLiteral("ответ");
    b->state_mut().timeline.message_query_fuzzy = true;
    b->setMessage_search_active(true);
    // Finding the target ends the search, raises the limit so that all 63 messages are loaded, and
    // keeps the target's id so that the view can go to its row.
    EXPECT_TRUE(b->load_reply_target(reply));
    EXPECT_FALSE(b->getMessage_search_active());
    EXPECT_TRUE(b->state().timeline.message_query.isEmpty());
    EXPECT_TRUE(b->state().timeline.message_query_fuzzy) << "the fuzzy flag stays";
    EXPECT_EQ(b->state().timeline.message_limit, 10000u);
    EXPECT_EQ(b->getMessage_count(), 63);
    EXPECT_EQ(b->state().timeline.restore_event_id, std::optional(uid(100)));
    EXPECT_EQ(b->restore_message_index(), 0) << "the quoted message, first of the widened window";

    // In the widened window row 62 is the reply to id 999, which the store does not hold, so even
    // the larger limit finds nothing and the status says so.
    EXPECT_FALSE(b->load_reply_target(62));
    EXPECT_EQ(b->getStatus(), QStringLiteral("Оригинал отсутствует в загруженной локальной истории"));
    EXPECT_FALSE(b->load_reply_target(0)) << "not a reply";
}

TEST_F(MessageAccessorTest, AttachmentsAndVoiceNotes) {
    const std::string pdf = R"({"mime":"application/pdf","file_name":"отчёт.pdf","size":1536})";
    const std::string image = R"({"mime":"image/png","file_name":"a.png","size":10,"thumbnail_mime":"image/png","thumbnail_data":")" +
                              png_base64(8, 4) + "\"}";
    // The bytes are the same PNG as above and would decode; the declared type alone decides that
    // there is no preview, and the ratio falls back with it.
    const std::string wrong_type = R"({"mime":"image/gif","thumbnail_mime":"image/gif","thumbnail_data":")" + png_base64(8, 4) + "\"}";
    // The manifest names the conversation and the event of the row that carries it, 10 and 104.
    // Its waveform has two values, which the bar checks below read.
    const std::string voice = R"({"version":1,"blob_id":")" + id_of(1) + R"(","conversation_id":")" + id_of(10) +
                              R"(","client_event_id":")" + id_of(104) +
                              R"(","mime":"audio/wav","duration_ms":1500,"waveform":[40,80],"plaintext_size":1,"ciphertext_size":1,"ciphertext_sha256":"","key":"","nonce":""})";
    auto b = loaded({{uid(100), "attachment", pdf},
                     {uid(101), "attachment", image},
                     {uid(102), "attachment", wrong_type},
                     {uid(103), "voice", "{}"},
                     {uid(104), "voice", voice},
                     {uid(105), "text", pdf}});
    EXPECT_TRUE(b->message_is_attachment(0));
    EXPECT_EQ(b->message_attachment_name(0), QStringLiteral("отчёт.pdf"));
    EXPECT_EQ(b->message_attachment_size(0), QStringLiteral("1.5 KB"));
    EXPECT_EQ(b->message_attachment_mime(0), QStringLiteral("application/pdf"));
    EXPECT_EQ(b->message_attachment_media_kind(0), QString());
    EXPECT_EQ(b->message_attachment_thumbnail_data_url(0), QString());
    EXPECT_DOUBLE_EQ(b->message_attachment_ratio(0), 1.6);

    EXPECT_EQ(b->message_attachment_media_kind(1), QStringLiteral("image"));
    EXPECT_TRUE(b->message_attachment_thumbnail_data_url(1).startsWith(QStringLiteral("data:image/png;base64,")));
    // Taken from the 8 by 4 thumbnail in the body: 8 / 4 = 2.
    EXPECT_DOUBLE_EQ(b->message_attachment_ratio(1), 2.0);
    EXPECT_EQ(b->message_attachment_thumbnail_data_url(2), QString()) << "only PNG, JPEG and WebP previews";
    EXPECT_DOUBLE_EQ(b->message_attachment_ratio(2), 1.6);

    EXPECT_TRUE(b->message_is_voice(3));
    // Without a waveform a height is made from the numbers alone, (bar * 11 + row * 7) % 18 + 4.
    // Here that is 54 % 18 + 4 = 4, and for bar 0 it is 21 % 18 + 4 = 7.
    EXPECT_EQ(b->message_voice_peak(3, 3), (3 * 11 + 3 * 7) % 18 + 4);
    EXPECT_EQ(b->message_voice_peak(3, -4), (3 * 7) % 18 + 4) << "bar below 0 reads bar 0";
    // With a waveform the stored value is answered unchanged, outside the range of the formula.
    EXPECT_EQ(b->message_voice_peak(4, 0), 40);
    EXPECT_EQ(b->message_voice_peak(4, 5), 80) << "bar 5 of a 2-byte waveform reads position 1";

    EXPECT_EQ(b->message_attachment_name(5), QStringLiteral("отчёт.pdf")) << "the name applies to any kind";
    EXPECT_EQ(b->message_attachment_mime(5), QString()) << "attachment info needs the attachment kind";
}

TEST_F(MessageAccessorTest, PendingUploadGetsAPreviewOfItsStagedFile) {
    queue_bare_picture(120, 1280, 640);
    auto b = make_backend();
    backend::reload_models(*b);
    ASSERT_EQ(b->getMessage_count(), 1);
    ASSERT_TRUE(b->message_is_pending(0));
    EXPECT_EQ(b->message_attachment_name(0), QStringLiteral("big.png"));
    EXPECT_EQ(b->message_attachment_size(0), QStringLiteral("4.0 KB"));
    // The staged picture is a PNG, but the preview made from it is a JPEG, unlike a thumbnail from
    // the body, which keeps its declared type.
    const QString url = b->message_attachment_thumbnail_data_url(0);
    ASSERT_TRUE(url.startsWith(QStringLiteral("data:image/jpeg;base64,"))) << url.left(40).toStdString();
    EXPECT_EQ(preview_size(url), QSize(640, 320)) << "fits 640 by 640";
    EXPECT_DOUBLE_EQ(b->message_attachment_ratio(0), 1.6) << "the ratio does not use that preview";
}

// The preview of a queued row's staged file is decoded once: reloads answer from what was made,
// until the file changes or goes.
TEST_F(MessageAccessorTest, StagedPreviewIsReadOnceAndFollowsItsFile) {
    const auto staged = queue_bare_picture(140, 1280, 640);
    auto b = make_backend();
    backend::reload_models(*b);
    ASSERT_EQ(b->getMessage_count(), 1);
    const QString first = b->message_attachment_thumbnail_data_url(0);
    EXPECT_EQ(preview_size(first), QSize(640, 320));

    // Other bytes of the same size and time, which would decode to nothing: neither a reload
    // nor rows scrolled through past what the row memo holds make the file be read again.
    const auto modified = std::filesystem::last_write_time(staged);
    const auto length = std::filesystem::file_size(staged);
    std::ofstream(staged, std::ios::binary | std::ios::trunc) << std::string(length, 'x');
    // Writing moved the file's time, so it is put back. With size and time as before, the file
    // counts as unchanged and the kept preview goes on answering for it.
    std::filesystem::last_write_time(staged, modified);
    auto& memo = b->state().media.attachment_memo;
    const std::string sent = R"({"file_name":"s.png","mime":"image/png","size":1,"thumbnail_data":")" + png_base64(4, 3) +
                             R"(","thumbnail_mime":"image/png"})";
    // One message more than the row memo holds, each with its own id, pushes the queued row out of
    // it. The next read of that row then has to be answered by the cache of staged previews.
    for (int n = 0; n < int(backend::AttachmentMemo::kCapacity) + 1; ++n) {
        store::LocalMessage other;
        other.client_event_id = uid(1000 + n);
        other.content_kind = "attachment";
        other.raw_body = bytes(sent);
        ASSERT_FALSE(memo.details(other, b->state().timeline.message_revision).thumbnail_data_url.isEmpty());
    }
    backend::reload_models(*b);
    EXPECT_EQ(b->message_attachment_thumbnail_data_url(0), first) << "the staged file was read again";

    // The steps build on one another: each changes the file the last one left, and a picture after
    // the removal shows that an empty answer is not kept for good. Previews are scaled to fit 640
    // by 640 in both directions: 600 by 900 gives 600 * 640 / 900 = 426.7, so 427 by 640, and 300
    // by 300 grows to 640 by 640.
    struct Step {
        const char* what;
        std::function<void()> change;
        QSize preview;
    } steps[] = {
        {"another picture staged", [&] { save_picture(staged, 600, 900); }, QSize(427, 640)},
        {"staged file removed", [&] { std::filesystem::remove(staged); }, QSize()},
        {"staged again", [&] { save_picture(staged, 300, 300); }, QSize(640, 640)},
        {"not a picture any more", [&] { std::ofstream(staged, std::ios::trunc) << "not a picture"; }, QSize()},
    };
    for (const auto& step : steps) {
        step.change();
        backend::reload_models(*b);
        const QString url = b->message_attachment_thumbnail_data_url(0);
        EXPECT_EQ(url.isEmpty(), !step.preview.isValid()) << step.what;
        EXPECT_EQ(preview_size(url), step.preview) << step.what;
    }
    // One path holds one entry, however often its file has changed.
    EXPECT_EQ(b->state().media.attachment_memo.staged_previews(), 1u);
}

// Past its capacity the cache drops the least recently used preview, and each file still
// answers with its own.
TEST(StagedPreviews, PastCapacityEachFileAnswersItself) {
    QTemporaryDir dir;
    backend::StagedPreviews previews;
    const int files = int(backend::StagedPreviews::kCapacity) + 9;
    const auto path = [&](int n) { return std::filesystem::path(dir.path().toStdString()) / (std::to_string(n) + ".png"); };
    // Each file gets its own height, so an answer taken from another file would show. The width is
    // already 640, so nothing is scaled as long as there are at most 640 files.
    for (int n = 0; n < files; ++n) save_picture(path(n), 640, 1 + n);
    // Going round in the same order through more files than fit means that each has been dropped
    // by the time the second pass asks for it, so that pass makes the previews again.
    for (int pass = 0; pass < 2; ++pass) {
        for (int n = 0; n < files; ++n)
            ASSERT_EQ(preview_size(previews.data_url(path(n), "image/png")), QSize(640, 1 + n)) << n;
    }
    EXPECT_EQ(previews.size(), backend::StagedPreviews::kCapacity);
}

// A row still in the offline queue opens its preview at once, without the network; the title
// falls back to "attachment" when the queued body names no file.
TEST_F(MessageAccessorTest, QueuedPictureOpensItsPreviewAtOnce) {
    const std::string thumb = png_base64(8, 6);
    struct Case {
        const char* what;
        std::string preview;
        bool opens;
        const char* name;
        const char* kind;
        const char* status;
    } cases[] = {
        {"named picture",
         R"({"file_name":"пляж.png","mime":"image/png","size":10,"thumbnail_data":")" + thumb +
             R"(","thumbnail_mime":"image/png"})",
         true, "пляж.png", "image", "before"},
        {"video whose body names no file",
         R"({"mime":"video/mp4","size":10,"thumbnail_data":")" + thumb + R"(","thumbnail_mime":"image/png"})", true,
         "attachment", "video", "before"},
        {"picture without a preview",
         R"({"file_name":"a.png","mime":"image/png","size":10,"thumbnail_data":null,"thumbnail_mime":null})", false,
         "", "", "Полный файл станет доступен после отправки"},
        {"plain file", R"({"file_name":"a.pdf","mime":"application/pdf","size":10})", false, "", "", "before"},
    };
    const auto staged = data_folder() / "staged.file";
    // Not a picture, so the staged file cannot supply a preview and what opens has to come from
    // the queued body. All four uploads share it.
    std::ofstream(staged) << "not a picture";
    int n = 0;
    for (const auto& c : cases) {
        // The name and type given to the queue are "x", yet the viewer is expected to show what
        // the body says, or "attachment" where it names no file. The times rise by one so that the
        // rows keep the order of the cases.
        auto queued = store::enqueue_pending_upload(db(), uid(130 + n), uid(10), "attachment", staged,
                                                    "x", "x", std::nullopt, bytes(c.preview), 1700000000000 + n);
        ASSERT_TRUE(queued) << queued.error().full();
        ++n;
    }
    auto b = make_backend();
    backend::reload_models(*b);
    ASSERT_EQ(b->getMessage_count(), n);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The loop variable refers into the array, so the distance from its start is the case
        // number, which is also the row.
        const int row = int(&c - cases);
        ASSERT_EQ(b->message_event_id(row), QString::fromStdString(id_of(130 + row)));
        // A known text makes an untouched status visible. Of the four, only the picture without a
        // preview replaces it.
        b->setStatus(QStringLiteral("before"));
        b->open_attachment(row);
        EXPECT_EQ(b->getMedia_viewer_open(), c.opens);
        EXPECT_EQ(b->getMedia_viewer_name(), QString::fromUtf8(c.name));
        EXPECT_EQ(b->getMedia_viewer_kind(), QString::fromUtf8(c.kind));
        EXPECT_EQ(b->getMedia_viewer_source(),
                  c.opens ? QStringLiteral("data:image/png;base64,") + QString::fromStdString(thumb) : QString());
        EXPECT_EQ(b->getStatus(), QString::fromUtf8(c.status));
        // Nothing was started in the background, whether or not the viewer opened.
        EXPECT_FALSE(b->getBusy());
        // Closing also clears the name and source, so the next case starts from an empty viewer.
        b->close_attachment_viewer();
        EXPECT_FALSE(b->getMedia_viewer_open());
        EXPECT_TRUE(b->getMedia_viewer_name().isEmpty() && b->getMedia_viewer_source().isEmpty());
    }
}

TEST(VoicePeak, FallbackOfTheFirstRow) {
    quoralin::client_core::store::LocalMessage row;
    row.content_kind = "voice";
    // The row has no body and so no waveform; row 0, bar 3 gives 33 % 18 + 4 = 19.
    EXPECT_EQ(backend::voice_peak(row, 0, 3), 19);
}

TEST_F(MessageAccessorTest, TranscriptsComeFromTheStore) {
    auto b = loaded({{uid(100), "voice", "{}"}, {uid(101), "voice", "{}"}});
    // Saved after the rows were loaded and with no reload after it, so the accessor has to look in
    // the store when it is called.
    ASSERT_TRUE(store::save_voice_transcript(db(), uid(100), "проверка связи", 1));
    EXPECT_EQ(b->message_transcript(0), QStringLiteral("проверка связи"));
    EXPECT_EQ(b->message_transcript(1), QString());
}

}  // namespace
