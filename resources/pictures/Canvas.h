// A small drawing surface for the programs' pictures: shapes given as inside-tests, filled with a
// colour or a gradient, antialiased by 4 x 4 supersampling, composited source-over (or erased),
// and written out as 8-bit RGBA PNG data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pictures {

struct Rgba {
    double r = 0, g = 0, b = 0, a = 0; // 0..1, not premultiplied
};

Rgba rgb(int r, int g, int b, double a = 1.0);
Rgba mix(Rgba from, Rgba to, double t);

// Shapes are tests of a point in picture coordinates (pixel centres at x + 0.5).
using Shape = std::function<bool(double x, double y)>;
using Paint = std::function<Rgba(double x, double y)>;

Shape rect(double x, double y, double w, double h);
Shape roundRect(double x, double y, double w, double h, double radius);
Shape ellipse(double cx, double cy, double rx, double ry);
Shape circle(double cx, double cy, double r);
Shape ring(double cx, double cy, double outer, double inner);
Shape polygon(std::vector<std::pair<double, double>> points);
Shape segment(double x0, double y0, double x1, double y1, double halfWidth);
Shape both(Shape a, Shape b);     // intersection
Shape either(Shape a, Shape b);   // union
Shape without(Shape a, Shape b);  // a minus b

Paint solid(Rgba colour);
Paint vertical(double y0, Rgba top, double y1, Rgba bottom);

class Canvas {
public:
    Canvas(int width, int height);
    int width() const { return m_width; }
    int height() const { return m_height; }
    void fill(const Shape& shape, const Paint& paint);
    void fill(const Shape& shape, Rgba colour) { fill(shape, solid(colour)); }
    // Clears what the shape covers.
    void erase(const Shape& shape);
    // The picture as a PNG file (colour type 6, 8 bits, not interlaced).
    std::vector<uint8_t> png() const;

private:
    int m_width, m_height;
    std::vector<Rgba> m_pixels; // premultiplied
};

} // namespace pictures
