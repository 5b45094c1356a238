// The programs' pictures, drawn here: device pictures, tool-strip and action icons, user icons,
// the busy spinner, warning and lock pictures, and the program icons at the usual sizes. The maker
// writes them as one C++ source of embedded PNG data (and, for people to look at, as PNG files).
#include "Canvas.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace pictures;

namespace {

// Draws every picture in code and turns the set into a C++ source plus loose PNG files. pictureSet
// pairs each name and type with a drawing function; main calls these one by one, encodes the
// returned Canvas, writes the file and appends the bytes to the source text. The drawing functions
// share only helpers such as padlock, person and circularArrow, and keep no state between calls.
// Within each picture the fills run from back to front, so moving one changes what is hidden.
// Coordinates are in pixels with y growing downwards, which makes growing angles turn clockwise.
constexpr double kPi = 3.14159265358979323846;

// ---- shared pieces --------------------------------------------------------------------------

// Rows of the digits 0 and 1 filling a box, a pattern seeded by the row.
void digitRows(Canvas& c, double x, double y, double w, double h, double cell, Rgba colour)
{
    // The pattern has 31 characters, matching the modulo below. k runs on from row to row instead
    // of restarting, so rows differ unless their length is a multiple of 31.
    const char* pattern = "0110100111010010110010110100110";
    int k = 0;
    // Only whole cells are drawn; the 0.01 absorbs rounding in the running sums. In securityIcon
    // (30 x 28 box at (1, 2), cell 5) rows start at 2, 8.25, 14.5 and 20.75, with seven digits in
    // each.
    for (double cy = y; cy + cell <= y + h + 0.01; cy += cell * 1.25)
        for (double cx = x; cx + cell * 0.7 <= x + w + 0.01; cx += cell * 0.85, ++k) {
            // A 1 is a plain bar. A 0 is an ellipse minus a smaller one whose radii are both
            // reduced by gw * 0.28, which keeps the stroke equally thick at the sides and at the
            // top: for cell 5 that is 0.77 pixels.
            const double gw = cell * 0.55, gh = cell;
            if (pattern[k % 31] == '1')
                c.fill(rect(cx + gw * 0.35, cy, gw * 0.3, gh), colour);
            else
                c.fill(without(ellipse(cx + gw / 2, cy + gh / 2, gw / 2, gh / 2),
                               ellipse(cx + gw / 2, cy + gh / 2, gw / 2 - gw * 0.28, gh / 2 - gw * 0.28)),
                       colour);
        }
}

// A padlock: body at (x, y) of size w x h, shackle above it; open lifts and shifts the shackle.
void padlock(Canvas& c, double x, double y, double w, double h, bool open, Rgba body, Rgba shackle)
{
    const double cx = x + w / 2, outer = w * 0.36, inner = w * 0.22;
    // Everything about the shackle hangs on this height: the arc sits above it and the legs go
    // down from it.
    const double shackleY = open ? y - h * 0.25 : y;
    const double shift = open ? w * 0.28 : 0;
    // The rectangle ends exactly at shackleY and so cuts the ring to its upper half.
    Shape arc = both(ring(cx + shift, shackleY, outer, inner), rect(x - w, shackleY - outer - 1, 3 * w, outer + 1));
    // The left leg always runs to 0.2 h inside the body, where the body hides its end. When open,
    // the right leg is a short stub that stays clear: in lockIcon (y 30, h 28) shackleY is 23, the
    // right leg ends at 24.4 and the left one at 35.6.
    Shape legs = either(rect(cx + shift - outer, shackleY, outer - inner, y - shackleY + h * 0.2),
                        rect(cx + shift + inner, shackleY, outer - inner, open ? h * 0.05 : h * 0.2));
    // Arc and legs are filled as one shape, so a translucent edge pixel where they meet is
    // composited once and leaves no seam.
    c.fill(either(arc, legs), shackle);
    // Must come after the shackle to cover the ends of its legs.
    c.fill(roundRect(x, y, w, h, w * 0.12), vertical(y, mix(body, rgb(255, 255, 255), 0.35), y + h, body));
    c.fill(circle(cx, y + h * 0.42, w * 0.1), rgb(30, 30, 30, 0.85));
    c.fill(rect(cx - w * 0.04, y + h * 0.42, w * 0.08, h * 0.32), rgb(30, 30, 30, 0.85));
}

// A person seen from the front: head and shoulders within the box.
void person(Canvas& c, double x, double y, double w, double h, Rgba colour)
{
    // One gradient spans the whole box, so head and shoulders shade as one figure.
    Paint paint = vertical(y, mix(colour, rgb(255, 255, 255), 0.3), y + h, colour);
    c.fill(ellipse(x + w / 2, y + h * 0.27, w * 0.26, h * 0.21), paint);
    // The shoulders are the upper half of an ellipse centred on the bottom edge of the box; the
    // rectangle cuts off the half below. They start at 0.52 h and the head ends at 0.48 h, which
    // leaves a narrow gap as the neck.
    c.fill(both(ellipse(x + w / 2, y + h * 1.0, w * 0.5, h * 0.48), rect(x, y + h * 0.52, w, h * 0.48)), paint);
}

Shape star(double cx, double cy, double outer, double inner)
{
    std::vector<std::pair<double, double>> points;
    for (int i = 0; i < 10; ++i) {
        // Ten corners, 36 degrees apart, alternate between the two radii. Starting at -90 degrees
        // puts a tip at the top.
        const double r = i % 2 ? inner : outer, a = -kPi / 2 + i * kPi / 5;
        points.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
    }
    return polygon(points);
}

// A circular arrow: the ring part from angle a0 to a1 (radians, clockwise on screen) with a head.
void circularArrow(Canvas& c, double cx, double cy, double r, double width, double a0, double a1, Rgba colour)
{
    Shape band = [=](double x, double y) {
        const double dx = x - cx, dy = y - cy, d = std::sqrt(dx * dx + dy * dy);
        if (d < r - width / 2 || d > r + width / 2)
            return false;
        double a = std::atan2(dy, dx);
        // atan2 returns -pi to pi, so the angle is raised by full turns until it reaches a0. With
        // a0 = 0.95 pi and a1 = 2.05 pi, a point at angle 0 becomes 2 pi and lies in the band.
        // Angles are never lowered, so a0 must not be below -pi.
        while (a < a0)
            a += 2 * kPi;
        return a <= a1;
    };
    c.fill(band, colour);
    // The head sits on the end of the band at a1: its base is 2.2 widths across and its tip lies
    // 1.5 widths further along the tangent. It extends beyond a1, so the caller must leave room
    // there.
    const double hx = cx + r * std::cos(a1), hy = cy + r * std::sin(a1);
    const double tx = -std::sin(a1), ty = std::cos(a1); // direction of travel
    const double nx = std::cos(a1), ny = std::sin(a1);
    c.fill(polygon({{hx + nx * width * 1.1, hy + ny * width * 1.1},
                    {hx - nx * width * 1.1, hy - ny * width * 1.1},
                    {hx + tx * width * 1.5, hy + ty * width * 1.5}}),
           colour);
}

// ---- device pictures (48 x 48) --------------------------------------------------------------

Canvas portable(Rgba body)
{
    Canvas c(48, 48);
    // The dark shape is one pixel larger on each side than the body drawn over it, and what stays
    // visible forms the outline. desktop, bays and k7 use the same method.
    c.fill(roundRect(10, 5, 28, 39, 5), rgb(40, 40, 48, 0.9));
    c.fill(roundRect(11, 6, 26, 37, 4.5), vertical(6, mix(body, rgb(255, 255, 255), 0.45), 43, body));
    c.fill(roundRect(13, 8, 22, 6, 2), rgb(255, 255, 255, 0.35));
    c.fill(rect(14, 36, 20, 1.5), rgb(0, 0, 0, 0.25));
    c.fill(circle(24, 40, 1.4), rgb(120, 230, 255));
    return c;
}

Canvas tough(Rgba bumper, Rgba body)
{
    Canvas c(48, 48);
    c.fill(roundRect(6, 3, 36, 43, 8), vertical(3, mix(bumper, rgb(255, 255, 255), 0.3), 46, bumper));
    c.fill(roundRect(11, 8, 26, 33, 3), vertical(8, mix(body, rgb(255, 255, 255), 0.4), 41, body));
    // Five ribs, at y = 13 to 33. The last ends at 34.6, above the light that starts at 35.9.
    for (double y = 13; y < 34; y += 5)
        c.fill(rect(15, y, 18, 1.6), rgb(0, 0, 0, 0.22));
    c.fill(circle(24, 37.5, 1.6), rgb(90, 200, 255));
    return c;
}

Canvas desktop(Rgba body)
{
    Canvas c(48, 48);
    c.fill(roundRect(11, 44, 26, 3, 1.5), rgb(60, 60, 66));
    c.fill(roundRect(13, 2, 22, 42, 3), rgb(30, 30, 36, 0.9));
    c.fill(roundRect(14, 3, 20, 40, 2.5), vertical(3, mix(body, rgb(255, 255, 255), 0.4), 43, body));
    // Nine slots, at y = 8 to 32, ending above the light.
    for (double y = 8; y < 34; y += 3)
        c.fill(rect(17, y, 14, 1.2), rgb(0, 0, 0, 0.2));
    c.fill(circle(24, 38.5, 1.5), rgb(110, 220, 255));
    return c;
}

Canvas bays(int count, Rgba body)
{
    Canvas c(48, 48);
    // Any count other than 2 gets the tall case.
    const double top = count == 2 ? 9 : 5, height = count == 2 ? 32 : 39;
    c.fill(roundRect(3, top, 42, height, 4), rgb(30, 30, 36, 0.9));
    c.fill(roundRect(4, top + 1, 40, height - 2, 3.5), vertical(top, mix(body, rgb(255, 255, 255), 0.35), top + height, body));
    // Bays always stand in two columns, so count must be even and at least 2: an odd count loses a
    // bay, and a count below 2 gives zero rows and a division by zero in the next line.
    const int columns = 2, rows = count / 2;
    // Shares the height left after the margins and the 3-pixel gaps between rows. Two bays give
    // (32 - 10) / 1 = 22 pixels each, four give (39 - 10 - 3) / 2 = 13.
    const double bw = 16, bh = (height - 10 - (rows - 1) * 3) / rows;
    for (int r = 0; r < rows; ++r)
        for (int col = 0; col < columns; ++col) {
            const double bx = 7 + col * 18, by = top + 4 + r * (bh + 3);
            c.fill(roundRect(bx, by, bw, bh, 1.5), rgb(25, 25, 30));
            c.fill(rect(bx + 2, by + bh / 2 - 0.8, bw - 6, 1.6), rgb(150, 150, 160));
            c.fill(circle(bx + bw - 2.5, by + bh / 2, 1.1), rgb(110, 220, 255));
        }
    return c;
}

Canvas k7()
{
    Canvas c(48, 48);
    c.fill(roundRect(8, 3, 32, 42, 6), rgb(15, 15, 18));
    c.fill(roundRect(9, 4, 30, 40, 5.5), vertical(4, rgb(80, 80, 90), 44, rgb(28, 28, 32)));
    // Four rows of three keys, 5 pixels wide at a pitch of 6.5. Their gradient spans the whole
    // picture rather than each key, so lower rows come out darker.
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 3; ++col)
            c.fill(roundRect(15 + col * 6.5, 10 + r * 6.5, 5, 5, 1.2), vertical(0, rgb(200, 200, 210), 48, rgb(130, 130, 140)));
    c.fill(ring(24, 39, 3, 1.8), rgb(60, 160, 255));
    return c;
}

