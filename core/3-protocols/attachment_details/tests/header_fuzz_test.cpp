// Random and mutated headers through the three readers and the thumbnail check. Each input
// lives in a heap block of exactly its size, so the sanitizer build catches any read past it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include <quoralin/records/encoding.hpp>

#include "header_bytes.hpp"
#include "quoralin/attachment_details/attachment_details.hpp"

namespace {

using namespace quoralin::testing;
namespace attachment_details = quoralin::attachment_details;

// Runs one input through the three readers and then, as base64, through the thumbnail check under
// each accepted type. Most of the work is done by the reads themselves; the expectations add
// bounds that hold for whatever input is accepted.
void check_one(const ByteVec& input) {
    const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[std::max<std::size_t>(input.size(), 1)]);
    std::copy(input.begin(), input.end(), exact.get());
    // The view has the input's own size, so an empty input is an empty span even though its block
    // holds one byte.
    const std::span<const std::uint8_t> view(exact.get(), input.size());
    if (const auto d = attachment_details::jpeg_dimensions(view)) {
        // JPEG sizes are 16-bit fields, so neither can exceed 65535.
        EXPECT_LE(d->first, 0xFFFFu);
        EXPECT_LE(d->second, 0xFFFFu);
    }
    if (const auto d = attachment_details::webp_dimensions(view)) {
        EXPECT_GE(view.size(), 30u);
        // A 24-bit field plus one reaches 1 << 24 at most.
        EXPECT_LE(d->first, 1u << 24);
    }
    if (attachment_details::png_dimensions(view)) {
        EXPECT_GE(view.size(), 24u);
    }
    const std::string text = quoralin::records::base64_encode_unpadded(view);
    for (const char* mime : {"image/png", "image/jpeg", "image/webp"}) {
        if (const auto url = attachment_details::thumbnail_data_url(mime, text)) {
            EXPECT_TRUE(url->ends_with(text));
        }
    }
}

ByteVec mutated(const ByteVec& seed, std::mt19937& rng) {
    ByteVec b = seed;
    std::uniform_int_distribution<int> op(0, 3), byte(0, 255);
    // One to four edits, each applied to the result of the one before, so a cut can be followed by
    // growth. The empty checks below matter because a cut may leave nothing and a remainder by
    // zero is undefined.
    const int edits = 1 + int(rng() % 4);
    for (int i = 0; i < edits; ++i) {
        switch (op(rng)) {
        case 0:  // overwrite
            if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(byte(rng));
            break;
        case 1:  // cut short
            b.resize(b.empty() ? 0 : rng() % b.size());
            break;
        case 2:  // grow
            b.insert(b.begin() + std::ptrdiff_t(b.empty() ? 0 : rng() % b.size()), static_cast<std::uint8_t>(byte(rng)));
            break;
        default:  // marker-like bytes where the JPEG walk looks
            // Half the time FF, otherwise a code from C0 to DF, which takes in the frame codes and
            // the start, end and scan markers.
            if (!b.empty()) b[rng() % b.size()] = (rng() & 1) ? 0xFF : static_cast<std::uint8_t>(0xC0 + rng() % 0x20);
        }
    }
    return b;
}

TEST(HeaderFuzz, RandomAndMutatedInputsStayInBounds) {
    // A fixed seed makes a failing run repeatable with the same standard library.
    std::mt19937 rng(20261216);
    ByteVec jpeg = bytes({0xFF, 0xD8});
    // The table segment comes before the frame, so the walk has to skip by a length that mutation
    // can corrupt.
    append(jpeg, jpeg_segment(0xDB, 65));
    append(jpeg, jpeg_frame(640, 480));
    const ByteVec seeds[] = {png_header(640, 480), jpeg, webp_vp8x(4096, 3072),
                             webp_header("VP8 ", bytes({0, 0, 0, 0x9D, 0x01, 0x2A, 0x80, 0x02, 0xE0, 0x01})),
                             webp_header("VP8L", bytes({0x2F, 0xFF, 0xFF, 0xFF, 0xFF}))};
    // Every prefix of every seed first: the reads nearest the end.
    for (const auto& seed : seeds)
        for (std::size_t n = 0; n <= seed.size(); ++n) check_one(ByteVec(seed.begin(), seed.begin() + std::ptrdiff_t(n)));
    for (int i = 0; i < 60000; ++i) {
        if (i % 3 == 0) {
            ByteVec noise(rng() % 64);
            for (auto& v : noise) v = static_cast<std::uint8_t>(rng());
            // Random bytes would start with FF D8 once in 65536 tries, so half of the noise is
            // given that start to get past the first JPEG check.
            if (noise.size() >= 2 && (rng() & 1)) noise[0] = 0xFF, noise[1] = 0xD8;
            check_one(noise);
        } else {
            check_one(mutated(seeds[rng() % std::size(seeds)], rng));
        }
        // Stops at the first bad input instead of repeating its failure thousands of times.
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
