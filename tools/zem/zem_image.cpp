// Pictures for zem slice.
#include "zem_image.h"

#include "zem_core.h"
#include "zem_output.h"

#include <vtkImageData.h>
#include <vtkPNGWriter.h>
#include <vtkSmartPointer.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zem
{

namespace
{

// viridis at t = 0, 1/9, ..., 1.
const Rgb kViridis[10] = {{68, 1, 84},    {72, 40, 120},  {62, 73, 137},  {49, 104, 142},
                          {38, 130, 142}, {31, 158, 137}, {53, 183, 121}, {110, 206, 88},
                          {181, 222, 43}, {253, 231, 37}};

// 5x7 glyphs, one row per entry, the five low bits left to right.
struct Glyph {
    char c;
    // Bit 0x10 is the leftmost column and 0x01 the rightmost, so 0x11 lights the two outer pixels
    // of a row.
    unsigned char rows[7];
};
const Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    {'e', {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
    {'g', {0x00, 0x00, 0x0F, 0x11, 0x0F, 0x01, 0x0E}},
    {'i', {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E}},
    {'l', {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}},
    {'n', {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}},
    {'o', {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E}},
    {'t', {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06}},
    {'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}},
    {'y', {0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E}},
    {'z', {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F}},
};

// Returns null for a character without a glyph, the blank included; DrawText then leaves that cell
// untouched.
const Glyph *Find(char c)
{
    for (const Glyph &g : kFont)
        if (g.c == c)
            return &g;
    return nullptr;
}

}  // namespace

Rgb Viridis(double t)
{
    // Written as a negated test so that NaN also becomes 0; the conversion of x to int below needs
    // a finite value.
    if (!(t > 0.0))
        t = 0.0;
    if (t > 1.0)
        t = 1.0;
    double x = t * 9.0;
    // The limit of 8 keeps i + 1 inside the ten stops: t = 1 gives x = 9, i = 8 and f = 1, the
    // last colour. For t = 0.5, x is 4.5, so stops 4 and 5 are mixed half and half into {35, 144,
    // 140}.
    int i = std::min(8, (int)x);
    double f = x - i;
    const Rgb &a = kViridis[i], &b = kViridis[i + 1];
    auto mix = [f](unsigned char p, unsigned char q) {
        // The difference is taken as an int, so a channel that falls from one stop to the next
        // works too.
        return (unsigned char)std::lround(p + (q - p) * f);
    };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

// The product is formed in size_t, which keeps a large picture's byte count from overflowing int.
Canvas::Canvas(int width, int height, Rgb bg) : w(width), h(height), rgb((size_t)width * height * 3)
{
    FillRect(0, 0, w, h, bg);
}

void Canvas::Set(int x, int y, Rgb c)
{
    // The other drawing methods do no clipping of their own and rely on this test, so shapes and
    // text may run over the edge.
    if (x < 0 || y < 0 || x >= w || y >= h)
        return;
    // Rows follow one another from the top, three bytes a pixel: on a canvas 100 wide, pixel (2,
    // 1) starts at byte 306.
    unsigned char *p = &rgb[((size_t)y * w + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

void Canvas::FillRect(int x, int y, int width, int height, Rgb c)
{
    // A width or height of zero or less paints nothing.
    for (int j = y; j < y + height; ++j)
        for (int i = x; i < x + width; ++i)
            Set(i, j, c);
}

void Canvas::Frame(int x, int y, int width, int height, Rgb c)
{
    // The border is one pixel thick and lies inside the rectangle, hence the - 1 on the far sides.
    for (int i = x; i < x + width; ++i) {
        Set(i, y, c);
        Set(i, y + height - 1, c);
    }
    for (int j = y; j < y + height; ++j) {
        Set(x, j, c);
        Set(x + width - 1, j, c);
    }
}

void Canvas::DrawText(int x, int y, const std::string &text, Rgb c)
{
    for (size_t k = 0; k < text.size(); ++k) {
        const Glyph *g = Find(text[k]);
        if (g == nullptr)
            continue;
        // Each character takes six pixels, five of glyph and one of gap, and its place follows
        // from k, so a skipped character still takes up its cell. Only lit pixels are set; the
        // background shows through elsewhere.
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (g->rows[row] & (0x10 >> col))
                    Set(x + 6 * (int)k + col, y + row, c);
    }
}

void Canvas::WritePng(const std::string &path,
                      const std::vector<std::pair<std::string, std::string>> &texts) const
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(w, h, 1);
    image->AllocateScalars(VTK_UNSIGNED_CHAR, 3);
    auto *dst = static_cast<unsigned char *>(image->GetScalarPointer());
    // VTK's rows run upwards; the canvas's run downwards.
    for (int y = 0; y < h; ++y)
        std::memcpy(dst + (size_t)(h - 1 - y) * w * 3, &rgb[(size_t)y * w * 3], (size_t)w * 3);

    // Encoded in memory, then written through an atomic file that checks every write.
    AtomicFile file(path);
    auto writer = vtkSmartPointer<vtkPNGWriter>::New();
    writer->SetInputData(image);
    // Makes the writer keep the encoded picture in memory, where GetResult finds it, instead of
    // opening a file itself.
    writer->WriteToMemoryOn();
    for (const auto &t : texts)
        writer->AddText(t.first.c_str(), t.second.c_str());
    writer->Write();
    vtkUnsignedCharArray *png = writer->GetResult();
    // Checked before anything is written to file, so an encoding error leaves by the exception
    // without reaching Commit.
    if (writer->GetErrorCode() != 0 || png == nullptr)
        throw Failure(path, "cannot write the PNG file");
    file.Write(png->GetPointer(0), (size_t)png->GetNumberOfValues());
    file.Commit();
}

}  // namespace zem
