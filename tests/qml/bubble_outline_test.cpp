// The bubble's triangles: what they cover, where they lie, and the corners a message row
// never asks for but a resize or a stray value can give.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "bubble_outline.hpp"

namespace {

using quoralin::qml::bubble::build_outline;
using quoralin::qml::bubble::Outline;
using quoralin::qml::bubble::OutlineInput;
using quoralin::qml::bubble::Paint;

// The coverage integrated over the triangles of one paint: the area it covers, in px².
double covered(const Outline& o, Paint paint) {
    double sum = 0;
    for (std::size_t i = 0; i + 2 < o.indices.size(); i += 3) {
        const auto& a = o.vertices[o.indices[i]];
        const auto& b = o.vertices[o.indices[i + 1]];
        const auto& c = o.vertices[o.indices[i + 2]];
        if (a.paint != paint) continue;
        const double area = std::abs((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y)) / 2;
        sum += area * (a.coverage + b.coverage + c.coverage) / 3;
    }
    return sum;
}

// A rounded rectangle `inset` inside w × h whose corners had the outer radii r.
double rounded_area(double w, double h, std::array<double, 4> r, double inset) {
    double area = (w - 2 * inset) * (h - 2 * inset);
    for (double radius : r) {
        const double inner = std::max(0.0, radius - inset);
        area -= (4 - std::numbers::pi) / 4 * inner * inner;
    }
    return area;
}

void expect_well_formed(const Outline& o, const OutlineInput& in) {
    ASSERT_EQ(o.indices.size() % 3, 0U);
    for (auto index : o.indices) ASSERT_LT(index, o.vertices.size());
    for (const auto& v : o.vertices) {
        ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y));
        // The fringe reaches half its width past the bounds, no further.
        const float out = static_cast<float>(in.fringe) / 2 + 1e-4F;
        EXPECT_GE(v.x, -out);
        EXPECT_LE(v.x, static_cast<float>(in.width) + out);
        EXPECT_GE(v.y, -out);
        EXPECT_LE(v.y, static_cast<float>(in.height) + out);
        EXPECT_GE(v.coverage, 0.0F);
        EXPECT_LE(v.coverage, 1.0F);
    }
    // The fill comes first, so an opaque border is drawn over the fill's fringe.
    bool border_seen = false;
    for (auto index : o.indices) {
        if (o.vertices[index].paint == Paint::Border) border_seen = true;
        else EXPECT_FALSE(border_seen) << "a fill triangle after the border";
    }
}

struct AreaCase {
    const char* name;
    OutlineInput in;
    std::array<double, 4> drawn;  // the radii the corners are drawn with
};

