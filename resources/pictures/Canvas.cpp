// The drawing surface: coverage by supersampling, source-over compositing, PNG encoding on zlib.
#include "Canvas.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pictures {

namespace {

// Rasterises shapes into a buffer of premultiplied colours and encodes that buffer as a PNG.
// Shapes and paints are closures that hold copies of their arguments, so they can be combined
// freely and outlive the call that made them. Canvas::fill asks the shape for the coverage of each
// pixel and the paint for its colour, then composites the result over what is there, so the order
// of fills matters. Canvas::png undoes the premultiplication, since PNG stores straight alpha.
constexpr int kSamples = 4;

void put32(std::vector<uint8_t>& out, uint32_t value)
{
    // Most significant byte first, the order PNG requires.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data)
{
    // The length counts the data alone, while the checksum covers type and data. An empty IEND
    // thus has length 0 and a CRC over four bytes.
    put32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

uint8_t byteOf(double value)
{
    return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

} // namespace

Rgba rgb(int r, int g, int b, double a)
{
    return {r / 255.0, g / 255.0, b / 255.0, a};
}

Rgba mix(Rgba from, Rgba to, double t)
{
    // Clamping makes gradients hold their end colours outside their range.
    t = std::clamp(t, 0.0, 1.0);
    return {from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t, from.b + (to.b - from.b) * t,
            from.a + (to.a - from.a) * t};
}

Shape rect(double x, double y, double w, double h)
{
    // The right and bottom edges are excluded, so two abutting rectangles never claim the same
    // sample.
    return [=](double px, double py) { return px >= x && px < x + w && py >= y && py < y + h; };
}

Shape roundRect(double x, double y, double w, double h, double radius)
{
    return [=](double px, double py) {
        if (px < x || px >= x + w || py < y || py >= y + h)
            return false;
        // Finds the nearest point of the box inset by the radius. With x = y = 0 and radius 3,
        // point (1, 1) clamps to (3, 3): 8 <= 9, inside; (0.5, 0.5) gives 12.5, outside. The
        // radius must not exceed half of either side, or the clamp bounds cross.
        const double cx = std::clamp(px, x + radius, x + w - radius);
        const double cy = std::clamp(py, y + radius, y + h - radius);
        return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= radius * radius;
    };
}

Shape ellipse(double cx, double cy, double rx, double ry)
{
    return [=](double px, double py) {
        const double dx = (px - cx) / rx, dy = (py - cy) / ry;
        return dx * dx + dy * dy <= 1.0;
    };
}

Shape circle(double cx, double cy, double r)
{
    return ellipse(cx, cy, r, r);
}

Shape ring(double cx, double cy, double outer, double inner)
{
    return without(circle(cx, cy, outer), circle(cx, cy, inner));
}

Shape polygon(std::vector<std::pair<double, double>> points)
{
    return [points = std::move(points)](double px, double py) {
        bool inside = false;
        // Even-odd rule: counts the edges crossed to the right of the point. Without points the
        // loop body doesn't run and nothing is inside.
        for (size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
            const auto [xi, yi] = points[i];
            const auto [xj, yj] = points[j];
            // The first test also drops horizontal edges, which keeps the division from having a
            // zero divisor.
            if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi)
                inside = !inside;
        }
        return inside;
    };
}

Shape segment(double x0, double y0, double x1, double y1, double halfWidth)
{
    return [=](double px, double py) {
        const double dx = x1 - x0, dy = y1 - y0;
        const double length2 = dx * dx + dy * dy;
        // Position of the nearest point along the line, clamped to its ends, which gives round
        // caps. A segment of zero length becomes a disc.
        double t = length2 > 0 ? ((px - x0) * dx + (py - y0) * dy) / length2 : 0;
        t = std::clamp(t, 0.0, 1.0);
        const double ex = x0 + t * dx - px, ey = y0 + t * dy - py;
        return ex * ex + ey * ey <= halfWidth * halfWidth;
    };
}

Shape both(Shape a, Shape b)
{
    return [=](double x, double y) { return a(x, y) && b(x, y); };
}

Shape either(Shape a, Shape b)
{
    return [=](double x, double y) { return a(x, y) || b(x, y); };
}

Shape without(Shape a, Shape b)
{
    return [=](double x, double y) { return a(x, y) && !b(x, y); };
}

Paint solid(Rgba colour)
{
    return [=](double, double) { return colour; };
}

Paint vertical(double y0, Rgba top, double y1, Rgba bottom)
{
    // y0 and y1 must differ, as their difference is the divisor.
    return [=](double, double y) { return mix(top, bottom, (y - y0) / (y1 - y0)); };
}

Canvas::Canvas(int width, int height) : m_width(width), m_height(height), m_pixels(size_t(width) * height) {}

namespace {

// The share of a pixel's 4 x 4 sample points that lie in the shape.
double coverage(const Shape& shape, int x, int y)
{
    int hits = 0;
    for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx)
            hits += shape(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples) ? 1 : 0;
    return hits / double(kSamples * kSamples);
}

} // namespace

void Canvas::fill(const Shape& shape, const Paint& paint)
{
    for (int y = 0; y < m_height; ++y)
        for (int x = 0; x < m_width; ++x) {
            const double covered = coverage(shape, x, y);
            if (covered == 0)
                continue;
            const Rgba c = paint(x + 0.5, y + 0.5);
            // Coverage scales alpha. Opaque red over half of an empty pixel stores r 0.5 and a
            // 0.5. Filling the other half separately reaches only 0.75, so parts that touch are
            // better joined with either() and filled once.
            const double a = c.a * covered;
            Rgba& d = m_pixels[size_t(y) * m_width + x];
            d = {c.r * a + d.r * (1 - a), c.g * a + d.g * (1 - a), c.b * a + d.b * (1 - a), a + d.a * (1 - a)};
        }
}

void Canvas::erase(const Shape& shape)
{
    for (int y = 0; y < m_height; ++y)
        for (int x = 0; x < m_width; ++x) {
            const double keep = 1.0 - coverage(shape, x, y);
            Rgba& d = m_pixels[size_t(y) * m_width + x];
            // All four channels shrink together because the colour is premultiplied.
            d = {d.r * keep, d.g * keep, d.b * keep, d.a * keep};
        }
}

std::vector<uint8_t> Canvas::png() const
{
    std::vector<uint8_t> raw;
    raw.reserve(size_t(m_height) * (1 + 4 * size_t(m_width)));
    for (int y = 0; y < m_height; ++y) {
        raw.push_back(0); // no filter
        for (int x = 0; x < m_width; ++x) {
            const Rgba& p = m_pixels[size_t(y) * m_width + x];
            // Dividing by alpha restores the straight colour; a fully transparent pixel is written
            // as zeros to avoid dividing by zero.
            const double a = p.a;
            raw.push_back(byteOf(a > 0 ? p.r / a : 0));
            raw.push_back(byteOf(a > 0 ? p.g / a : 0));
            raw.push_back(byteOf(a > 0 ? p.b / a : 0));
            raw.push_back(byteOf(a));
        }
    }
    // Starts as the worst-case size; compress2 replaces it with the real one, to which the buffer
    // is then cut.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        throw std::runtime_error("compression failed");
    packed.resize(packedSize);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(header, static_cast<uint32_t>(m_width));
    put32(header, static_cast<uint32_t>(m_height));
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8 bits, RGBA, deflate, no filter, not interlaced
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

} // namespace pictures
