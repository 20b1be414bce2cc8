// The block writer in the extension module: zem.Writer and the tasks of zem.to_zem.
#include "zem_block_writer_module.h"

#include <zem_block_writer.h>
#include <zem_parallel_writer.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace
{

// The view of an array [z, y, x] of float32 whose corner zone is zone `origin` (x, y, z)
// of the grid, at block e (which must lie inside it).
zemwriter::SampleView ViewOf(const py::array &a, const std::array<int, 3> &origin,
                             const zemwriter::BlockExtent &e)
{
    // The test is for the same dtype object, so a byte-swapped float32 is refused along with
    // float64. Nothing is converted, because the view points straight into the array's memory.
    if (!a.dtype().is(py::dtype::of<float>()))
        throw py::type_error("values must be float32, not " +
                             py::str(a.dtype()).cast<std::string>());
    // This comes before the loop, which reads shape and strides of dimensions 0 to 2.
    if (a.ndim() != 3)
        throw py::value_error("values must be a 3-D array [z, y, x], not " +
                              std::to_string(a.ndim()) + "-D");
    zemwriter::SampleView v;
    const char *base = static_cast<const char *>(a.data());
    // Counted in bytes, because numpy strides are in bytes; only the strides stored in the view
    // are in floats.
    std::ptrdiff_t offset = 0;
    for (int axis = 0; axis < 3; ++axis) {  // x, y, z
        // The array's dimensions run z, y, x, so axis 0 (x) is dimension 2 and axis 2 (z) is
        // dimension 0.
        const int dim = 2 - axis;
        // The block's first zone counted from the array's corner: a block at x = 12 in an array
        // whose corner zone is x = 10 gives lo = 2.
        const long lo = e.origin[axis] - origin[axis];
        // The block must lie whole inside the array on each axis. With lo = 2 and a block 4 zones
        // wide, the array needs at least 6 along x.
        if (lo < 0 || lo + e.size[axis] > a.shape(dim))
            throw py::value_error("values of shape (" + std::to_string(a.shape(0)) + ", " +
                                  std::to_string(a.shape(1)) + ", " + std::to_string(a.shape(2)) +
                                  ") do not hold the block's zones");
        // The view steps in whole floats. A float32 field in 12-byte records has stride 3 and
        // passes, while one in 6-byte records has no whole step and is refused.
        if (a.strides(dim) % (py::ssize_t)sizeof(float) != 0)
            throw py::value_error("values' strides must be whole float32 steps");
        v.stride[axis] = a.strides(dim) / (py::ssize_t)sizeof(float);
        // For a contiguous array of shape (4, 5, 6) the byte strides are 120, 24 and 4 for z, y
        // and x. A block at lo = (2, 1, 0) in x, y, z then starts at 2*4 + 1*24 = 32 bytes, the
        // ninth sample. Strides may be negative, as in a flipped array, since data() is the
        // address of element [0, 0, 0].
        offset += lo * a.strides(dim);
    }
    v.data = reinterpret_cast<const float *>(base + offset);
    return v;
}

// The view of values [z, y, x] that must be block b of blocks, whole: an IndexError for a
// block out of range, a ValueError for another shape.
zemwriter::SampleView BlockView(const std::vector<zemwriter::BlockExtent> &blocks, int b,
                                const py::array &values)
{
    // The index comes from Python and is checked before it is used; negative values do not count
    // from the end.
    if (b < 0 || b >= (int)blocks.size())
        throw py::index_error("block " + std::to_string(b) + " is not one of the " +
                              std::to_string(blocks.size()) + " blocks");
    const zemwriter::BlockExtent &e = blocks[(size_t)b];
    // ViewOf would accept an array larger than the block, so the exact shape is tested here. An
    // array that is not 3-D skips this test, because shape() needs the dimension to exist, and
    // ViewOf then refuses it with its own message.
    for (int axis = 0; axis < 3; ++axis)
        if (values.ndim() == 3 && values.shape(2 - axis) != e.size[axis])
            throw py::value_error("block " + std::to_string(b) + " has shape (" +
                                  std::to_string(e.size[2]) + ", " + std::to_string(e.size[1]) +
                                  ", " + std::to_string(e.size[0]) + ")");
    // With the block's own origin as the array's corner, lo is 0 on each axis and the view starts
    // at the array's first sample.
    return ViewOf(values, e.origin, e);
}

// Runs fn(i) for i in [0, n) on up to `threads` threads; the first failure is rethrown.
template <class Fn>
void OnThreads(int n, int threads, Fn fn)
{
    // The shared counter hands out the indices: each next++ gives one index to one thread, so no
    // item runs twice and a slow item does not hold up the others.
    std::atomic<int> next{0};
    std::exception_ptr first;
    std::mutex m;
    auto work = [&] {
        for (int i = next++; i < n; i = next++) {
            try {
                fn(i);
            } catch (...) {
                // Several threads can fail at about the same time; the lock lets just one of them
                // store its exception, and later ones are dropped.
                std::lock_guard<std::mutex> hold(m);
                if (!first)
                    first = std::current_exception();
                // Moving the counter to the end stops the handing out of new items. Items already
                // running on other threads still finish, so some work may be done after the
                // failure.
                next = n;
            }
        }
    };
    std::vector<std::thread> pool;
    // The calling thread is a worker too, so the pool starts at 1: threads = 4 with n = 2 starts
    // one extra thread, and n = 0 or threads = 1 starts none.
    for (int t = 1; t < std::min(threads, n); ++t)
        pool.emplace_back(work);
    work();
    // The workers use next, first, m and fn by reference, so they must have ended before this
    // function returns. After the joins, first can be read without the lock.
    for (auto &t : pool)
        t.join();
    if (first)
        std::rethrow_exception(first);
}

// Owns the writer behind zem's single-process block writing. Methods check their numpy arguments
// while they hold the GIL, then release it for the file work, so that other Python threads can
// run. After Close or Abandon the pointer is null and Get raises a ValueError.
class PyBlockWriter
{
  public:
    PyBlockWriter(const zemwriter::DatasetOptions &o, zemwriter::WriteMode mode)
        : w(new zemwriter::BlockWriter(o, mode))
    {
    }

    // Const, yet it gives a writer that can be changed, because a const unique_ptr does not make
    // its target const. The read-only properties call it on a const object.
    zemwriter::BlockWriter &Get() const
    {
        if (!w)
            throw py::value_error("the writer is closed");
        return *w;
    }

    void WriteBlock(int ts, int block, const py::array &values)
    {
        zemwriter::BlockWriter &bw = Get();
        // The view borrows the array's memory without a copy. The caller's argument keeps the
        // array alive until this method returns, but its values must not change while the GIL is
        // released.
        const zemwriter::SampleView v = BlockView(bw.Blocks(), block, values);
        py::gil_scoped_release release;
        bw.WriteBlock(ts, block, v);
    }

    void WriteGrid(int ts, const py::array &grid, int threads)
    {
        zemwriter::BlockWriter &bw = Get();
        const std::array<int, 3> dims = bw.Options().dims;
        // ndim is tested first, so that the shape calls only run on a 3-D array. The shape must
        // match exactly, since ViewOf alone would let a larger grid through.
        if (grid.ndim() != 3 || grid.shape(0) != dims[2] || grid.shape(1) != dims[1] ||
            grid.shape(2) != dims[0])
            throw py::value_error("values must have the grid's shape (" + std::to_string(dims[2]) +
                                  ", " + std::to_string(dims[1]) + ", " + std::to_string(dims[0]) +
                                  ")");
        std::vector<zemwriter::SampleView> views;
        // All views are made here, before any thread starts: ViewOf uses Python objects and may
        // raise, which needs the GIL. An array it refuses therefore fails before a block is
        // written.
        for (const zemwriter::BlockExtent &e : bw.Blocks())
            views.push_back(ViewOf(grid, {{0, 0, 0}}, e));
        py::gil_scoped_release release;
        // Distinct blocks of one time state are written at the same time, so the writer's
        // WriteBlock must allow that. A thread count below 1 is taken as 1, and the calling thread
        // then writes all blocks. After a failure some blocks may already be written; nothing here
        // commits them.
        OnThreads((int)views.size(), std::max(threads, 1),
                  [&](int b) { bw.WriteBlock(ts, b, views[(size_t)b]); });
    }

    void Commit(int ts, double time)
    {
        zemwriter::BlockWriter &bw = Get();
        py::gil_scoped_release release;
        bw.Commit(ts, time);
    }

    // Destroying the writer is all this does, so a second call finds a null pointer and does
    // nothing.
    void Close()
    {
        py::gil_scoped_release release;
        w.reset();
    }

    // Returns quietly on a closed writer, where Get would raise. The writer is told to abandon
    // before reset destroys it; if that call throws, the writer stays open.
    void Abandon()
    {
        if (!w)
            return;
        py::gil_scoped_release release;
        w->Abandon();
        w.reset();
    }

  private:
    std::unique_ptr<zemwriter::BlockWriter> w;
};

// The parallel writer over an mpi4py communicator (given by its Fortran handle).
class PyParallelWriter
{
  public:
    // An MPI communicator's C type differs between MPI libraries, while its Fortran handle is a
    // plain integer that Python can pass; MPI_Comm_f2c turns it back.
    PyParallelWriter(int comm, const zemwriter::DatasetOptions &o, zemwriter::WriteMode mode)
        : w(new zemwriter::ParallelWriter(MPI_Comm_f2c(comm), o, mode))
    {
    }

    zemwriter::ParallelWriter &Get() const
    {
        if (!w)
            throw py::value_error("the writer is closed");
        return *w;
    }

    // A failure is kept for the next commit, which raises it on every rank.
    bool WriteBlock(int ts, int block, const py::array &values)
    {
        // Outside the try on purpose: a closed writer has no later commit to carry the failure, so
        // this ValueError is raised at once.
        zemwriter::ParallelWriter &pw = Get();
        zemwriter::SampleView v;
        // A wrong shape, dtype or block number becomes a recorded failure and a False result. If
        // it were raised on this rank alone, the rank could miss the collective commit that the
        // others enter.
        try {
            v = BlockView(pw.Blocks(), block, values);
        } catch (const std::exception &x) {
            pw.Fail(pw.HeaderPath(), x.what());
            return false;
        }
        // Released only after BlockView, which reads the Python array.
        py::gil_scoped_release release;
        return pw.WriteBlock(ts, block, v);
    }

    void Commit(int ts, double time)
    {
        zemwriter::ParallelWriter &pw = Get();
        // The commit may wait for other ranks, and this process's other Python threads can run
        // meanwhile.
        py::gil_scoped_release release;
        pw.Commit(ts, time);
    }

    void Close()
    {
        if (!w)
            return;
        // The pointer is moved out while the GIL is still held, so another Python thread that runs
        // during the collective close finds the writer closed. It also stays closed if Close
        // throws, as owned destroys it either way.
        std::unique_ptr<zemwriter::ParallelWriter> owned(std::move(w));
        py::gil_scoped_release release;
        owned->Close();
    }

  private:
    std::unique_ptr<zemwriter::ParallelWriter> w;
};

// The match is exact, so "r" or "W" raises a ValueError.
zemwriter::WriteMode ModeOf(const std::string &mode)
{
    if (mode == "w")
        return zemwriter::WriteMode::Create;
    if (mode == "r+")
        return zemwriter::WriteMode::Append;
    if (mode == "a")
        return zemwriter::WriteMode::CreateOrAppend;
    throw py::value_error("mode must be \"w\" (a new dataset), \"a\" (append, or create) or "
                          "\"r+\" (append), not \"" + mode + "\"");
}

}  // namespace

