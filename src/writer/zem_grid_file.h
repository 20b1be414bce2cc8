// Float grids from files, for the writer's command-line front ends: raw float32
// little-endian samples (x fastest, then y, then z) or a NumPy .npy array.
#ifndef ZEM_GRID_FILE_H
#define ZEM_GRID_FILE_H

#include "zem_dataset_writer.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace zemwriter
{

// The samples of a grid, x fastest: one allocation, filled by the file read itself.
class GridSamples
{
  public:
    explicit GridSamples(size_t count) : data_(new float[count]), size_(count) {}
    float *data() { return data_.get(); }
    const float *data() const { return data_.get(); }
    size_t size() const { return size_; }
    float operator[](size_t i) const { return data_[i]; }

  private:
    std::unique_ptr<float[]> data_;  // not zeroed: the read writes every sample
    size_t size_ = 0;
};

// Reads the grid of dims (nx, ny, nz) zones from path as floats, x fastest.
//
// A file that begins with the .npy magic is read as .npy (format versions 1, 2 and 3):
// its shape must be (nz, ny, nx) (the array order [z, y, x]), its dtype float32 or
// float64 in either byte order (float64 is rounded to the nearest float), C or Fortran
// order. Any other file is raw little-endian float32 and must hold exactly
// nx*ny*nz*4 bytes. Anything else, or a file that cannot be read, is a DatasetError
// naming the file and the reason.
//
// Raw files and .npy float32 arrays in C order are read straight into the result (one
// read of the sized data, no copy of the file; the other byte order is swapped in place);
// float64 and Fortran-ordered arrays go through a buffer of the file's data. A large read
// is split over up to `threads` threads (0: the usable cores).
GridSamples ReadGridFile(const std::string &path, const std::array<int, 3> &dims,
                         int threads = 0);

}  // namespace zemwriter

#endif