Canvas flash(Rgba body)
{
    Canvas c(48, 48);
    // The plug reaches to y = 13 and the body, drawn later, starts at 12; the overlap keeps a gap
    // from showing between them.
    c.fill(roundRect(19, 2, 10, 11, 1), vertical(2, rgb(235, 235, 240), 13, rgb(170, 170, 180)));
    c.fill(rect(21, 5, 2.2, 2.2), rgb(60, 60, 70));
    c.fill(rect(25, 5, 2.2, 2.2), rgb(60, 60, 70));
    c.fill(roundRect(15, 12, 18, 34, 4), vertical(12, mix(body, rgb(255, 255, 255), 0.4), 46, body));
    c.fill(circle(24, 40, 1.5), rgb(255, 210, 90));
    return c;
}

Canvas unknownDevice()
{
    Canvas c(48, 48);
    c.fill(roundRect(4, 10, 40, 29, 4), rgb(60, 60, 66, 0.9));
    c.fill(roundRect(5, 11, 38, 27, 3.5), vertical(11, rgb(215, 215, 222), 38, rgb(150, 150, 160)));
    c.fill(circle(20, 24.5, 10), vertical(14, rgb(240, 240, 245), 35, rgb(170, 175, 190)));
    c.fill(circle(20, 24.5, 2.2), rgb(90, 90, 100));
    c.fill(segment(22, 26, 33, 32, 1.2), rgb(80, 80, 90));
    c.fill(circle(38, 34, 1.4), rgb(110, 220, 120));
    return c;
}

