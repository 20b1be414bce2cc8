/* A simulation loop that writes one ZEM time state per step from every MPI rank: each rank
 * computes (here: makes up) the blocks it owns and writes them; the commit is collective.
 * Run again, it appends its steps to the dataset it wrote before.
 *
 *     mpicc simulation.c $(pkg-config --cflags --libs zem) -o simulation
 *     mpirun -np 4 ./simulation OUT_DIR STEPS
 */
#include <mpi.h>
#include <zem_writer_c.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

/* The "physics": the value of zone (x, y, z) at step ts. */
static float field(int x, int y, int z, int ts)
{
    return sinf(0.1f * (float)x + 0.2f * (float)ts) + 0.01f * (float)y - 0.02f * (float)z;
}

static int check(int rc, const char *what)
{
    if (rc != ZEM_WRITER_OK)
        fprintf(stderr, "simulation: %s: %s (%s)\n", what, zem_writer_last_error(),
                zem_writer_result_text(rc));
    return rc == ZEM_WRITER_OK;
}

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    if (argc != 3) {
        fprintf(stderr, "usage: simulation OUT_DIR STEPS\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    const int dims[3] = {48, 40, 32}, block[3] = {16, 16, 16};
    zem_writer *w = NULL;
    /* Collective: every rank opens, and every rank learns of a failure. */
    if (!check(zem_writer_open_mpi(&w, (int)MPI_Comm_c2f(MPI_COMM_WORLD), argv[1], "sim",
                                   "temperature", dims, block, 1e-3,
                                   ZEM_WRITER_CREATE_OR_APPEND),
               "open")) {
        MPI_Finalize();
        return 1;
    }
    int first = 0, count = 0, start = 0, ok = 1;
    zem_writer_rank_blocks(w, rank, &first, &count);
    zem_writer_committed(w, &start);
    float *values = malloc(sizeof(float) * block[0] * block[1] * block[2]);
    for (int ts = start; ts < start + atoi(argv[2]) && ok; ++ts) {
        for (int b = first; b < first + count; ++b) {
            int o[3], s[3];
            zem_writer_block_extent(w, b, o, s);
            for (int z = 0; z < s[2]; ++z)
                for (int y = 0; y < s[1]; ++y)
                    for (int x = 0; x < s[0]; ++x)
                        values[x + s[0] * (y + s[1] * z)] = field(o[0] + x, o[1] + y, o[2] + z, ts);
            /* A failure here is this rank's; the commit below reports it on every rank. */
            zem_writer_write_block(w, ts, b, values, NULL);
        }
        ok = check(zem_writer_commit(w, ts, 0.1 * ts), "commit");
    }
    free(values);
    ok = check(zem_writer_close(w), "close") && ok;
    MPI_Finalize();
    return ok ? 0 : 1;
}
