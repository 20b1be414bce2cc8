/* The ZEM dataset writer for C and Fortran (through ISO_C_BINDING): a dataset written block
 * by block, one time state after another, by one process or by the ranks of an MPI
 * communicator, each time state committed as a whole (readers see the time states
 * committed before or after a commit, never part of one; a failure before the commit
 * leaves the dataset as it was).
 *
 * Every function returns a result code (ZEM_WRITER_OK or a failure); the text of the code
 * comes from zem_writer_result_text, and the failure in words, "FILE: REASON", from
 * zem_writer_last_error (the calling thread's last failure). Triples are x, y, z; zone
 * (i, j, k) of an array lies at i + nx * (j + ny * k) unless strides say otherwise.
 *
 * Under MPI, zem_writer_open_mpi, zem_writer_commit and zem_writer_close are collective:
 * every rank calls them, in the same order. A rank's failure in zem_writer_write_block
 * (or one it reports with zem_writer_fail) is returned on that rank and carried to the
 * next collective call, which then fails on every rank with the same message. */
#ifndef ZEM_WRITER_C_H
#define ZEM_WRITER_C_H

#include <stddef.h>

#if defined(__GNUC__)
#define ZEM_WRITER_API __attribute__((visibility("default")))
#else
#define ZEM_WRITER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum zem_writer_result {
    ZEM_WRITER_OK = 0,            /* "" : no failure */
    ZEM_WRITER_INVALID = 1,       /* "invalid argument": a null pointer, a block out of range */
    ZEM_WRITER_REFUSED = 2,       /* "refused": options, layout or call order the writer refuses */
    ZEM_WRITER_DATASET = 3,       /* "dataset failed": a file failed, or the dataset refuses */
    ZEM_WRITER_OUT_OF_MEMORY = 4, /* "out of memory" */
    ZEM_WRITER_RESULT_COUNT = 5
};

/* How a dataset is opened. */
enum zem_writer_mode {
    ZEM_WRITER_CREATE = 0,           /* a new dataset (one there is replaced at the first commit) */
    ZEM_WRITER_APPEND = 1,           /* new time states after the committed ones of a dataset */
    ZEM_WRITER_CREATE_OR_APPEND = 2  /* append when the dataset exists, else create */
};

/* Encoding flags, added to the mode (mode | flag; Fortran: ior(mode, flag)). */
enum zem_writer_flag {
    /* Keep blocks transformed, so that their levels of detail read cheaply, unless the
     * transform costs more than 15 % of a block's size (the writer's own choice stores a
     * block untransformed wherever that is smaller). */
    ZEM_WRITER_PREFER_LEVELS = 16
};

typedef struct zem_writer zem_writer;

/* Opens the dataset DIRECTORY/NAME.txt for writing: a grid of dims zones in blocks of block
 * zones, the variable varname, each zone stored within error_bound (0: the finest the
 * 16-bit samples allow); mode is a zem_writer_mode with any zem_writer_flag added.
 * Appending, dims {0, 0, 0} (and any block) takes the dataset's layout. *writer is NULL
 * after a failure. */
ZEM_WRITER_API int zem_writer_open(zem_writer **writer, const char *directory, const char *name,
                                   const char *varname, const int dims[3], const int block[3],
                                   double error_bound, int mode);
/* The same on the ranks of an MPI communicator, given by its Fortran handle (from C:
 * MPI_Comm_c2f(comm)). Collective. */
ZEM_WRITER_API int zem_writer_open_mpi(zem_writer **writer, int fortran_comm,
                                       const char *directory, const char *name,
                                       const char *varname, const int dims[3],
                                       const int block[3], double error_bound, int mode);

/* The layout: the grid (after an append that took it), the number of blocks, a block's
 * first zone and size, and a rank's even share of the blocks (a run of count blocks from
 * first; rank 0 and one process: all). */
ZEM_WRITER_API int zem_writer_dims(const zem_writer *writer, int dims[3]);
ZEM_WRITER_API int zem_writer_blocks(const zem_writer *writer, int *count);
ZEM_WRITER_API int zem_writer_block_extent(const zem_writer *writer, int block, int origin[3],
                                           int size[3]);
ZEM_WRITER_API int zem_writer_rank_blocks(const zem_writer *writer, int rank, int *first,
                                          int *count);
/* The number of committed time states: the next time state to write. */
ZEM_WRITER_API int zem_writer_committed(const zem_writer *writer, int *count);

/* Writes block of time state ts from data: zone (i, j, k) of the block at
 * data[i * strides[0] + j * strides[1] + k * strides[2]] (strides in floats; NULL: the
 * block's zones contiguous, x fastest). */
ZEM_WRITER_API int zem_writer_write_block(zem_writer *writer, int ts, int block,
                                          const float *data, const ptrdiff_t strides[3]);
/* Writes every block that lies whole inside the box of size zones from origin that box
 * holds (x fastest); count (may be NULL) receives how many. */
ZEM_WRITER_API int zem_writer_write_box(zem_writer *writer, int ts, const float *box,
                                        const int origin[3], const int size[3], int *count);
/* Reports a failure of the caller's own: the next commit fails (on every rank) with it. */
ZEM_WRITER_API int zem_writer_fail(zem_writer *writer, const char *reason);

/* Commits time state ts (zem_writer_committed) at time, which must be above the previous
 * time state's: every block of it must have been written. After a failure the dataset is
 * as it was (under MPI the time state's files are removed; write it again or close). */
ZEM_WRITER_API int zem_writer_commit(zem_writer *writer, int ts, double time);
/* Discards what was not committed, releases the dataset and frees the writer (NULL: OK). */
ZEM_WRITER_API int zem_writer_close(zem_writer *writer);

ZEM_WRITER_API const char *zem_writer_result_text(int result);
ZEM_WRITER_API const char *zem_writer_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
