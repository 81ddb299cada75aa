// A file in the real window: A attaches it through the file dialog, B sees its tile, and B's
// click on the tile saves it through the save dialog, byte for byte what A picked.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>

#include "session.hpp"

namespace {

using namespace quoralin::testing::e2e;
using quoralin::testing::Desktop;
using quoralin::testing::TempFolder;

constexpr Spot kPaperclip{478, 723};
// B's newest received row, which is the file's tile.
constexpr Spot kNewestIncomingTile{560, 620};
// The save dialog's file name field, which a change of folder empties.
constexpr Spot kSaveFileName{522, 508};
// Its accept button ("Сохранить"), at its middle.
constexpr Spot kSaveAccept{697, 552};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int attachment_rows(const Client& c, bool delivered_only) {
    int n = 0;
    for (const auto& m : c.messages()) n += m.content_kind == "attachment" && (!delivered_only || !m.pending);
    return n;
}

TEST(Files, AttachThroughDialogPeerSavesTheSameBytes) {
    TempFolder root("quoralin-e2e-files");
    Server server(root.path() / "server");
    ASSERT_TRUE(server.start());
    Desktop screen;
    // The windows' dialogs open in the working folder: B's save dialog proposes its file there.
    const fs::path saved_folder = root.path() / "saved";
    fs::create_directories(saved_folder);
    struct WorkingFolder {
        fs::path was = fs::current_path();
        ~WorkingFolder() { fs::current_path(was); }
    };
    std::optional<WorkingFolder> in_saved_folder{std::in_place};
    fs::current_path(saved_folder);
    Client a("Anna", root.path() / "a", server.ca(), 0);
    Client b("Boris", root.path() / "b", server.ca(), 1200);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    in_saved_folder.reset();
    ASSERT_TRUE(activate_and_open_chat(server, a, b, true));

    // A file of its own bytes, not all one value, so a shifted or cut copy shows.
    const fs::path picked = root.path() / "picked" / "report-2026.pdf";
    fs::create_directories(picked.parent_path());
    std::string bytes(300000, '\0');
    std::mt19937 gen(24);
    for (auto& c : bytes) c = static_cast<char>(gen());
    std::ofstream(picked, std::ios::binary) << bytes;

    a.click(kPaperclip);
    std::this_thread::sleep_for(1500ms);
    screen.screenshot(shots_folder() / "files-01-dialog.png");
    a.key("ctrl+l");
    std::this_thread::sleep_for(500ms);
    a.key("ctrl+a");
    a.type(picked.string());
    std::this_thread::sleep_for(500ms);
    screen.screenshot(shots_folder() / "files-02-path-typed.png");
    a.key("Return");
    std::this_thread::sleep_for(1500ms);
    screen.screenshot(shots_folder() / "files-03-after-return.png");
    ASSERT_TRUE(eventually([&] { return attachment_rows(a, true) == 1; }, 60s)) << "A's file leaves the queue";
    ASSERT_TRUE(eventually([&] { return attachment_rows(b, false) == 1; }, 60s)) << "B receives the file";
    std::this_thread::sleep_for(1500ms);
    screen.screenshot(shots_folder() / "files-04-tile.png");

    b.click(kNewestIncomingTile);
    std::this_thread::sleep_for(1500ms);
    screen.screenshot(shots_folder() / "files-05-save-dialog.png");
    b.click(kSaveAccept);
    const fs::path saved = saved_folder / "report-2026.pdf";
    const bool arrived = eventually([&] { return fs::exists(saved) && fs::file_size(saved) == bytes.size(); }, 30s);
    std::this_thread::sleep_for(1000ms);
    screen.screenshot(shots_folder() / "files-07-saved.png");
    ASSERT_TRUE(arrived) << "B saved no file in the chosen folder";
    EXPECT_TRUE(read_all(saved) == bytes) << "the saved copy differs from what A picked";

    a.stop();
    b.stop();
    server.stop();
}

}  // namespace
