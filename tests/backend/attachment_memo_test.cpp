// The attachment accessors' memo: answers stay those of the row as it is now, across reloads
// that change a row's body under the same client event id and past the memo's capacity.
#include <gtest/gtest.h>

#include <string>

#include <quoralin/records/encoding.hpp>

#include "quoralin/backend/attachment_memo.hpp"

namespace {

namespace backend = quoralin::backend;
namespace store = quoralin::client_core::store;

store::Uuid id(int n) {
    std::array<std::uint8_t, 16> b{};
    b[14] = std::uint8_t(n >> 8);
    b[15] = std::uint8_t(n);
    return store::Uuid(b);
}

std::string png_b64(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> b = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (const std::uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
    b.resize(33, 0);
    return quoralin::records::base64_encode_unpadded(b);
}

store::LocalMessage row(int n, const std::string& raw, bool pending = false) {
    store::LocalMessage m;
    m.client_event_id = id(n);
    m.content_kind = "attachment";
    m.raw_body.assign(raw.begin(), raw.end());
    m.pending = pending;
    return m;
}

std::string body(const std::string& name, std::uint32_t w, std::uint32_t h) {
    return R"({"file_name":")" + name + R"(","mime":"image/png","size":2048,"thumbnail_data":")" + png_b64(w, h) +
           R"(","thumbnail_mime":"image/png"})";
}

TEST(AttachmentMemo, AnswersFollowTheRowAcrossReloads) {
    backend::AttachmentMemo memo;
    const std::optional<store::ClientStore> no_store;
    const auto queued = row(1, body("a.png", 4, 3), true);
    EXPECT_DOUBLE_EQ(memo.details(queued, no_store, 1).ratio, 4.0 / 3.0);
    EXPECT_EQ(memo.details(queued, no_store, 1).size, QStringLiteral("2.0 KB"));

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
        const auto& d = memo.details(c.now, no_store, ++revision);
        EXPECT_EQ(d.name, c.name) << c.what;
        EXPECT_DOUBLE_EQ(d.ratio, c.ratio) << c.what;
    }
}

TEST(AttachmentMemo, PastCapacityEveryRowStillAnswersItself) {
    backend::AttachmentMemo memo;
    const std::optional<store::ClientStore> no_store;
    const int rows = int(backend::AttachmentMemo::kCapacity) * 2 + 7;
    for (int pass = 0; pass < 2; ++pass) {
        for (int n = 0; n < rows; ++n) {
            const auto& d = memo.details(row(n, body("f" + std::to_string(n) + ".png", 1 + n, 7)), no_store, 1);
            ASSERT_EQ(d.name, QString::fromStdString("f" + std::to_string(n) + ".png")) << n;
            ASSERT_DOUBLE_EQ(d.ratio, (1.0 + n) / 7.0) << n;
        }
    }
    EXPECT_LE(memo.size(), backend::AttachmentMemo::kCapacity);
}

}  // namespace