// Shared by the block writers here and by _Writer in the main module, which then sets cycles,
// times and threads itself. Sizes and the error bound are copied without a check at this point.
zemwriter::DatasetOptions OptionsOf(const std::string &directory, const std::string &name,
                                    const std::string &varname, const std::array<int, 3> &dims,
                                    const std::array<int, 3> &block,
                                    const std::array<int, 3> &spacing, double errorBound,
                                    const std::string &version, bool delogify,
                                    bool preferLevels)
{
    zemwriter::DatasetOptions o;
    o.directory = directory;
    o.name = name;
    o.varname = varname;
    o.dims = dims;
    o.block = block;
    o.spacing = spacing;
    o.errorBound = errorBound;
    // Tested before the first character is taken, so that an empty text or one such as "CB" is
    // refused rather than cut short.
    if (version.size() != 1)
        throw py::value_error("version must be \"C\" or \"B\"");
    o.version = version[0];
    o.delogify = delogify;
    o.preferLevels = preferLevels;
    return o;
}

// Called at the end of the module's initialisation. The exception translator registered there also
// serves these classes, turning the writer's DatasetError and WriterError into Python exceptions.
void BindBlockWriter(py::module_ &m)
{
    py::class_<PyParallelWriter>(m, "_ParallelWriter")
        .def(py::init([](int comm, const std::string &directory, const std::string &name,
                         const std::string &varname, const std::array<int, 3> &dims,
                         const std::array<int, 3> &block, const std::array<int, 3> &spacing,
                         double errorBound, const std::string &version, bool delogify,
                         const std::string &mode, bool preferLevels) {
                 const zemwriter::DatasetOptions o =
                     OptionsOf(directory, name, varname, dims, block, spacing, errorBound,
                               version, delogify, preferLevels);
                 const zemwriter::WriteMode wm = ModeOf(mode);
                 // The options and the mode are checked first, with the GIL held. It is then
                 // released for the constructor, which is collective and may wait for the other
                 // ranks. Python owns the returned object.
                 py::gil_scoped_release release;
                 return new PyParallelWriter(comm, o, wm);
             }),
             "The parallel writer on the communicator with this Fortran handle (collective)")
        .def_property_readonly("header",
                               [](const PyParallelWriter &w) { return w.Get().HeaderPath(); })
        .def_property_readonly("committed",
                               [](const PyParallelWriter &w) { return w.Get().CommittedStates(); })
        .def_property_readonly("dims",
                               [](const PyParallelWriter &w) { return w.Get().Options().dims; })
        .def_property_readonly("block",
                               [](const PyParallelWriter &w) { return w.Get().Options().block; })
        .def(
            "blocks",
            [](const PyParallelWriter &w) {
                // A block's position in this list is the number that write_block takes.
                std::vector<std::pair<std::array<int, 3>, std::array<int, 3>>> out;
                for (const auto &e : w.Get().Blocks())
                    out.push_back({e.origin, e.size});
                return out;
            },
            "Per block (origin, size), x, y, z")
        .def("write_block", &PyParallelWriter::WriteBlock, py::arg("ts"), py::arg("block"),
             py::arg("values"), "Writes one block; False when it failed (the commit raises it)")
        .def("commit", &PyParallelWriter::Commit, py::arg("ts"), py::arg("time"),
             "Collective: commits ts, or raises the failure of any rank on every rank")
        .def("discard", [](PyParallelWriter &) {}, "Nothing: a failed commit discards")
        .def("close", &PyParallelWriter::Close, "Collective: releases the dataset");

    // For writing from several processes, begin returns the target as text; other processes pass
    // that text to _write_box, and this writer then commits the time state.
    py::class_<PyBlockWriter>(m, "_BlockWriter")
        .def(py::init([](const std::string &directory, const std::string &name,
                         const std::string &varname, const std::array<int, 3> &dims,
                         const std::array<int, 3> &block, const std::array<int, 3> &spacing,
                         double errorBound, const std::string &version, bool delogify,
                         const std::string &mode, bool preferLevels) {
                 const zemwriter::DatasetOptions o =
                     OptionsOf(directory, name, varname, dims, block, spacing, errorBound,
                               version, delogify, preferLevels);
                 const zemwriter::WriteMode wm = ModeOf(mode);
                 py::gil_scoped_release release;
                 return new PyBlockWriter(o, wm);
             }),
             py::arg("directory"), py::arg("name"), py::arg("varname"), py::arg("dims"),
             py::arg("block"), py::arg("spacing"), py::arg("error_bound"), py::arg("version"),
             py::arg("delogify"), py::arg("mode"), py::arg("prefer_levels") = false,
             "A block writer: triples in x, y, z order; dims (0, 0, 0) appending takes the "
             "dataset's layout")
        .def_property_readonly("header", [](const PyBlockWriter &w) { return w.Get().HeaderPath(); })
        .def_property_readonly("committed",
                               [](const PyBlockWriter &w) { return w.Get().CommittedStates(); })
        .def_property_readonly("dims", [](const PyBlockWriter &w) { return w.Get().Options().dims; })
        .def_property_readonly("block",
                               [](const PyBlockWriter &w) { return w.Get().Options().block; })
        .def_property_readonly("times", [](const PyBlockWriter &w) { return w.Get().Times(); })
        .def(
            "blocks",
            [](const PyBlockWriter &w) {
                std::vector<std::pair<std::array<int, 3>, std::array<int, 3>>> out;
                for (const auto &e : w.Get().Blocks())
                    out.push_back({e.origin, e.size});
                return out;
            },
            "Per block (origin, size), x, y, z")
        .def(
            "begin", [](PyBlockWriter &w, int lastTs) { return w.Get().Begin(lastTs).Text(); },
            py::arg("last_ts"),
            "Declares the time states up to last_ts as being written; the target's text")
        .def("write_block", &PyBlockWriter::WriteBlock, py::arg("ts"), py::arg("block"),
             py::arg("values"), "Writes one block from a float32 array [z, y, x] of its shape")
        .def("write_grid", &PyBlockWriter::WriteGrid, py::arg("ts"), py::arg("values"),
             py::arg("threads"), "Writes every block of a whole grid [z, y, x] on threads")
        .def("commit", &PyBlockWriter::Commit, py::arg("ts"), py::arg("time"),
             "Commits time state ts at time (NaN: its cycle)")
        .def("discard", [](PyBlockWriter &w) { w.Get().Discard(); },
             "Removes the files of the time states begun and not committed")
        .def("close", &PyBlockWriter::Close, "Discards what is not committed; releases the lock")
        .def("abandon", &PyBlockWriter::Abandon,
             "Close for blocks other processes may still write: the next writer removes them");

    // Needs no writer object, only the text from begin, so it can run in a process that never
    // opened the dataset for writing.
    m.def(
        "_write_box",
        [](const std::string &targetText, int ts, const std::array<int, 3> &origin,
           const py::array &box) {
            const zemwriter::BlockTarget t = zemwriter::BlockTarget::FromText(targetText);
            if (box.ndim() != 3)
                throw py::value_error("a box must be a 3-D array [z, y, x]");
            // The shape is reversed into x, y, z to match origin and the block extents.
            const std::array<int, 3> size{
                {(int)box.shape(2), (int)box.shape(1), (int)box.shape(0)}};
            std::vector<std::pair<int, zemwriter::SampleView>> todo;
            for (int b = 0; b < t.Blocks(); ++b) {
                const zemwriter::BlockExtent e = t.Extent(b);
                // A box from x = 64 with 64 zones ends at 128. A block at 64 of size 64 ends there
                // too and is taken; one at 96 of size 64 would end at 160 and is left out.
                bool inside = true;
                for (int a = 0; a < 3; ++a)
                    inside = inside && e.origin[a] >= origin[a] &&
                             e.origin[a] + e.size[a] <= origin[a] + size[a];
                // A block only partly in the box is skipped without an error, so the caller has to
                // compare the returned count with what it expected.
                if (inside)
                    todo.push_back({b, ViewOf(box, origin, e)});
            }
            // All views exist by now, so an array that ViewOf refuses raises before the first file
            // is written.
            py::gil_scoped_release release;
            // Blocks are written one after another on the calling thread. If one throws, the files
            // before it have been written and no count is returned.
            for (const auto &job : todo)
                zemwriter::WriteBlockFile(t, ts, job.first, job.second);
            return (int)todo.size();
        },
        py::arg("target"), py::arg("ts"), py::arg("origin"), py::arg("box"),
        "Writes every block that lies whole in box (float32 [z, y, x] from zone origin, x, y, "
        "z) for the writer's target; how many");
}
