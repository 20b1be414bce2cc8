// .npy images and little-endian float32 bytes.
#include "zem_npy.h"

#include <cstdint>
#include <cstring>

namespace zem
{

std::string LittleEndianBytes(const std::vector<float> &values)
{
    std::string out(values.size() * 4, '\0');
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t u;
        // The float's bit pattern is copied unchanged, so NaNs keep their bits; the shifts then
        // fix the byte order whatever the host's. 1.0f, 0x3f800000, becomes 00 00 80 3f.
        std::memcpy(&u, &values[i], 4);
        out[4 * i + 0] = (char)(u & 0xff);
        out[4 * i + 1] = (char)((u >> 8) & 0xff);
        out[4 * i + 2] = (char)((u >> 16) & 0xff);
        out[4 * i + 3] = (char)((u >> 24) & 0xff);
    }
    return out;
}

std::string NpyBytes(const std::vector<float> &v, const std::array<long, 3> &shape)
{
    std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" +
                       std::to_string(shape[2]) + ", " + std::to_string(shape[1]) + ", " +
                       std::to_string(shape[0]) + "), }";
    // Magic, version 1.0, header length; the whole header padded to a multiple of 64.
    size_t total = 10 + dict.size() + 1;
    // For shape {4, 3, 2} the dict has 62 characters: total is 73, padded 128, so 55 spaces and
    // the newline bring it to 118, the length written below.
    size_t padded = (total + 63) / 64 * 64;
    dict.append(padded - total, ' ');
    dict += '\n';
    std::string out = "\x93NUMPY";
    out += '\x01';
    // Appended as a char: as a string literal the zero byte would end the text and be lost.
    out += '\x00';
    uint16_t len = (uint16_t)dict.size();
    out += (char)(len & 0xff);
    out += (char)(len >> 8);
    out += dict;
    out += LittleEndianBytes(v);
    return out;
}

}  // namespace zem
