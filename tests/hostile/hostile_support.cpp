/*
 * Makes brick container bytes, valid or deliberately odd, stores them as one-block datasets and
 * starts programs as child processes. HandBrick lays out a header through PutBE32 and PutBE16 at
 * the Field offsets, then appends a payload whose stream a caller can get from Zlib or ZlibRaw.
 * WriteOneBlock puts such bytes on disk unchecked, next to a text header that points at them. The
 * functions share no state.
 */
#include "hostile_support.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace hostile
{

// Overwrites four bytes, high byte first: 300 becomes 00 00 01 2C. The buffer must already reach
// at + 4, because b.at() throws rather than growing it.
void PutBE32(Bytes &b, size_t at, int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    for (int k = 0; k < 4; ++k)
        b.at(at + k) = static_cast<unsigned char>(u >> (24 - 8 * k));
}

void PutBE16(Bytes &b, size_t at, int16_t v)
{
    uint16_t u = static_cast<uint16_t>(v);
    b.at(at) = static_cast<unsigned char>(u >> 8);
    b.at(at + 1) = static_cast<unsigned char>(u);
}

Bytes RowBrick(int d, int seed)
{
    zemwriter::BrickParams p;
    p.xs = 4;
    p.ys = 4;
    p.zs = 2;
    p.x0 = 4 * d;
    p.bi = d;
    std::vector<float> v = WriterSamples(4, 4, 2, false, seed);
    return zemwriter::EncodeBrick(v.data(), p);
}

Bytes ZlibRaw(const Bytes &data)
{
    uLongf n = compressBound(data.size());
    Bytes out(n);
    // n goes in as the capacity and comes back as the compressed length, hence the resize below.
    if (compress(out.data(), &n, data.data(), data.size()) != Z_OK)
        throw std::runtime_error("compress failed");
    out.resize(n);
    return out;
}

Bytes Zlib(const std::vector<int16_t> &samples)
{
    Bytes raw;
    for (int16_t s : samples) {
        // Low byte first, unlike the header fields: 258 gives 02 01.
        uint16_t u = static_cast<uint16_t>(s);
        raw.push_back(static_cast<unsigned char>(u & 0xff));
        raw.push_back(static_cast<unsigned char>(u >> 8));
    }
    return ZlibRaw(raw);
}

Bytes HandBrick(int xs, int ys, int zs, bool notran,
                const std::vector<std::pair<int32_t, float>> &outliers,
                const std::vector<float> &scales, const Bytes &stream, char version)
{
    // Fields not set below, such as kBi, kV0 and kX0, stay zero.
    Bytes b(kPayload, 0);
    b[0] = 'z';
    b[1] = 'e';
    b[2] = 'm';
    b[3] = static_cast<unsigned char>(version);
    PutBE32(b, kTi, notran ? ~0 : 0);
    float v1 = 1.0f;
    uint32_t bits;
    std::memcpy(&bits, &v1, 4);
    PutBE32(b, kV1, static_cast<int32_t>(bits));
    PutBE16(b, kXs, static_cast<int16_t>(xs));
    PutBE16(b, kYs, static_cast<int16_t>(ys));
    PutBE16(b, kZs, static_cast<int16_t>(zs));
    // The count has one byte, so it can state at most 255 outliers.
    b.push_back(static_cast<unsigned char>(outliers.size()));
    for (const auto &o : outliers) {
        size_t at = b.size();
        b.resize(at + 8);
        PutBE32(b, at, o.first);
        std::memcpy(&bits, &o.second, 4);
        PutBE32(b, at + 4, static_cast<int32_t>(bits));
    }
    for (float s : scales) {
        size_t at = b.size();
        b.resize(at + 4);
        std::memcpy(&bits, &s, 4);
        PutBE32(b, at, static_cast<int32_t>(bits));
    }
    b.insert(b.end(), stream.begin(), stream.end());
    // Written last, when the total is known: one outlier, one scale and a 10-byte stream give 38 +
    // 1 + 8 + 4 + 10 = 61.
    PutBE32(b, kSize, static_cast<int32_t>(b.size()));
    return b;
}

OneBlock WriteOneBlock(const std::string &dir, const Bytes &bytes, const std::string &extra)
{
    OneBlock ds;
    ds.header = dir + "/dataset.txt";
    ds.block = dir + "/block0.zem";
    zemtest::WriteTextFile(ds.header, "nx 64\nny 64\nnz 64\ndx 1\ndy 1\ndz 1\ntopdirmod 1\n"
                                      "numblocks 1\nfilenamepat " +
                                          dir +
                                          "/block%d.zem\n"
                                          "orvex_times 1 0 1 0.0 1.0\n" +
                                          extra);
    WriteBytes(ds.block, bytes);
    return ds;
}

std::string ZemExe()
{
#ifdef ZEM_EXE
    return ZEM_EXE;
#else
    return "";
#endif
}

ZemRun RunWith(const std::string &program, const std::vector<std::string> &args,
               const std::map<std::string, std::string> &env, bool underMpi)
{
    std::vector<std::string> full;
    // Without ZEM_MPIEXEC this block is empty and the program runs directly, as a single process.
    if (underMpi) {
#ifdef ZEM_MPIEXEC
        full = {"-n", "4", "--oversubscribe"};
        full.push_back(program);
        full.insert(full.end(), args.begin(), args.end());
        return zemtest::RunProcess(ZEM_MPIEXEC, full, env);
#endif
    }
    return zemtest::RunProcess(program, args, env);
}

}  // namespace hostile
