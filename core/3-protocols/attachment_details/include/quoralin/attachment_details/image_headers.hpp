#pragma once
// Picture sizes read from the first bytes of PNG, JPEG and WebP files, without decoding.
// Each reader looks only inside the span it is given and answers nothing for what it cannot
// read.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace quoralin::attachment_details {

using Dimensions = std::pair<std::uint32_t, std::uint32_t>;  // width, height

// Signature and an IHDR chunk first.
std::optional<Dimensions> png_dimensions(std::span<const std::uint8_t> bytes);
// The first start-of-frame segment before the scan.
std::optional<Dimensions> jpeg_dimensions(std::span<const std::uint8_t> bytes);
// "VP8 ", "VP8L" or "VP8X" as the first chunk.
std::optional<Dimensions> webp_dimensions(std::span<const std::uint8_t> bytes);

}  // namespace quoralin::attachment_details
