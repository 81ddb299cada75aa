// The window icon, read in process.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

#include "quoralin/app/window_icon.hpp"
#include "startup/offscreen_app.hpp"

namespace {

// Checks that png_icon gives an icon of one size with the file's own pixels and without Qt's image
// plugins in the process, and a null icon for files it cannot read. The first test runs its checks
// in a child process, which reports by exit code. The second stays in the test process, as it does
// not look at plugins.
const QString kIconFile = QStringLiteral(QUORALIN_QML_SOURCE_DIR "/assets/generated/app-icon-256.png");

// Searches the process's own memory map for a library from Qt's imageformats folder. A map that
// cannot be opened counts as loaded, so the check fails rather than passing blind.
bool image_plugin_loaded() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return !maps.open(QIODevice::ReadOnly) || maps.readAll().contains("/imageformats/");
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
}

// Runs in a process of its own: another test of this binary may have loaded the plugins.
[[noreturn]] void read_icon_in_fresh_process() {
    quoralin::testing::offscreen_app();
    if (image_plugin_loaded()) fail("an image plugin was loaded before the icon was read");
    const QIcon icon = quoralin::app::png_icon(kIconFile);
    if (image_plugin_loaded()) fail("reading the icon loaded an image plugin");
    if (icon.availableSizes() != QList<QSize>{QSize(256, 256)}) fail("the icon is not the one 256 px image");
    // QImage may load a plugin itself, so this read has to follow both plugin checks.
    const QImage expected = QImage(kIconFile).convertToFormat(QImage::Format_ARGB32);
    if (expected.isNull()) fail("the reference image could not be read");
    if (icon.pixmap(QSize(256, 256)).toImage().convertToFormat(QImage::Format_ARGB32) != expected)
        fail("the icon's pixels differ from the file's");
    std::_Exit(0);
}

}  // namespace

TEST(WindowIcon, ReadsItsPngWithoutLoadingAnyImagePlugin) {
    // This style runs the binary again for the child, where a plain fork would inherit plugins
    // that earlier tests had loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(read_icon_in_fresh_process(), ::testing::ExitedWithCode(0), "");
}

TEST(WindowIcon, UnreadableFileGivesNoIcon) {
    quoralin::testing::offscreen_app();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString truncated = dir.filePath(QStringLiteral("truncated.png"));
    const QString not_png = dir.filePath(QStringLiteral("text.png"));
    {
        // The inner block closes the files, which flushes them before png_icon reads.
        QFile source(kIconFile), cut(truncated), text(not_png);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly) && cut.open(QIODevice::WriteOnly) && text.open(QIODevice::WriteOnly));
        cut.write(source.read(64));
        text.write("not an image\n");
    }
    for (const QString& path : {dir.filePath(QStringLiteral("missing.png")), truncated, not_png})
        EXPECT_TRUE(quoralin::app::png_icon(path).isNull()) << path.toStdString();
}
