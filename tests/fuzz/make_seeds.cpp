// Writes the seed corpus of every fuzz target under the directory given as argv[1]
// (normally tests/fuzz/corpus): valid containers from the brick writer (single brick,
// several bricks, notran, versions B and C, outliers), header files and time files.
#include <writer_brick.h>
#include <zem_writer.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using zemwriter::Bytes;

// Set once in main before the first Put, which builds its paths from it.
std::string g_root;

void Put(const std::string &target, const std::string &name, const Bytes &bytes)
{
    std::string dir = g_root + "/" + target;
    // On a repeated run the directory already exists and mkdir fails, so its result is not
    // checked. It creates one level only, which is why main makes the root first.
    mkdir(dir.c_str(), 0755);
    zemwriter::WriteFileAtomic(dir + "/" + name, bytes);
}

void PutText(const std::string &target, const std::string &name, const std::string &text)
{
    // Copies the characters exactly, adding no newline or terminator, so a seed can end in the
    // middle of a line.
    Put(target, name, Bytes(text.begin(), text.end()));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds CORPUS_DIR\n");
        return 2;
    }
    g_root = argv[1];
    mkdir(g_root.c_str(), 0755);

    const Bytes single = zemtest::WriterBrick(4, 3, 2, 'C', false, false);
    const Bytes tiny = zemtest::WriterBrick(1, 1, 1, 'C', false, false);
    const Bytes notran = zemtest::WriterBrick(5, 2, 3, 'C', true, false);
    const Bytes outliers = zemtest::WriterBrick(6, 5, 4, 'C', false, true);
    const Bytes legacy = zemtest::WriterBrick(3, 2, 2, 'B', false, false);
    // The bricks differ in size and flags, so a mix-up between the records of one container has a
    // chance to show.
    const Bytes multi =
        zemwriter::MakeContainer({zemtest::WriterBrick(4, 2, 2, 'C', false, false, 0, 0),
                                  zemtest::WriterBrick(3, 3, 1, 'C', true, false, 1, 4),
                                  zemtest::WriterBrick(2, 2, 2, 'C', false, true, 2, 7)});
    const Bytes multiB =
        zemwriter::MakeContainer({zemtest::WriterBrick(2, 2, 1, 'B', false, false, 0, 0),
                                  zemtest::WriterBrick(2, 1, 2, 'B', true, false, 1, 2)});

    // These three targets all take their input as a whole container image, so they share the same
    // seeds.
    for (const char *target : {"fuzz_getzeminfo", "fuzz_zem2bof", "fuzz_reader"}) {
        Put(target, "single_c", single);
        Put(target, "tiny_c", tiny);
        Put(target, "notran_c", notran);
        Put(target, "outliers_c", outliers);
        Put(target, "single_b", legacy);
        Put(target, "multi_c", multi);
        Put(target, "multi_b", multiB);
    }

    PutText("fuzz_header", "full",
            "# a complete header\nnx 64\nny 32\nnz 16\ndx 1\ndy 2\ndz 3\ntopdirmin 0\n"
            "topdirmod 16\nnumblocks 8\nq 0.5\n"
            "filenamepat top%02d/blk%04d/c%d/c%06d/data%d\nvarname 0 pressure\n"
            "delogify yes\norvex_timefile times.txt\norvex_stride 2 2 2\n");
    // Covers CRLF line ends, a tab as separator, flags, widths and %% in the pattern, and a last
    // line without a newline.
    PutText("fuzz_header", "computed",
            "nx 10\r\nny 10\r\nnz 10\r\ndx 1\r\ndy 1\r\ndz 1\r\ntopdirmod 1\r\nnumblocks\t2\r\n"
            "filenamepat b%-5x_%+.3d_%%_%o_%X_%i\r\norvex_times 4 100 10 0.0 0.25");
    // The pattern has conversions that do not take one plain int, such as %s and %n, and the
    // stride has two numbers where the full seed has three.
    PutText("fuzz_header", "refused",
            "nx 4\nny 4\nnz 4\ndx 1\ndy 1\ndz 1\ntopdirmod 1\nnumblocks 1\n"
            "filenamepat %s%n%*d%ld\norvex_stride 2 2\n");

    // Mixes plain pairs with a comment, a word, a lone number, trailing text and a cycle that goes
    // backwards from 20 to 5.
    PutText("fuzz_timefile", "mixed", "# cycle time\n10 0.5\n20 1.0\ngarbage\n30\n5 1.0 extra\n");
    PutText("fuzz_timefile", "crlf", "0 0\r\n500 1e-3\r\n-700 -2.5e+10\r\n  7\t8\n");
    // With no line at all, this seed leads straight to the reader's fallback list.
    PutText("fuzz_timefile", "empty", "");
    return 0;
}
