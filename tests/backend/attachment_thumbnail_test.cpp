// Previews of real picture and video files: the box they are fitted into, the formats that are
// decoded and refused, and the byte limit.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>
#include <zlib.h>

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <optional>
#include <string>
#include <vector>

#include <quoralin/attachment_details/image_headers.hpp>

#include "quoralin/backend/attachment_thumbnail.hpp"

namespace {

namespace backend = quoralin::backend;
namespace attachment_details = quoralin::attachment_details;

// PNG chunk checksum, so that the decoder reads past the header.
std::uint32_t crc32(const QByteArray& bytes) {
    // The register starts at all ones and is inverted at the end, as the PNG checksum demands; a
    // decoder rejects or skips chunks whose sum differs.
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        c ^= static_cast<std::uint8_t>(ch);
        // The factor (0u - (c & 1u)) is all ones when the low bit is set and zero otherwise, so
        // the polynomial is mixed in without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}
// PNG stores its integers most significant byte first, whatever the byte order of the machine
// running the test.
QByteArray be32(std::uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
    return QByteArray(b, 4);
}

// The length field counts the data alone, while the checksum covers the type and the data. Empty
// data is valid and gives a length of 0, as for IEND. The type must have at least four characters,
// because exactly four are copied.
QByteArray chunk(const char* type, const QByteArray& data) {
    const QByteArray typed = QByteArray(type, 4) + data;
    return be32(std::uint32_t(data.size())) + typed + be32(crc32(typed));
}

// Every pixel index 0, deflated row by row so the raw image never sits in memory.
QByteArray palette_png(std::uint32_t w, std::uint32_t h) {
    // After width and height come bit depth 2 and colour type 3 (palette), then zeros for
    // compression, filter and no interlacing. The explicit length of 5 keeps the zero bytes in the
    // array.
    const QByteArray header = be32(w) + be32(h) + QByteArray("\x02\x03\x00\x00\x00", 5);
    const QByteArray palette("\x20\x60\xA0\xFF\xFF\xFF\x00\x00\x00\x80\x80\x80", 12);
    // Two bits per pixel, rounded up to whole bytes, plus the leading filter byte (0, no filter).
    // For w = 2000 that is 4007 / 8 = 500, plus 1, so 501 bytes. One row serves for the whole
    // image because the rows are identical.
    const std::vector<unsigned char> row((w * 2 + 7) / 8 + 1, 0);
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    QByteArray idat;
    std::vector<unsigned char> out(1 << 16);
    // Runs h + 1 times: the last pass supplies no input and only tells zlib to finish the stream.
    for (std::uint32_t y = 0; y <= h; ++y) {
        z.next_in = const_cast<unsigned char*>(row.data());
        z.avail_in = y < h ? static_cast<uInt>(row.size()) : 0;
        const int flush = y < h ? Z_NO_FLUSH : Z_FINISH;
        // A completely filled output buffer may mean that more is waiting, so deflate is called
        // again until it leaves room.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            idat.append(reinterpret_cast<const char*>(out.data()), qsizetype(out.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("PLTE", palette) + chunk("IDAT", idat) +
           chunk("IEND", {});
}

// Each test gets a fresh fixture and so its own temporary folder, which is removed with its files
// when the test ends. File names therefore need to be unique only within one test.
class ThumbnailTest : public ::testing::Test {
protected:
    QTemporaryDir dir;

    // Only builds the name and creates nothing, which is how the missing-file case gets its path.
    std::string path(const char* name) const { return dir.filePath(QString::fromUtf8(name)).toStdString(); }

    // A picture with detail in it, as photos have, so the encoder has something to spend bytes on.
    static QImage picture(int w, int h, QImage::Format format = QImage::Format_RGB32) {
        // QImage leaves new pixels uninitialised; the gradient fill below covers the whole area
        // before anything else is drawn.
        QImage image(w, h, format);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, w, h);
        gradient.setColorAt(0, QColor(30, 90, 160));
        gradient.setColorAt(1, QColor(230, 190, 60));
        painter.fillRect(image.rect(), gradient);
        // Line width grows with the picture: 4000 pixels wide gives 20, while 60 wide would give 0
        // and is raised to 1.
        painter.setPen(QPen(Qt::white, std::max(1, w / 200)));
        for (int i = 0; i < 20; ++i) painter.drawEllipse(QPoint(w * i / 20, h / 2), w / 10, h / 5);
        return image;
    }

    // The format is passed explicitly, so the encoder ignores the extension in the name. That is
    // what lets a test put a JPEG in a .png file. A quality of -1 selects the encoder's default.
    std::string write(const char* name, const QImage& image, const char* format, int quality = -1) const {
        QImageWriter writer(QString::fromStdString(path(name)), format);
        writer.setQuality(quality);
        EXPECT_TRUE(writer.write(image)) << name << ": " << writer.errorString().toStdString();
        return path(name);
    }

    // The file is flushed and closed when it goes out of scope on return, so the caller can hand
    // the path straight to the code under test.
    std::string write_bytes(const char* name, const QByteArray& bytes) const {
        QFile file(QString::fromStdString(path(name)));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path(name);
    }

    // The preview's JPEG bytes, checked for what every preview must be.
    static QByteArray jpeg_of(const backend::PreparedThumbnail& t) {
        EXPECT_EQ(t.mime, "image/jpeg");
        EXPECT_EQ(t.data.find('='), std::string::npos) << "no padding";
        const QByteArray jpeg = QByteArray::fromBase64(QByteArray::fromStdString(t.data));
        // Decoding skips characters outside the alphabet by default, so a stray one would go
        // unnoticed; encoding again and comparing exposes it.
        EXPECT_EQ(jpeg.toBase64(QByteArray::OmitTrailingEquals).toStdString(), t.data) << "standard alphabet";
        // The limit of 96 KiB applies to the JPEG itself, not to the base64 text, which is a third
        // longer.
        EXPECT_LE(jpeg.size(), 98304);
        return jpeg;
    }

    // An empty result becomes an invalid QSize, which equals none of the expected sizes, so a
    // refused preview fails the comparison instead of crashing. The size comes from the JPEG
    // header, and each call also runs the checks in jpeg_of.
    static QSize size_of(const std::optional<backend::PreparedThumbnail>& t) {
        if (!t) return {};
        const QByteArray jpeg = jpeg_of(*t);
        QBuffer buffer;
        buffer.setData(jpeg);
        QImageReader reader(&buffer, "jpeg");
        return reader.size();
    }
};

TEST_F(ThumbnailTest, PicturesAreFittedInto640Box) {
    struct Case {
        const char* what;
        std::string file;
        const char* mime;
        QSize expected;
    } cases[] = {
        {"4000x3000 photo", write("photo.jpg", picture(4000, 3000), "jpeg", 95), "image/jpeg", {640, 480}},
        {"100x50 enlarged", write("small.png", picture(100, 50), "png"), "image/png", {640, 320}},
        {"1x10000 keeps one column", write("thin.png", picture(1, 10000), "png"), "image/png", {1, 640}},
        {"square WebP", write("square.webp", picture(300, 300), "webp"), "image/webp", {640, 640}},
        {"lossless WebP", write("lossless.webp", picture(320, 200), "webp", 100), "image/webp", {640, 400}},
        {"a .png holding a JPEG", write("photo.png", picture(400, 300), "jpeg"), "image/png", {640, 480}},
        {"a staged copy named .file", write("staged.file", picture(300, 400), "png"), "image/jpeg", {480, 640}},
        {"any image type picks the picture route", write("mislabelled.webp", picture(60, 30), "png"), "image/heic",
         {640, 320}},
    };
    // The longer side becomes 640 and the other follows in proportion, for small pictures too:
    // 100x50 is scaled by 6.4 to 640x320. For 1x10000 the width would be 0.064, and it must stay
    // at 1.
    for (const auto& c : cases) EXPECT_EQ(size_of(backend::make_attachment_thumbnail(c.file, c.mime)), c.expected) << c.what;
}

TEST_F(ThumbnailTest, PreviewIsBaselineRgbJpegUprightAndBlendedOntoTheBubble) {
    // Grey on the left, a see-through right half over red, and a half-transparent white strip.
    QImage image(200, 100, QImage::Format_ARGB32);
    // Fully transparent, yet with red stored underneath: code that merely dropped the alpha
    // channel would show red here.
    image.fill(QColor(255, 0, 0, 0));
    QPainter(&image).fillRect(0, 0, 100, 100, QColor(128, 128, 128, 255));
    for (int y = 0; y < 100; ++y)
        for (int x = 150; x < 200; ++x) image.setPixel(x, y, qRgba(255, 255, 255, 128));
    const std::string transparent = write("alpha.png", image, "png");
    // Qt writes no orientation tag, so an Exif segment asking for a quarter turn goes in by hand.
    QImage wide = picture(400, 200);
    QPainter(&wide).fillRect(0, 0, 40, 40, Qt::green);  // a mark in the stored top-left corner
    QByteArray plain;
    QBuffer plain_buffer(&plain);
    plain_buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(QImageWriter(&plain_buffer, "jpeg").write(wide));
    // An APP1 segment: its length 0x22 (34) counts itself but not the two marker bytes, hence 36
    // in all. Inside is a big-endian TIFF directory with one entry, tag 0x0112 (orientation) with
    // value 6. The literal is split after \x22 because the E of Exif would otherwise be read as
    // another hex digit.
    const QByteArray exif("\xFF\xE1\x00\x22" "Exif\x00\x00" "MM\x00\x2A\x00\x00\x00\x08"
                          "\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00" "\x00\x00\x00\x00", 36);
    // The segment goes directly behind the two-byte start-of-image marker.
    const std::string rotated = write_bytes("rotated.jpg", plain.left(2) + exif + plain.mid(2));
    QImageReader turned(QString::fromStdString(rotated));
    turned.setAutoTransform(true);
    const QImage upright = turned.read();
    ASSERT_EQ(upright.size(), QSize(200, 400)) << "the tag is one a reader applies";

    const auto alpha = backend::make_attachment_thumbnail(transparent, "image/png");
    ASSERT_TRUE(alpha);
    const QByteArray jpeg = jpeg_of(*alpha);
    const QImage decoded = QImage::fromData(jpeg, "jpeg");
    ASSERT_EQ(decoded.size(), QSize(640, 320));
    // Within the JPEG's error of the dark incoming bubble (#202B36), not the stored red or black.
    const QRgb see_through = decoded.pixel(400, 160);
    EXPECT_NEAR(qRed(see_through), 0x20, 8);
    EXPECT_NEAR(qGreen(see_through), 0x2B, 8);
    EXPECT_NEAR(qBlue(see_through), 0x36, 8);
    const QRgb half = decoded.pixel(600, 160);  // half white over the bubble
    EXPECT_NEAR(qRed(half), (255 + 0x20) / 2, 10);
    EXPECT_NEAR(qBlue(half), (255 + 0x36) / 2, 10);
    EXPECT_NEAR(qGray(decoded.pixel(100, 160)), 128, 8) << "opaque pixels keep their colour";
    // Baseline frame header with three components.
    const std::vector<std::uint8_t> bytes(jpeg.begin(), jpeg.end());
    // FF C0 marks a baseline frame; a progressive JPEG would carry FF C2 instead. The component
    // count sits 9 bytes in, after marker (2), length (2), precision (1), height (2) and width
    // (2).
    const auto sof = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    ASSERT_GE(sof, 0);
    EXPECT_EQ(jpeg.at(sof + 9), 3);
    EXPECT_EQ(attachment_details::jpeg_dimensions(bytes), std::optional(attachment_details::Dimensions{640, 320}));

    // Upright, as a reader shows the photo: the stored top-left mark is now at the top right.
    const auto turned_preview = backend::make_attachment_thumbnail(rotated, "image/jpeg");
    ASSERT_EQ(size_of(turned_preview), QSize(320, 640));
    const QImage preview = QImage::fromData(jpeg_of(*turned_preview), "jpeg");
    // The 40x40 mark turns to columns 160-199 and rows 0-39 of the upright 200x400 picture. Scaled
    // by 1.6 it covers columns 256-319 and rows 0-63, so (300, 20) lies well inside.
    const QRgb mark = preview.pixel(300, 20);
    EXPECT_GT(qGreen(mark), 180);
    // Needed beside the green check, since a white pixel would pass that one too.
    EXPECT_LT(qRed(mark), 90);
    EXPECT_GT(qGreen(upright.pixel(190, 10)), 180) << "where Qt's own reading puts it";
}

TEST_F(ThumbnailTest, RefusedFormatsAndLimits) {
    // 1x1 GIF87a and the start of a HEIC file (an ISO box "ftyp" of brand heic).
    const QByteArray gif("GIF87a\x01\x00\x01\x00\x80\x00\x00\xFF\x00\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 35);
    // The length is given because the bytes contain zeros, at which a plain C string would end. It
    // matches the box size 0x18 in the first four bytes.
    const QByteArray heic("\x00\x00\x00\x18" "ftypheic\x00\x00\x00\x00mif1heic", 24);
    // Already the size of the box, so no scaling smooths the noise and makes it easier to
    // compress.
    QImage noise(640, 640, QImage::Format_RGB32);
    for (int y = 0; y < 640; ++y)
        for (int x = 0; x < 640; ++x) noise.setPixel(x, y, QRandomGenerator::global()->generate() | 0xFF000000u);
    struct Case {
        const char* what;
        std::string file;
        const char* mime;
    } cases[] = {
        {"GIF", write_bytes("a.gif", gif), "image/gif"},
        {"GIF named .png", write_bytes("gif.png", gif), "image/png"},
        {"HEIC", write_bytes("a.heic", heic), "image/heic"},
        {"noise over 96 KiB as JPEG", write("noise.png", noise, "png"), "image/png"},
        {"truncated PNG", write_bytes("cut.png", QByteArray("\x89PNG\r\n\x1a\n", 8)), "image/png"},
        {"missing file", path("absent.png"), "image/png"},
    };
    // Every refusal is the same empty result, so these cases show that a file is refused but not
    // for which reason.
    for (const auto& c : cases) EXPECT_FALSE(backend::make_attachment_thumbnail(c.file, c.mime)) << c.what;
}

// A valid 2-bit palette PNG, which the decoder expands to four bytes per pixel: 11600x11600 is
// 538 MB decoded, just over the limit, from a file of about 30 KB.
TEST_F(ThumbnailTest, DecodedSizeLimit) {
    // Made by the same generator as the large one, so its success shows that the palette format is
    // accepted and that size is what differs.
    const std::string within = write_bytes("within.png", palette_png(2000, 1500));
    const std::string over = write_bytes("over.png", palette_png(11600, 11600));
    EXPECT_EQ(size_of(backend::make_attachment_thumbnail(within, "image/png")), QSize(640, 480));
    EXPECT_FALSE(backend::make_attachment_thumbnail(over, "image/png")) << "over 512 MiB decoded";
}

// Which of the calls opened the file, seen through inotify.
TEST_F(ThumbnailTest, OtherTypesAnswerWithoutOpeningTheFile) {
    // Both files are written before any watch exists, so these opens are not counted.
    const std::string png = write("real.png", picture(50, 50), "png");
    const std::string gif = write_bytes("real.gif", QByteArray("GIF89a", 6));
    // Non-blocking, because reading with no event queued must return at once; a blocking read
    // would hang in the cases where the file stays closed.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto opened = [fd](const std::string& file, const char* mime) {
        const int watch = ::inotify_add_watch(fd, file.c_str(), IN_OPEN);
        EXPECT_GE(watch, 0);
        EXPECT_FALSE(backend::make_attachment_thumbnail(file, mime)) << mime;
        alignas(inotify_event) char events[4096];
        const bool any = ::read(fd, events, sizeof events) > 0;
        ::inotify_rm_watch(fd, watch);
        // Removing a watch queues an event of its own (IN_IGNORED). Left unread, it would make the
        // next call report an open that never happened.
        while (::read(fd, events, sizeof events) > 0) {
        }
        return any;
    };
    EXPECT_FALSE(opened(png, "Image/png"));
    EXPECT_FALSE(opened(png, "application/octet-stream"));
    EXPECT_FALSE(opened(png, "image"));
    // Also the control for the checks above: it proves that the watch does notice an open.
    EXPECT_TRUE(opened(gif, "image/gif")) << "a GIF is opened, then refused";
    ::close(fd);
}

TEST_F(ThumbnailTest, VideoFrames) {
    const auto ffmpeg = [&](const QStringList& args) {
        QProcess p;
        // The -y option overwrites without asking, as nobody could answer a prompt here.
        p.start(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-loglevel", "error", "-y"} + args);
        EXPECT_TRUE(p.waitForFinished(60000)) << "ffmpeg (a test tool, installed by scripts/install-deps)";
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    };
    const QString video = QString::fromStdString(path("clip.mp4"));
    const QString audio = QString::fromStdString(path("sound.mp4"));
    ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=320x240:rate=10", "-c:v", "mpeg4", "-pix_fmt", "yuv420p", video});
    // A well-formed MP4 holding sound only, so the container opens and the refusal rests on the
    // absent video stream.
    ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", audio});

    const auto frame = backend::make_attachment_thumbnail(video.toStdString(), "video/mp4");
    ASSERT_TRUE(frame);
    EXPECT_EQ(size_of(frame), QSize(640, 480));
    EXPECT_FALSE(backend::make_attachment_thumbnail(audio.toStdString(), "video/mp4")) << "no video stream";
    EXPECT_FALSE(backend::make_attachment_thumbnail(write_bytes("junk.mp4", QByteArray(4096, 'x')), "video/mp4"));
    // The same clip succeeded above, so only the capital letter in the type can cause the refusal:
    // types are matched by case.
    EXPECT_FALSE(backend::make_attachment_thumbnail(video.toStdString(), "Video/mp4"));
}

TEST_F(ThumbnailTest, HeaderReadersAgreeWithTheDecoders) {
    const struct {
        const char* format;
        int quality;
        std::optional<attachment_details::Dimensions> (*read)(std::span<const std::uint8_t>);
    } cases[] = {
        {"png", -1, attachment_details::png_dimensions},
        {"jpeg", 82, attachment_details::jpeg_dimensions},
        {"webp", 80, attachment_details::webp_dimensions},
        {"webp", 100, attachment_details::webp_dimensions},  // lossless
    };
    for (const auto& c : cases) {
        // The smallest picture, one whose sides are not multiples of the 8 or 16 pixel blocks used
        // by JPEG and lossy WebP, and one whose width needs more than one byte while its height is
        // less than a block. A reader that returned padded sizes or dropped the high byte would
        // fail.
        for (const QSize size : {QSize(1, 1), QSize(333, 77), QSize(4096, 3)}) {
            QByteArray encoded;
            QBuffer buffer(&encoded);
            buffer.open(QIODevice::WriteOnly);
            QImageWriter writer(&buffer, c.format);
            writer.setQuality(c.quality);
            ASSERT_TRUE(writer.write(picture(size.width(), size.height())));
            const std::vector<std::uint8_t> bytes(encoded.begin(), encoded.end());
            // The reference is the size handed to the encoder.
            EXPECT_EQ(c.read(bytes), std::optional(attachment_details::Dimensions(size.width(), size.height())))
                << c.format << " " << c.quality << " " << size.width() << "x" << size.height();
        }
    }
}

}  // namespace
