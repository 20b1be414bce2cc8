// Parallel services of the stand-in host. Over MPI's world communicator when MPI has
// been initialised (and not yet finalised) by the program; a single process otherwise,
// so one library serves a plain program and one started under mpirun.
//
// Thread safety: PAR_UsingMPI, PAR_Rank and PAR_Size may be called from any thread. The
// sums are MPI collectives: every process calls them in the same order, each from one
// thread at a time.
#ifndef ORVEX_HOST_AVTPARALLEL_H
#define ORVEX_HOST_AVTPARALLEL_H

// True while MPI is initialised and not yet finalised: the services below then work
// over MPI's world communicator.
bool PAR_UsingMPI();
// This process's rank, from 0; 0 in a serial program.
int PAR_Rank();
// Number of processes; 1 in a serial program.
int PAR_Size();
// Collective: value becomes its sum over all processes.
void SumIntAcrossAllProcessors(int &value);
// Collective: out[i] becomes the sum over all processes of in[i], for i in 0..n-1.
// in and out may not overlap.
void SumIntArrayAcrossAllProcessors(int *in, int *out, int n);

#endif
