// The ZEM brick writer: turns float samples into brick regions and brick containers
// that the codec decodes. This is the only code in the project that produces ZEM files.
#ifndef ZEM_WRITER_H
#define ZEM_WRITER_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zemwriter
{

using Bytes = std::vector<unsigned char>;

// Refused input (sizes, range, counts, an unwritable file); what() says why.
class WriterError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

struct BrickParams
{
    int   xs = 0, ys = 0, zs = 0;  // samples along each axis, 1..32767
    int   x0 = 0, y0 = 0, z0 = 0;  // origin of the brick in the whole grid, -32768..32767
    int   ti = 0, bi = 0, vi = 0;  // time, block and variable index (vi: 16 bits)
    float v0 = 0.0f, v1 = 0.0f;    // value range; see EncodeBrick
    bool  autoRange = true;        // take v0, v1 as the samples' minimum and maximum
    bool  notran = false;          // store without wavelet transform
    char  version = 'C';           // 'C': zlib stream; 'B' (or below): gzip image
};

// Encodes xs*ys*zs samples (x fastest, then y, then z) into one brick region: the
// 38-byte preamble (magic, version, brick record), the outlier table, the band scales
// and the compressed stream. A region is by itself a valid single-brick file.
// Samples must be finite. Throws WriterError on refused parameters.
Bytes EncodeBrick(const float *samples, const BrickParams &params);

// A container of the given regions: a single region is returned as it is (the
// single-brick layout); several get the multi-brick header and records. Throws
// WriterError for no region or regions of different versions.
Bytes MakeContainer(const std::vector<Bytes> &regions);

// The largest absolute difference between a sample and its decoded value that
// EncodeBrick guarantees for these parameters and samples.
double ErrorBound(const float *samples, const BrickParams &params);

// Writes bytes to path under a temporary name in the same directory and renames it into
// place. Throws WriterError naming the path and the reason on failure.
void WriteFileAtomic(const std::string &path, const Bytes &bytes);

}  // namespace zemwriter

#endif
