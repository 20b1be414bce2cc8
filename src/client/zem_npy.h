// The array files the clients write: a NumPy .npy image and raw little-endian float32.
#ifndef ZEM_CLIENT_NPY_H
#define ZEM_CLIENT_NPY_H

#include <array>
#include <string>
#include <vector>

namespace zem
{

// Little-endian float32 bytes, in order.
std::string LittleEndianBytes(const std::vector<float> &values);

// A .npy file (version 1.0) of float32 values of size shape (x, y, z), x fastest: the
// array's shape is (z, y, x).
std::string NpyBytes(const std::vector<float> &values, const std::array<long, 3> &shape);

}  // namespace zem

#endif
