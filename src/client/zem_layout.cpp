// The layout's small helpers; Dataset::GetLayout builds it.
#include "zem_layout.h"

namespace zem
{

std::string Neighbour::Face() const
{
    return std::string(side < 0 ? "-" : "+") + "xyz"[axis < 0 || axis > 2 ? 0 : axis];
}

std::array<long, 3> Layout::Zones() const
{
    return {{(long)whole[1] - whole[0], (long)whole[3] - whole[2], (long)whole[5] - whole[4]}};
}

}  // namespace zem
