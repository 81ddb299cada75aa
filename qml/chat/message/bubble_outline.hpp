#pragma once
// The triangles of a message bubble: a rounded rectangle whose four corners each take their own
// radius, with an optional border drawn inside the bounds. Edges are antialiased by a one-pixel
// fringe whose coverage falls from 1 to 0 across the edge, so the bubble needs no multisampled
// layer of its own. Qt-free, so it can be checked without a scene graph.
#include <array>
#include <cstdint>
#include <vector>

namespace quoralin::qml::bubble {

enum class Paint : std::uint8_t { Fill, Border };

struct Vertex {
    float x;
    float y;
    float coverage;  // 0 to 1, multiplies the paint's colour
    Paint paint;
};

struct Outline {
    std::vector<Vertex> vertices;
    std::vector<std::uint16_t> indices;  // triangles, fill first so the border is drawn over it
};

struct OutlineInput {
    double width = 0;
    double height = 0;
    // [top-left, top-right, bottom-left, bottom-right]; each is clamped to half the smaller side.
    std::array<double, 4> radii{};
    double border_width = 0;
    bool fill = true;
    bool border = true;
    double fringe = 1;  // the antialiasing band's width: one device pixel, in item pixels
};

// The radius a corner is drawn with: negative or non-finite radii are 0.
double clamped_radius(double radius, double width, double height);

// Empty when the size is not positive. The fill reaches the middle of the border, as a stroke
// centred on the inset outline would leave it, so an opaque border hides the fill's own fringe.
Outline build_outline(const OutlineInput& input);

}  // namespace quoralin::qml::bubble
