// The largest attachment, 512 MiB from a sparse file, from one backend to the other. Slow.
#include <gtest/gtest.h>

#include <QUrl>

#include <filesystem>
#include <fstream>

#include "quoralin/backend/model_reload.hpp"
#include "two_clients.hpp"

namespace {

using namespace quoralin::testing;
namespace fs = std::filesystem;

// Drives two clients over the same services: one sends a sparse file at the size limit, the other
// saves it, and the two files are compared block by block. The order matters: both clients are
// activated, the direct conversation is made and a text arrives before the receiver selects that
// conversation, because the attachment is then looked for among the rows of the selected one.
// Paths go to the backend as file URLs.
QString url_of(const fs::path& p) { return QUrl::fromLocalFile(QString::fromStdString(p.string())).toString(); }

TEST_F(TwoClients, LargestAttachmentArrivesByteForByte) {
    Client anna{services()}, boris{services()};
    activate(anna, "Анна");
    activate(boris, "Борис");
    anna->create_direct(boris->getDevice_id(), "Борис");
    ASSERT_TRUE(process_events_until([&] { return !anna->getBusy(); }, kWaitMs));
    ASSERT_TRUE(anna->send_message("большой файл"));
    ASSERT_TRUE(process_events_until([&] { return boris->getConversation_count() == 1; }, kWaitMs));
    boris->select_conversation(0);

    QTemporaryDir files;
    const fs::path source = fs::path(files.path().toStdString()) / "disk.img";
    {
        std::ofstream out(source, std::ios::binary);
        out << "head";
    }
    // Growing the file leaves the space after the head unwritten; it reads back as zeros.
    fs::resize_file(source, 536870912);
    {
        // Opened for reading too, because a stream opened for output alone would cut the file to
        // nothing.
        std::fstream out(source, std::ios::binary | std::ios::in | std::ios::out);
        // Across every chunk border; the file stays exactly at the limit.
        for (std::uint64_t at = 8388608 - 2; at + 4 <= 536870912; at += 8388608) {
            // Each mark starts two bytes before a multiple of 8388608, the first at 8388606, so
            // "ed" ends one chunk and "ge" begins the next. No mark goes at 536870910: its four
            // bytes would pass the end and make the file larger.
            out.seekp(static_cast<std::streamoff>(at));
            out << "edge";
        }
    }
    ASSERT_EQ(fs::file_size(source), 536870912u);
    anna->send_attachment(url_of(source));
    ASSERT_EQ(anna->getStatus(), u"Сохраняем файл в очередь…");  // accepted, not refused
    ASSERT_TRUE(anna.showed("Файл доставлен в облако", 600000)) << anna->getStatus().toStdString();
    int row = -1;
    ASSERT_TRUE(process_events_until([&] {
        // The rows are loaded anew on each poll; row stays -1 until one carries the name.
        quoralin::backend::reload_models(*boris);
        for (int i = 0; i < boris->getMessage_count(); ++i)
            if (boris->message_attachment_name(i) == u"disk.img") row = i;
        return row >= 0;
    }, 120000));
    EXPECT_EQ(boris->message_attachment_size(row), u"512.0 MB");
    const fs::path saved = fs::path(files.path().toStdString()) / "saved.img";
    boris->save_attachment(row, url_of(saved));
    ASSERT_TRUE(boris.showed("Файл сохранён", 600000)) << boris->getStatus().toStdString();
    ASSERT_EQ(fs::file_size(saved), 536870912u);
    std::ifstream x(source, std::ios::binary), y(saved, std::ios::binary);
    std::vector<char> bx(1 << 22), by(1 << 22);
    bool same = true;
    while (same && x && y) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        // Comparing the counts first keeps std::equal within bytes that both reads delivered. The
        // last read gets 0 bytes from each file and ends the loop.
        same = x.gcount() == y.gcount() && std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin());
    }
    EXPECT_TRUE(same);
}

}  // namespace
