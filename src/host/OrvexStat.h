// File status on an open descriptor.
#ifndef ORVEX_HOST_ORVEXSTAT_H
#define ORVEX_HOST_ORVEXSTAT_H

#include <sys/stat.h>

typedef struct stat OrvexStat_t;

// fstat on an open descriptor: 0 on success (the record holds the size), -1 otherwise.
int OrvexFstat(int fd, OrvexStat_t *status);

#endif
