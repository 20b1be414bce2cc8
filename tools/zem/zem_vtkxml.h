// VTK XML files of the zem command, composed in memory: rectilinear grids (.vtr) and
// image data (.vti) with their arrays either inline, base64-encoded and zlib-compressed
// (what every VTK reader of the last decade reads, whatever its XML parser), or appended
// raw (the fastest to write and read, but some VTK builds refuse appended data of large
// files). The files carry the extents given, so blocks of one grid keep their place in it.
//
// Composing the text here rather than through VTK's writers lets blocks be written on
// several threads at once, compresses with libdeflate (several times faster than zlib for
// the same stream format) and encodes base64 without VTK's stream layers.
#ifndef ZEM_TOOL_VTKXML_H
#define ZEM_TOOL_VTKXML_H

#include <array>
#include <string>
#include <vector>

namespace zem
{

enum class XmlData {
    Compressed,  // inline binary, zlib-compressed blocks, base64
    Raw          // appended raw binary, uncompressed
};

struct XmlOptions {
    XmlData mode = XmlData::Compressed;
    int level = 4;  // compression level, 1..12 (4: about zlib's size at level 6, at level-1 speed)
};

// One array of one component; data points at count values of its type.
struct XmlArray {
    enum Type { Float32, Float64, Int32, UInt8 };
    std::string name;
    Type type = Float32;
    const void *data = nullptr;
    size_t count = 0;
};

// A piece of a structured grid: its extent (node indices, inclusive) and its arrays.
struct XmlPiece {
    std::array<int, 6> extent{{0, 0, 0, 0, 0, 0}};
    std::vector<XmlArray> fieldData;  // written as ascii (small arrays)
    std::vector<XmlArray> cellData;   // the first is marked as the active scalars
};

// The text of a .vtr file: piece plus its x, y and z node coordinates (float32).
std::string RectilinearGridXml(const XmlPiece &piece, const std::vector<float> &x,
                               const std::vector<float> &y, const std::vector<float> &z,
                               const XmlOptions &options);

// The same into out (its capacity kept, for a buffer used again and again).
void RectilinearGridXml(const XmlPiece &piece, const std::vector<float> &x,
                        const std::vector<float> &y, const std::vector<float> &z,
                        const XmlOptions &options, std::string &out);

// The text of a .vti file: piece on a uniform grid of the given origin and spacing.
std::string ImageDataXml(const XmlPiece &piece, const std::array<double, 3> &origin,
                         const std::array<double, 3> &spacing, const XmlOptions &options);

// The same into out (its capacity kept).
void ImageDataXml(const XmlPiece &piece, const std::array<double, 3> &origin,
                  const std::array<double, 3> &spacing, const XmlOptions &options,
                  std::string &out);

}  // namespace zem

#endif
