// Reads the simulation example's dataset back through the installed client library: every
// zone of every time state within the writer's error bound of the example's field.
#include <zem_client.h>
#include <zem_codec.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Takes zone coordinates in the whole grid, not within a block. For x 10, y 5, z 2 and time state
// 0 it gives sin(1) + 0.05 - 0.04, about 0.851.
static float Field(int x, int y, int z, int ts)
{
    return std::sin(0.1f * (float)x + 0.2f * (float)ts) + 0.01f * (float)y - 0.02f * (float)z;
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    // Compares the version the linked library reports with the one in the header compiled against,
    // so a mismatched pair stops here before any data is read.
    if (std::strcmp(zem_codec_version(), ZEM_CODEC_VERSION) != 0) {
        std::fprintf(stderr, "codec %s, header %s\n", zem_codec_version(), ZEM_CODEC_VERSION);
        return 1;
    }
    try {
        zem::Dataset d(argv[1]);
        const int states = d.NumTimeStates();
        if (states != std::atoi(argv[2])) {
            std::fprintf(stderr, "%d time states, not %s\n", states, argv[2]);
            return 1;
        }
        const std::vector<int> table = d.BlockTable();
        long zones = 0;
        for (int ts = 0; ts < states; ++ts)
            for (int b = 0; b < d.NumBlocks(); ++b) {
                // Six ints per block: the sizes along x, y and z, then the block's origin in the
                // grid.
                const int *t = &table[(size_t)b * 6];
                const std::vector<float> v = d.ReadBlock(b, ts, "temperature");
                for (int z = 0; z < t[2]; ++z)
                    for (int y = 0; y < t[1]; ++y)
                        for (int x = 0; x < t[0]; ++x, ++zones) {
                            const float want = Field(t[3] + x, t[4] + y, t[5] + z, ts);
                            // x varies fastest: in an 8x8x8 block, zone (1, 2, 3) is at 1 + 8 * (2
                            // + 8 * 3) = 209.
                            const float got = v[x + (size_t)t[0] * (y + (size_t)t[1] * z)];
                            // Written as a negated <= so that a NaN, which fails every comparison,
                            // counts as an error.
                            if (!(std::fabs(got - want) <= 1e-3f)) {
                                std::fprintf(stderr, "block %d ts %d: %g, not %g\n", b, ts, got,
                                             want);
                                return 1;
                            }
                        }
            }
        std::printf("read back %d time states, %ld zones\n", states, zones);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