// ---- tool-strip and action icons (32 x 32) --------------------------------------------------

Rgba toolTone(bool dark)
{
    // The tool icons all take their grey from here, so a change keeps them matched. pictureSet
    // passes true for the names ending in -DARK.
    return dark ? rgb(58, 62, 72) : rgb(138, 142, 152);
}

Canvas infoIcon(bool dark)
{
    Canvas c(32, 32);
    const Rgba tone = toolTone(dark);
    c.fill(circle(16, 16, 14), vertical(2, mix(tone, rgb(255, 255, 255), 0.25), 30, tone));
    c.fill(circle(16, 9, 2.3), rgb(255, 255, 255));
    c.fill(roundRect(13.8, 13, 4.4, 12, 1.2), rgb(255, 255, 255));
    return c;
}

Canvas securityIcon(bool dark)
{
    Canvas c(32, 32);
    const Rgba tone = toolTone(dark);
    // The digits go first and are translucent, so they stay a faint background behind the padlock.
    digitRows(c, 1, 2, 30, 28, 5, rgb(110, 130, 160, 0.55));
    padlock(c, 8, 14, 16, 14, false, tone, mix(tone, rgb(200, 200, 210), 0.5));
    return c;
}

Canvas shortcutIcon(bool dark)
{
    Canvas c(32, 32);
    const Rgba tone = toolTone(dark);
    c.fill(circle(16, 16, 14), vertical(2, mix(tone, rgb(255, 255, 255), 0.2), 30, tone));
    c.fill(circle(16, 16, 9.5), vertical(6, rgb(235, 240, 250), 26, rgb(165, 175, 195)));
    c.fill(ring(16, 16, 6, 4.6), rgb(60, 150, 240));
    return c;
}

