#include "bubble_outline.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quoralin::qml::bubble {

namespace {

constexpr double kQuarter = std::numbers::pi / 2;
// Farthest a chord may stray from its arc, in pixels.
constexpr double kChordError = 0.1;
constexpr int kMaxSegments = 24;

// Corners in drawing order round the outline: top-left, top-right, bottom-right, bottom-left,
// as indices into the radii, which come in the order top-left, top-right, bottom-left, bottom-right.
constexpr std::array<int, 4> kCornerOrder{0, 1, 3, 2};

int segments_for(double radius) {
    if (radius <= 0) return 0;
    const double step = 2 * std::acos(1 - kChordError / radius);
    return std::clamp(static_cast<int>(std::ceil(kQuarter / step)), 2, kMaxSegments);
}

struct Shape {
    double width;
    double height;
    std::array<double, 4> radii;     // clamped, at the outer edge
    std::array<int, 4> segments;     // per corner, the same for every ring
};

// One closed ring of the outline `inset` pixels inside the bounds (outside when negative):
// every ring has as many points as every other, so neighbouring rings stitch point to point.
void add_ring(const Shape& s, double inset, float coverage, Paint paint, Outline& out) {
    const double half_w = s.width / 2, half_h = s.height / 2;
    const double x0 = std::min(inset, half_w), x1 = s.width - x0;
    const double y0 = std::min(inset, half_h), y1 = s.height - y0;
    const double room = std::min(x1 - x0, y1 - y0) / 2;
    for (int c = 0; c < 4; ++c) {
        const int corner = kCornerOrder[static_cast<std::size_t>(c)];
        const double outer = s.radii[static_cast<std::size_t>(corner)];
        // A round corner's offset stays round; a sharp one stays sharp (a mitred fringe).
        const double r = outer > 0 ? std::clamp(outer - inset, 0.0, room) : 0.0;
        const double cx = corner == 0 || corner == 2 ? x0 + r : x1 - r;
        const double cy = corner == 0 || corner == 1 ? y0 + r : y1 - r;
        const double start = std::numbers::pi + c * kQuarter;
        const int n = s.segments[static_cast<std::size_t>(corner)];
        // Points inside the arc stand a little outside it, so the chords straddle the curve
        // instead of cutting every one of them short; the ends stay where the sides meet it.
        const double straddle = n > 0 ? 2 / (1 + std::cos(kQuarter / n / 2)) : 1;
        for (int j = 0; j <= n; ++j) {
            const double a = n > 0 ? start + kQuarter * j / n : start;
            const double to = j == 0 || j == n ? r : r * straddle;
            out.vertices.push_back({static_cast<float>(cx + to * std::cos(a)),
                                    static_cast<float>(cy + to * std::sin(a)), coverage, paint});
        }
    }
}

std::uint16_t ring_size(const Shape& s) {
    int n = 0;
    for (int segments : s.segments) n += segments + 1;
    return static_cast<std::uint16_t>(n);
}

void stitch(std::uint16_t a, std::uint16_t b, std::uint16_t size, Outline& out) {
    for (std::uint16_t k = 0; k < size; ++k) {
        const auto next = static_cast<std::uint16_t>((k + 1) % size);
        out.indices.insert(out.indices.end(), {static_cast<std::uint16_t>(a + k), static_cast<std::uint16_t>(b + k),
                                               static_cast<std::uint16_t>(b + next), static_cast<std::uint16_t>(a + k),
                                               static_cast<std::uint16_t>(b + next),
                                               static_cast<std::uint16_t>(a + next)});
    }
}

// Rings from the innermost outwards; each pair of neighbours is joined by a strip.
void add_band(const Shape& s, std::initializer_list<std::pair<double, float>> rings, Paint paint, Outline& out) {
    const std::uint16_t size = ring_size(s);
    std::uint16_t previous = 0;
    bool first = true;
    for (const auto& [inset, coverage] : rings) {
        const auto start = static_cast<std::uint16_t>(out.vertices.size());
        add_ring(s, inset, coverage, paint, out);
        if (!first) stitch(previous, start, size, out);
        previous = start;
        first = false;
    }
}

}  // namespace

double clamped_radius(double radius, double width, double height) {
    if (!std::isfinite(radius) || radius <= 0) return 0;
    return std::min({radius, width / 2, height / 2});
}

Outline build_outline(const OutlineInput& in) {
    Outline out;
    if (!(in.width > 0) || !(in.height > 0) || !std::isfinite(in.width) || !std::isfinite(in.height)) return out;
    Shape s{in.width, in.height, {}, {}};
    for (std::size_t i = 0; i < 4; ++i) {
        s.radii[i] = clamped_radius(in.radii[i], in.width, in.height);
        s.segments[i] = segments_for(s.radii[i] + 0.5);
        if (s.radii[i] == 0) s.segments[i] = 0;
    }
    // Half the fringe on either side of every edge: one device pixel in all.
    const double h = std::isfinite(in.fringe) && in.fringe > 0 ? in.fringe / 2 : 0.5;
    const double half = std::min(in.width, in.height) / 2;
    const double border = std::isfinite(in.border_width) ? std::clamp(in.border_width, 0.0, half) : 0.0;
    const std::uint16_t size = ring_size(s);

    if (in.fill) {
        const double edge = border / 2;
        // A shape thinner than the fringe never reaches full coverage.
        const auto inner = static_cast<float>(std::clamp((half - edge) / h, 0.0, 1.0));
        const auto centre = static_cast<std::uint16_t>(out.vertices.size());
        out.vertices.push_back({static_cast<float>(in.width / 2), static_cast<float>(in.height / 2), inner, Paint::Fill});
        const auto ring = static_cast<std::uint16_t>(out.vertices.size());
        add_band(s, {{edge + h, inner}, {edge - h, 0.0F}}, Paint::Fill, out);
        for (std::uint16_t k = 0; k < size; ++k)
            out.indices.insert(out.indices.end(), {centre, static_cast<std::uint16_t>(ring + k),
                                                   static_cast<std::uint16_t>(ring + (k + 1) % size)});
    }
    if (in.border && border > 0) {
        const auto full = static_cast<float>(std::min(1.0, border / (2 * h)));
        add_band(s, {{border + h, 0.0F}, {std::max(border - h, border / 2), full},
                     {std::min(h, border / 2), full}, {-h, 0.0F}},
                 Paint::Border, out);
    }
    return out;
}

}  // namespace quoralin::qml::bubble
