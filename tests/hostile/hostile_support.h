// Helpers of the bad-input tables: container bytes from the brick writer and patched by
// field, one-block datasets around arbitrary block bytes, the zem command as a child
// process with its own environment, and scoped environment changes.
#ifndef ZEM_HOSTILE_SUPPORT_H
#define ZEM_HOSTILE_SUPPORT_H

#include <ZEMTestDataset.h>
#include <writer_brick.h>
#include <zem_writer.h>

#include <map>
#include <string>
#include <vector>

namespace hostile
{

using Bytes = zemtest::Bytes;

// Byte offsets of the single-brick layout (the record follows the magic and version).
enum Field {
    kVersion = 3,
    kSize = 4,
    kTi = 8,
    kBi = 12,
    kVi = 16,
    kV0 = 18,
    kV1 = 22,
    kXs = 26,
    kYs = 28,
    kZs = 30,
    kX0 = 32,
    kPayload = 38,  // nout, then the outlier table, the band scales and the stream
};

void PutBE32(Bytes &b, size_t at, int32_t v);
void PutBE16(Bytes &b, size_t at, int16_t v);

// A brick of xs*ys*zs samples of a smooth field (spike: one large sample, which the
// writer stores as an outlier), encoded by the brick writer.
using zemtest::WriterBrick;
using zemtest::WriterSamples;
// Block d of a row of 4x4x2 blocks along x (origin 4*d), its field seeded by seed.
Bytes RowBrick(int d, int seed);

// A single-brick region with a hand-made payload: nout outliers (position, value), one
// scale per band (1 for a notran brick) and the given stream, version 'C'.
Bytes HandBrick(int xs, int ys, int zs, bool notran,
                const std::vector<std::pair<int32_t, float>> &outliers,
                const std::vector<float> &scales, const Bytes &stream, char version = 'C');
// zlib stream of the little-endian 16-bit samples.
Bytes Zlib(const std::vector<int16_t> &samples);
Bytes ZlibRaw(const Bytes &data);

// A dataset of one block and one time state (cycle 0) whose block file holds bytes.
struct OneBlock {
    std::string header;
    std::string block;
};
OneBlock WriteOneBlock(const std::string &dir, const Bytes &bytes,
                       const std::string &extraHeaderLines = "");
inline void WriteBytes(const std::string &path, const Bytes &bytes)
{
    zemtest::WriteFileBytes(path, bytes);
}
inline Bytes ReadBytes(const std::string &path) { return zemtest::ReadFileBytes(path); }

// The zem binary, when the build has it ("" otherwise).
std::string ZemExe();

using ZemRun = zemtest::ProcessResult;
// Runs program with args (under mpiexec -n 4 when underMpi); env entries replace (or, with
// an empty value, set empty) variables of this process's environment. Bounded: killed
// after 240 s.
ZemRun RunWith(const std::string &program, const std::vector<std::string> &args,
               const std::map<std::string, std::string> &env = {}, bool underMpi = false);

using zemtest::ListDir;
using zemtest::ScopedEnv;

}  // namespace hostile

#endif