Canvas ecoIcon(bool dark)
{
    Canvas c(32, 32);
    const Rgba tone = toolTone(dark);
    c.fill(circle(16, 12, 9.5), vertical(2, mix(tone, rgb(255, 255, 255), 0.2), 22, tone));
    c.fill(polygon({{10.5, 17}, {21.5, 17}, {19.5, 23}, {12.5, 23}}), tone);
    // Three bands, at 23.5, 25.9 and 28.3. Each is 1.8 high, which leaves 0.6 between them.
    for (double y = 23.5; y < 29; y += 2.4)
        c.fill(roundRect(12, y, 8, 1.8, 0.8), mix(tone, rgb(190, 190, 200), 0.5));
    c.fill(polygon({{16, 6}, {20.5, 10}, {16, 16}, {11.5, 10}}), rgb(120, 210, 110));
    c.fill(segment(16, 9, 16, 16, 0.6), rgb(70, 140, 60));
    return c;
}

Canvas prefsIcon(bool dark)
{
    Canvas c(32, 32);
    const Rgba tone = toolTone(dark);
    // Starts as a disc and gains one tooth per turn of the loop; each either() holds a copy of the
    // shape so far.
    Shape gear = circle(16, 16, 10.5);
    for (int i = 0; i < 8; ++i) {
        const double a = i * kPi / 4, ca = std::cos(a), sa = std::sin(a);
        // The teeth start at radius 8, inside the disc of 10.5, so they join it without a gap.
        gear = either(gear, segment(16 + ca * 8, 16 + sa * 8, 16 + ca * 13.5, 16 + sa * 13.5, 2.6));
    }
    // The hole is cut after all teeth are joined, and a single fill gives the whole gear one
    // gradient and clean edges.
    c.fill(without(gear, circle(16, 16, 4.5)), vertical(2, mix(tone, rgb(255, 255, 255), 0.25), 30, tone));
    return c;
}

