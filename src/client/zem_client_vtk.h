// The client library's VTK adapters: what the core interface (zem_client.h) does not give
// as plain values. For clients that show VTK objects (the ParaView reader).
#ifndef ZEM_CLIENT_VTK_H
#define ZEM_CLIENT_VTK_H

#include "zem_client.h"

#include <vtkDataSet.h>
#include <vtkSmartPointer.h>

namespace zem
{

// The mesh of one block at time state ts (as GetMesh gives it), owned by the pointer. A
// Failure naming the block's file and the reason when the reader gives none.
vtkSmartPointer<vtkDataSet> BlockMesh(Dataset &dataset, int block, int ts);

}  // namespace zem

#endif
