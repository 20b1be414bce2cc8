// Pictures for zem slice: an RGB canvas with a perceptual colour map, a small built-in
// 5x7 font for numbers, and PNG output through VTK's writer.
#ifndef ZEM_TOOL_IMAGE_H
#define ZEM_TOOL_IMAGE_H

#include <string>
#include <utility>
#include <vector>

namespace zem
{

struct Rgb {
    unsigned char r, g, b;
};

// The viridis colour map at t in [0, 1] (clamped), interpolated between ten stops.
Rgb Viridis(double t);

// An RGB image with its origin at the top left.
class Canvas
{
  public:
    Canvas(int width, int height, Rgb background);
    void Set(int x, int y, Rgb c);  // ignores pixels outside
    void FillRect(int x, int y, int width, int height, Rgb c);
    void Frame(int x, int y, int width, int height, Rgb c);
    // Digits, '.', ',', '-', '+', '=', 'e', 'E', the letters of axis names, "time" and
    // "log", and blanks in a 5x7 font; other characters blank.
    void DrawText(int x, int y, const std::string &text, Rgb c);
    // Writes a PNG through a temporary name; texts go into tEXt chunks. Failure on error.
    void WritePng(const std::string &path,
                  const std::vector<std::pair<std::string, std::string>> &texts) const;

  private:
    int w, h;
    std::vector<unsigned char> rgb;
};

}  // namespace zem

#endif