Canvas driveBadge(int size)
{
    // The program's own icon: a drive on a blue tile with its activity light.
    Canvas c(size, size);
    // The layout is designed on a 32-pixel grid and every measure is multiplied by s, so one
    // drawing serves all sizes: at 256, s is 8 and the tile is 240 pixels wide. New parts need the
    // same factor.
    const double s = size / 32.0;
    c.fill(roundRect(1 * s, 1 * s, 30 * s, 30 * s, 6 * s), vertical(0, rgb(70, 130, 210), size, rgb(25, 65, 140)));
    c.fill(roundRect(5 * s, 10 * s, 22 * s, 13 * s, 2.5 * s), vertical(10 * s, rgb(245, 247, 252), 23 * s, rgb(190, 200, 220)));
    c.fill(rect(8 * s, 14.5 * s, 10 * s, 1.6 * s), rgb(90, 100, 120));
    c.fill(rect(8 * s, 18 * s, 7 * s, 1.6 * s), rgb(90, 100, 120));
    return c;
}

Canvas mainIcon(int size, bool blink)
{
    Canvas c = driveBadge(size);
    const double s = size / 32.0;
    if (blink) {
        // A translucent halo goes under a solid light. Both lie at the same centre as the green
        // light, so the two versions differ only there.
        c.fill(circle(23 * s, 17 * s, 4.5 * s), rgb(255, 200, 60, 0.45));
        c.fill(circle(23 * s, 17 * s, 2.6 * s), rgb(255, 170, 30));
    } else {
        c.fill(circle(23 * s, 17 * s, 2.2 * s), rgb(90, 200, 100));
    }
    return c;
}

Canvas backupAssistant()
{
    Canvas c(32, 32);
    c.fill(circle(16, 16, 14.5), vertical(1, rgb(120, 200, 90), 31, rgb(50, 130, 40)));
    // Sweeps 270 degrees clockwise, from -162 to 108, leaving a quarter open for the arrow head.
    circularArrow(c, 16, 16, 8.5, 3, -kPi * 0.9, kPi * 0.6, rgb(255, 255, 255));
    c.fill(segment(16, 16, 16, 10.5, 1.1), rgb(255, 255, 255));
    c.fill(segment(16, 16, 20, 18, 1.1), rgb(255, 255, 255));
    return c;
}

Canvas backupManager()
{
    Canvas c(32, 32);
    // Drawn from the lowest disk (y = 23) up to the top one (y = 9), so that each disk covers the
    // rear of the lid below it. Counting upwards would reverse the stacking.
    for (int i = 2; i >= 0; --i) {
        const double y = 9 + i * 7;
        // The side wall and the rounded bottom edge are one shape; the lid is laid over its upper
        // edge afterwards.
        c.fill(either(rect(5, y, 22, 6), ellipse(16, y + 6, 11, 3.5)), vertical(y, rgb(90, 150, 230), y + 9, rgb(30, 80, 170)));
        c.fill(ellipse(16, y, 11, 3.5), rgb(160, 200, 250));
    }
    return c;
}

