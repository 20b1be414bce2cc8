// The block writer's part of the extension module.
#ifndef ZEM_BLOCK_WRITER_MODULE_H
#define ZEM_BLOCK_WRITER_MODULE_H

#include <zem_dataset_writer.h>

#include <pybind11/pybind11.h>

#include <array>
#include <string>

void BindBlockWriter(pybind11::module_ &m);

// A dataset's options from the arguments every Python writer takes (ValueError for a
// version other than "C" or "B").
zemwriter::DatasetOptions OptionsOf(const std::string &directory, const std::string &name,
                                    const std::string &varname, const std::array<int, 3> &dims,
                                    const std::array<int, 3> &block,
                                    const std::array<int, 3> &spacing, double errorBound,
                                    const std::string &version, bool delogify,
                                    bool preferLevels);

#endif
