// File status on an open descriptor.
#include "OrvexStat.h"

int OrvexFstat(int fd, OrvexStat_t *status)
{
    if (status == nullptr || fd < 0)
        return -1;
    return fstat(fd, status) == 0 ? 0 : -1;
}
