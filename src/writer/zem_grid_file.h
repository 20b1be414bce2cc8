// Float grids from files, for the writer's command-line front ends: raw float32
// little-endian samples (x fastest, then y, then z) or a NumPy .npy array.
#ifndef ZEM_GRID_FILE_H
#define ZEM_GRID_FILE_H

#include "zem_dataset_writer.h"

#include <array>
#include <string>
#include <vector>

namespace zemwriter
{

// Reads the grid of dims (nx, ny, nz) zones from path as floats, x fastest.
//
// A file that begins with the .npy magic is read as .npy (format versions 1, 2 and 3):
// its shape must be (nz, ny, nx) (the array order [z, y, x]), its dtype float32 or
// float64 in either byte order (float64 is rounded to the nearest float), C or Fortran
// order. Any other file is raw little-endian float32 and must hold exactly
// nx*ny*nz*4 bytes. Anything else, or a file that cannot be read, is a DatasetError
// naming the file and the reason.
std::vector<float> ReadGridFile(const std::string &path, const std::array<int, 3> &dims);

}  // namespace zemwriter

#endif
