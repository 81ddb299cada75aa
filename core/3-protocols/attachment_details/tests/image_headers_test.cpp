// Picture sizes from PNG, JPEG and WebP headers, each reader over a table of headers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "header_bytes.hpp"
#include "quoralin/attachment_details/image_headers.hpp"

namespace {

using namespace quoralin::testing;
using quoralin::attachment_details::Dimensions;
namespace attachment_details = quoralin::attachment_details;

// An empty expected value means that the reader must refuse the input.
struct Case {
    const char* what;
    ByteVec input;
    std::optional<Dimensions> expected;
};

// Puts the start marker before the given segments and adds `tail` zero bytes. The tail matters
// where a segment is skipped or rejected, since the reader wants four more bytes after each
// skipped one and checks lengths against the end.
ByteVec jpeg(std::initializer_list<ByteVec> parts, std::size_t tail = 0) {
    ByteVec b = bytes({0xFF, 0xD8});
    for (const auto& p : parts) append(b, p);
    b.resize(b.size() + tail, 0);
    return b;
}

TEST(PngHeader, Table) {
    ByteVec short_one = png_header(7, 3);
    // The height's last byte is at offset 23, so 23 bytes are one too few.
    short_one.resize(23);
    ByteVec bad_signature = png_header(7, 3);
    bad_signature[1] = 'p';
    const Case cases[] = {
        {"IHDR first", png_header(7, 3), Dimensions{7, 3}},
        {"large values are read as they stand", png_header(0x80000000u, 1), Dimensions{0x80000000u, 1}},
        {"zero size still reads; the callers refuse it", png_header(0, 5), Dimensions{0, 5}},
        {"another chunk first", png_header(7, 3, "IDAT"), std::nullopt},
        {"23 bytes", short_one, std::nullopt},
        {"signature", bad_signature, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(attachment_details::png_dimensions(c.input), c.expected) << c.what;
}

// Leaves the marker code directly after the previous bytes, with no FF before it.
ByteVec without_ff(ByteVec segment) {
    segment.erase(segment.begin());
    return segment;
}

// The refusals stop at different checks. The E1 segment of length 0x1000 would end at offset 4100
// in a 14-byte input. The E0 segment with two payload bytes ends at offset 8, and three more bytes
// make 11, below the 12 needed to go on. With the scan first, the valid frame behind it is never
// reached.
TEST(JpegHeader, Table) {
    const Case cases[] = {
        {"quantisation table, then the frame", jpeg({jpeg_segment(0xDB, 65), jpeg_frame(640, 480)}), Dimensions{640, 480}},
        {"frame right after the start", jpeg({jpeg_frame(4000, 3000)}), Dimensions{4000, 3000}},
        {"progressive frame after app data and Huffman tables",
         jpeg({jpeg_segment(0xE0, 14), jpeg_segment(0xC4, 30), jpeg_frame(17, 9, 0xC2)}), Dimensions{17, 9}},
        {"C8 and CC are skipped like any segment",
         jpeg({jpeg_segment(0xC8, 7), jpeg_segment(0xCC, 7), jpeg_frame(5, 6, 0xCF)}), Dimensions{5, 6}},
        {"fill bytes before a marker", jpeg({bytes({0xFF, 0xFF, 0xFF}), jpeg_frame(3, 4)}), Dimensions{3, 4}},
        {"a byte other than FF is taken as the marker", jpeg({without_ff(jpeg_frame(8, 2))}), Dimensions{8, 2}},
        {"start and end markers carry no segment",
         jpeg({bytes({0xFF, 0xD8, 0xFF, 0xD9}), jpeg_frame(12, 13)}), Dimensions{12, 13}},
        {"scan first", jpeg({jpeg_segment(0xDA, 10), jpeg_frame(1, 1)}), std::nullopt},
        {"segment runs past the end", jpeg({bytes({0xFF, 0xE1, 0x10, 0x00})}, 8), std::nullopt},
        {"length below 2", jpeg({bytes({0xFF, 0xE1, 0x00, 0x01})}, 8), std::nullopt},
        {"frame length below 7", jpeg({bytes({0xFF, 0xC0, 0x00, 0x06, 8, 0, 1, 0})}, 8), std::nullopt},
        {"fewer than four bytes after a segment", jpeg({jpeg_segment(0xE0, 2)}, 3), std::nullopt},
        {"only fill bytes", jpeg({bytes({0xFF, 0xFF, 0xFF, 0xFF})}), std::nullopt},
        {"five bytes", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00}), std::nullopt},
        {"no start of image", bytes({0xFF, 0xD9, 0xFF, 0xC0, 0, 17, 8, 0, 1, 0, 1, 3}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(attachment_details::jpeg_dimensions(c.input), c.expected) << c.what;
}

TEST(WebpHeader, Table) {
    // Lossy: frame tag, start code 9D 01 2A, then 14-bit sizes with 2 bits of scale on top.
    const ByteVec lossy_tail = bytes({0, 0, 0, 0x9D, 0x01, 0x2A, 0x80, 0xC2, 0xE0, 0x41});
    // In the lossy sizes 80 C2 reads as 0xC280, and masking to 14 bits leaves 0x0280, which is
    // 640; E0 41 becomes 0x01E0, 480, in the same way.
    ByteVec bad_start = webp_header("VP8 ", lossy_tail);
    // Offset 24 is the middle byte of the start code 9D 01 2A.
    bad_start[24] = 0x02;
    // Lossless: 0x2F, then width-1 and height-1 in 14 bits each, little-endian.
    const std::uint32_t packed = (1000 - 1) | (750 - 1) << 14;
    // The packed value is 0xBB43E7, so bytes 21 to 24 are E7 43 BB F0. The width is 0x03E7 + 1 =
    // 1000, and the height is 1 + 1 + 187 * 4 + 0 = 750. The F0 sets the four bits above the
    // height, which must not change it.
    const ByteVec lossless_tail =
        bytes({0x2F, int(packed & 0xFF), int(packed >> 8 & 0xFF), int(packed >> 16 & 0xFF), int(packed >> 24 | 0xF0)});
    ByteVec unsigned_lossless = webp_header("VP8L", lossless_tail);
    unsigned_lossless[20] = 0x2E;
    ByteVec short_one = webp_vp8x(10, 10);
    // The canvas height ends at offset 29, so this cuts its last byte.
    short_one.resize(29);
    ByteVec not_webp = webp_vp8x(10, 10);
    // Changes the form name at offset 8 and leaves "RIFF" and the chunk valid, so that check alone
    // can refuse it.
    not_webp[8] = 'A';
    // The largest canvas stores FF FF FF and must come back as 1 << 24, without wrapping to zero.
    // "VP8Q" passes the three-letter prefix check and is refused by its fourth letter.
    const Case cases[] = {
        {"VP8 lossy, the scale bits dropped", webp_header("VP8 ", lossy_tail), Dimensions{640, 480}},
        {"VP8 start code", bad_start, std::nullopt},
        {"VP8L lossless, the top bits of byte 24 ignored", webp_header("VP8L", lossless_tail), Dimensions{1000, 750}},
        {"VP8L signature", unsigned_lossless, std::nullopt},
        {"VP8X 4096x3072 stored as 4095 and 3071", webp_vp8x(4096, 3072), Dimensions{4096, 3072}},
        {"VP8X largest canvas", webp_vp8x(1u << 24, 1), Dimensions{1u << 24, 1}},
        {"29 bytes", short_one, std::nullopt},
        {"RIFF of another kind", not_webp, std::nullopt},
        {"unknown chunk form", webp_header("VP8Q", {}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(attachment_details::webp_dimensions(c.input), c.expected) << c.what;
}

}  // namespace