Canvas nemroBackup()
{
    Canvas c(32, 32);
    c.fill(roundRect(4, 12, 24, 14, 3), vertical(12, rgb(250, 180, 80), 26, rgb(210, 110, 20)));
    c.fill(circle(23, 21, 1.6), rgb(255, 255, 255));
    // Runs from 171 to 369 degrees, over the top of the circle (270 points up), and ends on the
    // right with the head pointing down. The end angle goes past a full turn because a1 must be
    // greater than a0.
    circularArrow(c, 16, 11, 8, 2.6, kPi * 0.95, kPi * 2.05, rgb(60, 60, 70));
    return c;
}

Canvas nemroSync()
{
    Canvas c(48, 48);
    const Rgba blue = rgb(40, 120, 220), green = rgb(60, 170, 80);
    // The second arrow is the first one turned by half a circle. Each sweeps 144 degrees, and the
    // 36 degrees left between them, about 9.4 pixels at radius 15, hold the 7.5-pixel head.
    circularArrow(c, 24, 24, 15, 5, kPi * 0.05, kPi * 0.85, blue);
    circularArrow(c, 24, 24, 15, 5, kPi * 1.05, kPi * 1.85, green);
    return c;
}

// ---- security, users, spinner, warning ------------------------------------------------------

Canvas disabledPanelIcon()
{
    Canvas c(48, 48);
    digitRows(c, 1, 2, 46, 44, 6, rgb(110, 130, 160, 0.5));
    person(c, 23, 6, 22, 26, rgb(50, 90, 160));
    // Drawn last, as the lock overlaps the person's box between x = 23 and 25.
    padlock(c, 5, 24, 20, 18, false, rgb(200, 160, 40), rgb(150, 150, 160));
    return c;
}

Canvas userIcon(Rgba colour, bool admin)
{
    // The same canvas size with and without the star, so administrators and other users line up.
    Canvas c(25, 35);
    person(c, 1, 6, 23, 27, colour);
    if (admin)
        c.fill(star(18.5, 7, 6, 2.6), vertical(1, rgb(255, 225, 90), 13, rgb(230, 160, 20)));
    return c;
}

Canvas spinner(int size)
{
    Canvas c(size, size);
    // All measures are fractions of the size, which keeps the 16 and 32 pixel versions in the same
    // proportions.
    const double centre = size / 2.0, outer = size * 0.47, inner = size * 0.24, width = size * 0.065;
    for (int i = 0; i < 12; ++i) {
        // Twelve spokes, 30 degrees apart, clockwise from the top. Opacity rises from 0.15 at the
        // first to 1.0 at the last, and 11.0 keeps that division in floating point.
        const double a = -kPi / 2 + i * kPi / 6, ca = std::cos(a), sa = std::sin(a);
        c.fill(segment(centre + ca * inner, centre + sa * inner, centre + ca * outer, centre + sa * outer, width),
               rgb(50, 60, 80, 0.15 + 0.85 * i / 11.0));
    }
    return c;
}

Canvas warning()
{
    Canvas c(32, 32);
    c.fill(polygon({{16, 1.5}, {31, 29}, {1, 29}}), rgb(120, 90, 0));
    // A smaller triangle over the dark one leaves a dark border visible.
    c.fill(polygon({{16, 4}, {28.8, 27.6}, {3.2, 27.6}}), vertical(4, rgb(255, 225, 80), 28, rgb(245, 180, 20)));
    c.fill(polygon({{14.4, 11}, {17.6, 11}, {16.8, 21}, {15.2, 21}}), rgb(20, 20, 20));
    c.fill(circle(16, 24, 1.7), rgb(20, 20, 20));
    return c;
}

Canvas lockIcon(bool open)
{
    Canvas c(64, 64);
    digitRows(c, 2, 3, 60, 58, 7, rgb(110, 130, 160, 0.5));
    padlock(c, 16, 30, 32, 28, open, rgb(210, 165, 40), rgb(160, 160, 170));
    return c;
}