TEST(BubbleOutline, CoversTheRoundedRectangleItsCornersDescribe) {
    const AreaCase cases[] = {
        {"single bubble", {240, 58, {18, 18, 18, 18}, 0, true, true}, {18, 18, 18, 18}},
        {"own bubble in a group", {300, 44, {18, 5, 18, 5}, 0, true, true}, {18, 5, 18, 5}},
        {"square corners", {120, 40, {0, 0, 0, 0}, 0, true, true}, {0, 0, 0, 0}},
        {"one square corner", {120, 40, {0, 18, 18, 18}, 0, true, true}, {0, 18, 18, 18}},
        {"radii larger than half the size", {80, 30, {100, 40, 16, 15}, 0, true, true}, {15, 15, 15, 15}},
        {"negative and non-finite radii", {80, 30, {-4, std::nan(""), INFINITY, 6}, 0, true, true}, {0, 0, 0, 6}},
        {"focused bubble with its border", {240, 58, {18, 18, 18, 18}, 2, true, true}, {18, 18, 18, 18}},
        {"at twice the pixel density", {240, 58, {18, 5, 18, 5}, 2, true, true, 0.5}, {18, 5, 18, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outline o = build_outline(c.in);
        expect_well_formed(o, c.in);
        const double w = c.in.width, h = c.in.height, b = c.in.border_width;
        // The fill reaches the middle of the border; the border is the ring inside the bounds.
        const double fill = rounded_area(w, h, c.drawn, b / 2);
        EXPECT_NEAR(covered(o, Paint::Fill), fill, 0.5 + fill * 2e-3);
        const double ring = b > 0 ? rounded_area(w, h, c.drawn, 0) - rounded_area(w, h, c.drawn, b) : 0;
        EXPECT_NEAR(covered(o, Paint::Border), ring, 0.5 + ring * 5e-3);
    }
}

TEST(BubbleOutline, RadiiPastHalfTheSizeDrawAsHalfTheSize) {
    OutlineInput big{80, 30, {100, 100, 100, 100}, 0, true, true};
    OutlineInput half{80, 30, {15, 15, 15, 15}, 0, true, true};
    const Outline a = build_outline(big), b = build_outline(half);
    ASSERT_EQ(a.vertices.size(), b.vertices.size());
    ASSERT_EQ(a.indices, b.indices);
    for (std::size_t i = 0; i < a.vertices.size(); ++i) {
        EXPECT_FLOAT_EQ(a.vertices[i].x, b.vertices[i].x);
        EXPECT_FLOAT_EQ(a.vertices[i].y, b.vertices[i].y);
    }
    // The round ends are round: no point of the outline is near the bounds' corners.
    for (const auto& v : a.vertices) EXPECT_GT(std::hypot(v.x, v.y), 4.0F);
}

TEST(BubbleOutline, TinyAndEmptySizes) {
    struct Tiny {
        const char* name;
        OutlineInput in;
    };
    const Tiny cases[] = {
        {"one pixel", {1, 1, {18, 18, 18, 18}, 0, true, true}},
        {"under a pixel", {0.3, 0.4, {18, 18, 18, 18}, 0, true, true}},
        {"a hairline", {200, 0.5, {18, 5, 18, 5}, 0, true, true}},
        {"border wider than the shape", {3, 3, {18, 18, 18, 18}, 4, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outline o = build_outline(c.in);
        expect_well_formed(o, c.in);
        // Never more than the bounds and their half-pixel fringe.
        const double most = (c.in.width + 1) * (c.in.height + 1);
        EXPECT_LE(covered(o, Paint::Fill) + covered(o, Paint::Border), most);
        EXPECT_GT(covered(o, Paint::Fill) + covered(o, Paint::Border), 0.0);
    }
    for (OutlineInput empty : {OutlineInput{0, 40, {18, 18, 18, 18}, 0, true, true},
                               OutlineInput{40, -1, {18, 18, 18, 18}, 2, true, true},
                               OutlineInput{std::nan(""), 40, {18, 18, 18, 18}, 0, true, true}}) {
        const Outline o = build_outline(empty);
        EXPECT_TRUE(o.vertices.empty());
        EXPECT_TRUE(o.indices.empty());
    }
}

TEST(BubbleOutline, OnlyThePaintsThatShowAreBuilt) {
    const OutlineInput base{240, 58, {18, 18, 18, 18}, 2, true, true};
    OutlineInput no_border = base;
    no_border.border = false;
    OutlineInput no_fill = base;
    no_fill.fill = false;
    OutlineInput zero_width = base;
    zero_width.border_width = 0;
    EXPECT_EQ(covered(build_outline(no_border), Paint::Border), 0.0);
    EXPECT_EQ(covered(build_outline(zero_width), Paint::Border), 0.0);
    EXPECT_EQ(covered(build_outline(no_fill), Paint::Fill), 0.0);
    EXPECT_GT(covered(build_outline(no_fill), Paint::Border), 0.0);
    // A border that is not drawn still keeps the fill where a stroke would leave it.
    EXPECT_NEAR(covered(build_outline(no_border), Paint::Fill), covered(build_outline(base), Paint::Fill), 1e-6);
}

}  // namespace
