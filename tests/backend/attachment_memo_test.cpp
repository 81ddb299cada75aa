// The attachment accessors' memo: answers stay those of the row as it is now, across reloads
// that change a row's body under the same client event id and past the memo's capacity.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <QImage>
#include <QTemporaryDir>

#include <quoralin/records/encoding.hpp>

#include "quoralin/backend/attachment_memo.hpp"

namespace {

namespace backend = quoralin::backend;
namespace store = quoralin::client_core::store;

// Puts n into the last two bytes, high byte first, so ids differ for n from 0 to 65535: 258 gives
// 1 and 2.
store::Uuid id(int n) {
    std::array<std::uint8_t, 16> b{};
    b[14] = std::uint8_t(n >> 8);
    b[15] = std::uint8_t(n);
    return store::Uuid(b);
}

// Builds only a PNG's first 33 bytes, with width and height in the header and the rest zero, which
// is enough to read the dimensions but not to decode a picture. Since 33 bytes give 44 base64
// characters, pictures of different size yield texts of the same length.
std::string png_b64(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> b = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (const std::uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
    b.resize(33, 0);
    return quoralin::records::base64_encode_unpadded(b);
}

// The same n gives the same client event id, which lets a test change a row's body while it stays
// the same row.
store::LocalMessage row(int n, const std::string& raw, bool pending = false) {
    store::LocalMessage m;
    m.client_event_id = id(n);
    m.content_kind = "attachment";
    m.raw_body.assign(raw.begin(), raw.end());
    m.pending = pending;
    return m;
}

// The name goes into the JSON unescaped, so it must hold no quotes or backslashes.
std::string body(const std::string& name, std::uint32_t w, std::uint32_t h) {
    return R"({"file_name":")" + name + R"(","mime":"image/png","size":2048,"thumbnail_data":")" + png_b64(w, h) +
           R"(","thumbnail_mime":"image/png"})";
}

TEST(AttachmentMemo, AnswersFollowTheRowAcrossReloads) {
    backend::AttachmentMemo memo;
    const auto queued = row(1, body("a.png", 4, 3), true);
    EXPECT_DOUBLE_EQ(memo.details(queued, 1).ratio, 4.0 / 3.0);
    // 2048 bytes divided by 1024 give 2.0.
    EXPECT_EQ(memo.details(queued, 1).size, QStringLiteral("2.0 KB"));

    // The rows run in order through one memo, each meeting what the row before left there. The
    // body for "b.png" at 4 by 9 has exactly as many bytes as that for "a.png" at 4 by 3, so a
    // comparison by length alone would fail here. The broken body expects an empty name and the
    // ratio 1.6.
    struct Case {
        const char* what;
        store::LocalMessage now;
        QString name;
        double ratio;
    } cases[] = {
        {"same body after a reload", row(1, body("a.png", 4, 3), true), QStringLiteral("a.png"), 4.0 / 3.0},
        {"sent: no longer pending, same body", row(1, body("a.png", 4, 3), false), QStringLiteral("a.png"), 4.0 / 3.0},
        {"body of the same length changed", row(1, body("b.png", 4, 9), false), QStringLiteral("b.png"), 4.0 / 9.0},
        {"body of another length", row(1, body("longer.png", 16, 9), false), QStringLiteral("longer.png"), 16.0 / 9.0},
        {"not JSON any more", row(1, "{", false), QString(), 1.6},
    };
    int revision = 1;
    for (const auto& c : cases) {
        // The revision is raised before each call, so every case counts as seen after a reload: 2,
        // 3 and so on.
        const auto& d = memo.details(c.now, ++revision);
        EXPECT_EQ(d.name, c.name) << c.what;
        EXPECT_DOUBLE_EQ(d.ratio, c.ratio) << c.what;
    }
}

// A queued row without a preview in its body shows one made from the staged copy its row names,
// and follows the row to another copy under the same body.
TEST(AttachmentMemo, QueuedRowPreviewComesFromTheStagedCopyItNames) {
    QTemporaryDir dir;
    const auto picture = [&](const char* name, int w, int h) {
        const auto path = std::filesystem::path(dir.path().toStdString()) / name;
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        EXPECT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
        return path.string();
    };
    const std::string wide = picture("wide.png", 400, 200), tall = picture("tall.png", 200, 400);
    // A separate StagedPreviews makes the expected URLs, independent of the memo under test.
    backend::StagedPreviews fresh;
    const QString wide_url = fresh.data_url(wide, "image/png"), tall_url = fresh.data_url(tall, "image/png");
    ASSERT_FALSE(wide_url.isEmpty());
    // If both pictures gave one URL, the case with another copy would pass on a stale answer.
    ASSERT_NE(wide_url, tall_url);

    const std::string bare = R"({"file_name":"p.png","mime":"image/png","size":2048})";
    const auto queued = [&](const std::optional<std::string>& staged, const std::string& raw) {
        auto m = row(1, raw, true);
        m.staged_path = staged;
        return m;
    };
    struct Case {
        const char* what;
        store::LocalMessage now;
        QString preview;
    } cases[] = {
        {"staged copy named", queued(wide, bare), wide_url},
        {"same body, another copy", queued(tall, bare), tall_url},
        {"no copy named", queued(std::nullopt, bare), QString()},
        {"the body's own preview wins", queued(wide, body("p.png", 4, 3)), QStringLiteral("data:image/png;base64,") +
                                                                               QString::fromStdString(png_b64(4, 3))},
    };
    backend::AttachmentMemo memo;
    int revision = 1;
    for (const auto& c : cases) {
        EXPECT_EQ(memo.details(c.now, ++revision).thumbnail_data_url, c.preview) << c.what;
        // Asked at the same revision, the answer has to be the same as the first.
        EXPECT_EQ(memo.details(c.now, revision).thumbnail_data_url, c.preview) << c.what << ", asked again";
    }
    EXPECT_EQ(backend::compute_attachment_row_details(queued(wide, bare)).thumbnail_data_url, QString())
        << "without the previews no staged file is read";
}

TEST(AttachmentMemo, PastCapacityEveryRowStillAnswersItself) {
    backend::AttachmentMemo memo;
    // More than twice the capacity, so not every row can be held and the second pass has to work
    // some out again.
    const int rows = int(backend::AttachmentMemo::kCapacity) * 2 + 7;
    for (int pass = 0; pass < 2; ++pass) {
        for (int n = 0; n < rows; ++n) {
            // The width 1 + n over 7 gives each row its own ratio, 1.0 for n = 6, so an answer
            // taken from another row shows.
            const auto& d = memo.details(row(n, body("f" + std::to_string(n) + ".png", 1 + n, 7)), 1);
            ASSERT_EQ(d.name, QString::fromStdString("f" + std::to_string(n) + ".png")) << n;
            ASSERT_DOUBLE_EQ(d.ratio, (1.0 + n) / 7.0) << n;
        }
    }
    EXPECT_LE(memo.size(), backend::AttachmentMemo::kCapacity);
}

}  // namespace