// ---- the set --------------------------------------------------------------------------------

struct Entry {
    // Need not be unique: the program icons repeat theirs for every size. It ends up in a file
    // name and, unescaped, in a C++ string literal, so it must hold no quotes, backslashes or path
    // separators.
    std::string name;
    // Copied into the generated table; "ICON" also makes main add the width to the file name.
    std::string type;
    // Building the set draws nothing; main calls this when the entry's turn comes, so only one
    // canvas is held at a time.
    std::function<Canvas()> draw;
};

std::vector<Entry> pictureSet()
{
    const Rgba silver = rgb(175, 180, 190), blue = rgb(40, 95, 185), black = rgb(45, 45, 52), red = rgb(190, 35, 40),
               green = rgb(40, 140, 70), white = rgb(225, 228, 235), orange = rgb(235, 120, 20),
               slate = rgb(80, 95, 120), steel = rgb(95, 100, 110), darkRed = rgb(150, 25, 30);
    // These capture by copy because the colours are locals, gone by the time main calls draw.
    auto bay2 = [=] { return bays(2, slate); };
    auto bay4 = [=] { return bays(4, steel); };
    auto tough103F = [=] { return tough(orange, black); };
    auto tough1040 = [=] { return tough(rgb(90, 100, 115), blue); };
    auto tough1041 = [=] { return tough(darkRed, black); };
    auto blueDrive = [=] { return portable(blue); };
    auto desk = [=] { return desktop(black); };
    // Several names may share one drawing, as BAY4 and PID101B do. Each entry is still drawn and
    // embedded separately, so an alias costs its full data size.
    std::vector<Entry> set = {
        {"PID101B", "PNG", bay4}, {"PID101F", "PNG", k7}, {"PID1029", "PNG", desk}, {"PID102D", "PNG", bay2},
        {"PID102E", "PNG", bay4}, {"PID103D", "PNG", [=] { return portable(silver); }}, {"PID103E", "PNG", blueDrive},
        {"PID103F", "PNG", tough103F}, {"PID1040", "PNG", tough1040}, {"PID1041", "PNG", tough1041},
        {"PID1042", "PNG", [=] { return portable(black); }}, {"PID104B", "PNG", blueDrive}, {"PID104C", "PNG", k7},
        {"PID104D", "PNG", bay2}, {"PID1050", "PNG", bay4}, {"PID1051", "PNG", [=] { return desktop(white); }},
        {"PID1052", "PNG", [=] { return portable(red); }}, {"PID1053", "PNG", [=] { return portable(green); }},
        {"PID1057", "PNG", tough1041}, {"PID1058", "PNG", [=] { return flash(black); }},
        {"PID1059", "PNG", [=] { return flash(blue); }},
        {"BAY2", "PNG", bay2}, {"BAY4", "PNG", bay4}, {"K7", "PNG", k7}, {"DESKTOP", "PNG", desk},
        {"UNKNOWNDEVICE", "PNG", unknownDevice},
        {"PANEL-INFO-DARK", "PNG", [] { return infoIcon(true); }},
        {"PANEL-SECURITY-DARK", "PNG", [] { return securityIcon(true); }},
        {"PANEL-SHORTCUT-DARK", "PNG", [] { return shortcutIcon(true); }},
        {"PANEL-ECO-DARK", "PNG", [] { return ecoIcon(true); }},
        {"PANEL-PREFS-DARK", "PNG", [] { return prefsIcon(true); }},
        {"PANEL-INFO", "PNG", [] { return infoIcon(false); }}, {"PANEL-ECO", "PNG", [] { return ecoIcon(false); }},
        {"PANEL-PREFS", "PNG", [] { return prefsIcon(false); }},
        {"PANEL-SHORTCUT", "PNG", [] { return shortcutIcon(false); }},
        {"KOBOLDBACKUPASSISTANT", "PNG", backupAssistant}, {"KOBOLDBACKUPMANAGERPRO", "PNG", backupManager},
        {"NEMROBACKUP", "PNG", nemroBackup}, {"NEMROSTORAGEHUB", "PNG", [] { return mainIcon(32, false); }},
        {"NEMROSYNC", "PNG", nemroSync}, {"DIS-PANEL-ICON", "PNG", disabledPanelIcon},
        {"USER-ADMIN", "PNG", [] { return userIcon(rgb(35, 70, 140), true); }},
        {"USER-RW", "PNG", [] { return userIcon(rgb(50, 110, 190), false); }},
        {"USER-R", "PNG", [] { return userIcon(rgb(140, 140, 150), false); }},
        {"PROGRESS-16", "PNG", [] { return spinner(16); }}, {"PROGRESS-32", "PNG", [] { return spinner(32); }},
        {"WARNING", "PNG", warning},
        {"LOCK_ICON", "PNG", [] { return lockIcon(false); }}, {"UNLOCK_ICON", "PNG", [] { return lockIcon(true); }},
    };
    // The program icons: the normal one and the status item's blink, at the usual sizes.
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        // size is captured by value, since the loop variable no longer exists when the picture is
        // drawn.
        set.push_back({"IDI_MAINICON", "ICON", [size] { return mainIcon(size, false); }});
        set.push_back({"IDI_STATUSITEM", "ICON", [size] { return mainIcon(size, true); }});
    }
    return set;
}

} // namespace

