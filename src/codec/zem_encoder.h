// The ZEM brick encoder: turns float samples into brick regions and brick containers
// that the decoder (zem_codec.h) decodes. Files are written by the brick writer
// (src/writer), the only code in the project that produces ZEM files.
//
// Thread safety: every function may be called from any number of threads at once; each
// call works on its own inputs and outputs. The encoders' scratch memory is lent from one
// pool per process (under a lock), one piece per running encoding, so calls never share it.
#ifndef ZEM_ENCODER_H
#define ZEM_ENCODER_H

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

struct BrickParams {
    int xs = 0, ys = 0, zs = 0;  // samples along each axis, 1..32767
    int x0 = 0, y0 = 0, z0 = 0;  // origin of the brick in the whole grid, -32768..32767
    int ti = 0, bi = 0, vi = 0;  // time (>= 0), block and variable index (vi: 16 bits)
    float v0 = 0.0f, v1 = 0.0f;  // value range; see EncodeBrick
    bool autoRange = true;       // take v0, v1 as the samples' minimum and maximum
    bool notran = false;         // store without wavelet transform
    char version = 'C';          // 'C': zlib stream; 'B' (or below): gzip image
    int level = -1;              // compression level 0..9, -1 for the writer's choice
    // The largest absolute error per sample the caller accepts (sample units); 0: none
    // given, the finest quantisation. See EncodeBrick.
    double errorBound = 0.0;
    // With errorBound > 0: keep the transformed brick (whose levels of detail a reader
    // decodes from a prefix of its stream) unless the brick stored without transform is
    // smaller by more than kPreferLevelsCost of its size. See EncodeBrick.
    bool preferLevels = false;
};

// The share of size preferLevels pays at most for a transformed brick.
constexpr double kPreferLevelsCost = 0.15;

// A requested error bound that the brick cannot meet: even its finest quantisation
// (16-bit samples at the largest scale each band allows) guarantees only `finest`.
class BoundError : public WriterError
{
  public:
    BoundError(double finest, double requested);
    double finest = 0.0, requested = 0.0;
};

// Encodes xs*ys*zs samples (x fastest, then y, then z) into one brick region: the
// 38-byte preamble (magic, version, brick record), the outlier table, the band scales
// and the compressed stream. A region is by itself a valid single-brick file.
//
// Each sample s is stored as the coefficient x = (s - v0) / f, f = 2 (v1 - v0) rounded to
// float (the decoder maps back with x*f + v0); with v0 == v1 every coefficient is 0 and
// the brick decodes to v0. Samples outside [v0, v1] are allowed (when autoRange is off)
// and cost precision. Unless notran, the coefficients go through the forward 5/3
// lifting, level by level; each band gets one scale, and coefficients that dominate
// their band are stored exactly (as floats) in the outlier table instead, in the bands
// whose range would otherwise set a finer step than the one chosen.
//
// With errorBound > 0 the band scales are lowered together (coarser steps, a smaller
// stream; each level above the finest keeps a step a fixed factor finer than the level
// below it, up to three levels up) as far as a few trials find while every decoded sample stays within
// errorBound: each trial quantises the brick and decodes it with the decoder's own
// arithmetic (no compression), so the choice is held to the actual errors, and the
// largest of them usually comes to 0.8 to 1 of the bound. Then the same brick stored
// without transform (notran, one band) is weighed too, and the smaller of the two is
// written (with preferLevels the untransformed one only when smaller by more than
// kPreferLevelsCost): a choice per brick, so a dataset may hold both kinds. A brick whose finest
// quantisation already misses the bound is refused with BoundError. Without a bound
// every band gets the finest scale its coefficients allow (and notran is used only when
// asked for).
//
// The stream is a zlib stream (libdeflate's compressor where the tree has it: level 1
// by default, 6 for nearly constant samples, 12 for small bricks; `level` picks one).
//
// Refused (WriterError): null samples; a size outside 1..32767; an origin or vi outside
// 16 bits; ti < 0; a version letter above 'C'; a level outside -1..9; a non-finite
// sample or range bound; a range whose factor 2 (v1 - v0) overflows float; samples more
// than 1e15 range widths away from v0; a brick needing more than 40 bands; a brick
// whose decoded floats (4 xs ys zs bytes) or region would exceed 2^31 - 1 bytes.
Bytes EncodeBrick(const float *samples, const BrickParams &params);

// EncodeBrick with what it chose: the region and the guaranteed bound (as ErrorBound).
struct EncodedBrick {
    Bytes region;
    double errorBound = 0.0;  // see ErrorBound
    int outliers = 0;         // entries in the outlier table
    int bands = 0;            // band scales stored
};
EncodedBrick EncodeBrickWithBound(const float *samples, const BrickParams &params);

// A container of the given regions: a single region is returned as it is (the
// single-brick layout); several get the multi-brick header ("zem", version, -n), the n
// 34-byte brick records and then the regions back to back. Throws WriterError for no
// region, a region that is not one EncodeBrick made (magic, length), regions of
// different versions, or a container over 2^31 - 1 bytes.
Bytes MakeContainer(const std::vector<Bytes> &regions);

// The largest absolute difference between a sample and its decoded value in the brick
// EncodeBrick writes for these parameters and samples (in sample units): measured on the
// samples as the format's decoder rebuilds them (dequantisation, each lifting step and
// the mapping evaluated in double and rounded to float), so it is exact, not an
// estimate. Throws like EncodeBrick.
double ErrorBound(const float *samples, const BrickParams &params);

}  // namespace zemwriter

#endif
