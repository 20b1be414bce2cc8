// The block writer's part of the extension module.
#ifndef ZEM_BLOCK_WRITER_MODULE_H
#define ZEM_BLOCK_WRITER_MODULE_H

#include <pybind11/pybind11.h>

void BindBlockWriter(pybind11::module_ &m);

#endif