// picture_maker SOURCE FOLDER: writes SOURCE (the embedded data) and one PNG per picture into FOLDER.
int main(int argc, char** argv)
{
    // Wrong usage returns 2, distinct from the 1 for a source file that couldn't be written.
    if (argc != 3) {
        std::fprintf(stderr, "usage: picture_maker OUTPUT.cpp PNG-FOLDER\n");
        return 2;
    }
    // Accepts a folder that already exists; other failures throw.
    std::filesystem::create_directories(argv[2]);
    std::string source = "// Made by the picture maker from resources/pictures: the programs' pictures as PNG data.\n"
                         "#include \"resources/NSHResourceEntry.h\"\n\nnamespace {\n\n";
    // Gathered apart from the arrays, because the table must follow all the arrays it refers to.
    std::string table;
    // Numbers the arrays: entry names can repeat and contain hyphens, so they can't serve as
    // identifiers.
    int index = 0;
    for (const auto& entry : pictureSet()) {
        const Canvas canvas = entry.draw();
        const auto png = canvas.png();
        std::string file = entry.name;
        // Without the width, the seven sizes of an icon would overwrite one another; with it they
        // become IDI_MAINICON-16.png and so on.
        if (entry.type == "ICON")
            file.append("-").append(std::to_string(canvas.width()));
        file += ".png";
        // Binary mode keeps the platform from translating line-end bytes inside the picture. The
        // temporary stream closes at the end of the statement.
        std::ofstream(std::filesystem::path(argv[2]) / file, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        source += "const unsigned char picture" + std::to_string(index) + "[] = {";
        // Starts a new line before every 24th byte, including the first. The comma after the last
        // byte is valid in an initialiser.
        for (size_t i = 0; i < png.size(); ++i)
            source += (i % 24 == 0 ? "\n    " : "") + std::to_string(png[i]) + ",";
        source += "\n};\n";
        // sizeof lets the compiler supply the length, so it can't drift from the array.
        table += "    {\"" + entry.name + "\", \"" + entry.type + "\", picture" + std::to_string(index) + ", sizeof picture" +
                 std::to_string(index) + "},\n";
        ++index;
    }
    // Closes the unnamed namespace first, since the table must be visible to other sources. A
    // const object is local to its source by default; the extern declarations in the included
    // header give these two external linkage.
    source += "\n} // namespace\n\nconst NSHResourceEntry kEmbeddedResources[] = {\n" + table + "};\n"
              "const size_t kEmbeddedResourceCount = sizeof kEmbeddedResources / sizeof kEmbeddedResources[0];\n";
    std::ofstream out(argv[1]);
    out << source;
    return out ? 0 : 1;
}
