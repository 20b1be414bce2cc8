// The extension module behind the Python package `zem`: the client library's Dataset
// (reads through the plugin, as a host does) and the dataset writer, with triples in the
// C++ order x, y, z. The package's Python part turns them into array order and checks
// the arguments.
#include <zem_atomic_file.h>
#include <zem_check.h>
#include <zem_client.h>
#include <zem_ghosted_read.h>
#include <zem_pieces.h>
#include <zem_dataset_writer.h>
#include "zem_block_writer_module.h"
#include <zem_codec.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <signal.h>

namespace py = pybind11;

namespace
{

// zem.Error, handed over by the package when it loads; refusals with a file and a
// reason are raised as it.
PyObject *errorType = nullptr;
// The package's maker of the exception for a client library error record (file, reason,
// block, ts, code): FileNotFoundError for a missing file, zem.BlockError for a block.
PyObject *errorFactory = nullptr;

// Text that may hold a path as Python's str, the way os.fsdecode makes it: bytes that
// are not UTF-8 become surrogates, so that os.fsencode gives the path back.
py::str FsStr(const std::string &text)
{
    PyObject *o = PyUnicode_DecodeFSDefaultAndSize(text.data(), (Py_ssize_t)text.size());
    if (o == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

py::list FsStrs(const std::vector<std::string> &texts)
{
    py::list out;
    for (const std::string &t : texts)
        out.append(FsStr(t));
    return out;
}

[[noreturn]] void RaiseRecord(const zem::ErrorRecord &r)
{
    if (errorFactory == nullptr)
        throw std::runtime_error(r.Text());
    py::object error = py::reinterpret_borrow<py::object>(errorFactory)(
        FsStr(r.file), FsStr(r.reason), r.block, r.ts, zem::ErrorCodeName(r.code));
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

[[noreturn]] void RaiseError(const std::string &file, const std::string &reason)
{
    if (errorType == nullptr)
        throw std::runtime_error(file + ": " + reason);
    py::object error = py::reinterpret_borrow<py::object>(errorType)(FsStr(file), FsStr(reason));
    PyErr_SetObject(errorType, error.ptr());
    throw py::error_already_set();
}

// ---- signals during long calls --------------------------------------------------------
//
// A read or write runs without the GIL, so Python's own SIGINT handler (which only notes
// the signal for the interpreter's loop) would let it run to its end. While a long call
// runs in the main thread, and Python's SIGINT handler is its default (KeyboardInterrupt),
// SIGINT instead sets a cancel flag that the library and the writer look at before each
// block; the call ends after the blocks in flight and raises KeyboardInterrupt.
//
// While a write runs and SIGTERM has its default action, SIGTERM first ends the write
// with its temporary files removed, then ends the process as it would have.

std::atomic<bool> g_interrupted{false};
unsigned long g_mainThread = 0;  // PyThread ident of the main thread, taken at import

// The cancel flag of the writer that the main thread is running, if any.
std::atomic<std::atomic<bool> *> g_alsoCancel{nullptr};

extern "C" void OnInterrupt(int)
{
    g_interrupted.store(true);
    if (std::atomic<bool> *also = g_alsoCancel.load())
        also->store(true);
}

// SIGTERM while a write runs: no file is created or committed from now on, the live
// temporaries go, and the write ends after the blocks in flight (their own temporaries
// removed by their owners, also one created just before the signal); then the guard
// ends the process with SIGTERM as the default action would have. A second SIGTERM
// ends it at once.
std::atomic<int> g_terminations{0};

extern "C" void OnTerminate(int sig)
{
    zemwriter::CancelWrites();
    zemwriter::RemoveTemporaryFiles();
    if (g_terminations.fetch_add(1) > 0) {
        signal(sig, SIG_DFL);
        raise(sig);  // delivered when the handler returns, with the default action
    }
}

std::mutex g_termLock;
int g_termUsers = 0;
struct sigaction g_termOld;

// Installs the handlers for the lifetime of one call (made with the GIL held).
class SignalGuard
{
  public:
    explicit SignalGuard(bool writing) : writing_(writing)
    {
        if (PyThread_get_thread_ident() == g_mainThread && DefaultSigint()) {
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = OnInterrupt;
            sigemptyset(&sa.sa_mask);
            g_interrupted.store(false);
            sigint_ = sigaction(SIGINT, &sa, &oldInt_) == 0;
        }
        if (writing_) {
            std::lock_guard<std::mutex> lock(g_termLock);
            if (g_termUsers++ == 0) {
                struct sigaction now;
                if (sigaction(SIGTERM, nullptr, &now) == 0 && now.sa_handler == SIG_DFL &&
                    !(now.sa_flags & SA_SIGINFO)) {
                    struct sigaction sa;
                    std::memset(&sa, 0, sizeof sa);
                    sa.sa_handler = OnTerminate;
                    sigemptyset(&sa.sa_mask);
                    sigaction(SIGTERM, &sa, &g_termOld);
                }
            }
        }
    }

    ~SignalGuard() { Restore(); }

    // The flag for the library's reads and the writer, or null when SIGINT is not ours.
    const std::atomic<bool> *Flag() const { return sigint_ ? &g_interrupted : nullptr; }
    bool Interrupted() const { return sigint_ && g_interrupted.load(); }

    void Restore()
    {
        if (sigint_) {
            sigaction(SIGINT, &oldInt_, nullptr);
            sigint_ = false;
        }
        if (writing_) {
            writing_ = false;
            std::lock_guard<std::mutex> lock(g_termLock);
            if (g_terminations.load() > 0) {
                // The write has ended: the process ends as SIGTERM asked.
                zemwriter::RemoveTemporaryFiles();
                signal(SIGTERM, SIG_DFL);
                raise(SIGTERM);
            }
            if (--g_termUsers == 0) {
                struct sigaction now;
                if (sigaction(SIGTERM, nullptr, &now) == 0 && now.sa_handler == OnTerminate)
                    sigaction(SIGTERM, &g_termOld, nullptr);
            }
        }
    }

  private:
    bool writing_ = false;
    bool sigint_ = false;
    struct sigaction oldInt_;

    static bool DefaultSigint()
    {
        py::module_ signal = py::module_::import("signal");
        return signal.attr("getsignal")(SIGINT).is(signal.attr("default_int_handler"));
    }
};

[[noreturn]] void RaiseKeyboardInterrupt()
{
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

template <typename T, size_t N>
py::tuple Tuple(const std::array<T, N> &a)
{
    py::tuple t(N);
    for (size_t i = 0; i < N; ++i)
        t[i] = a[i];
    return t;
}

// A C-ordered, writeable float32 buffer of exactly `count` elements, or a ValueError.
float *WritableFloats(py::array &out, long long count)
{
    if (!py::isinstance<py::array_t<float>>(out) || out.itemsize() != 4 ||
        out.dtype().kind() != 'f')
        throw py::value_error("out must be a float32 array");
    if (!(out.flags() & py::array::c_style))
        throw py::value_error("out must be C-contiguous");
    if (!out.writeable())
        throw py::value_error("out must be writeable");
    if (out.size() != count)
        throw py::value_error("out holds " + std::to_string(out.size()) +
                              " elements; the read gives " + std::to_string(count));
    return static_cast<float *>(out.mutable_data());
}

// One open dataset. Calls from several Python threads take turns on its lock, which is
// only ever taken with the GIL released (so that a reader waiting for it never holds the
// GIL that the thread inside needs back); the reads run without the GIL.
class PyDataset
{
  public:
    PyDataset(const std::string &header, const std::string &plugin, int level, bool verify)
    {
        py::gil_scoped_release release;
        ds.reset(new zem::Dataset(header, plugin, level, verify));
    }

    // The levels of detail the dataset offers (reads the block table).
    int LevelsOffered()
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex);
        return Get().LevelsOffered();
    }

    // What the dataset says once beside its answers (builds the block table).
    std::pair<std::string, std::string> Warnings()
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex);
        return {Get().LayoutWarning(), Get().CoverageWarning()};
    }

    void Close()
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex);
        ghosted.reset();
        ds.reset();
        closed = true;
    }

    bool Closed() const { return closed; }

    py::dict Metadata()
    {
        std::array<int, 3> dims, stride;
        std::array<double, 3> spacing;
        std::vector<std::string> variables, defaults;
        std::vector<int> cycles;
        std::vector<double> times;
        std::vector<avtFileFormatField> fields;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex);
            zem::Dataset &d = Get();
            dims = d.Dims();
            spacing = d.Spacing();
            stride = d.Stride();
            variables = d.Variables();
            defaults = d.DefaultVariables();
            cycles = d.Cycles();
            times = d.Times();
            fields = d.Fields();
        }
        py::dict m;
        m["dims"] = Tuple(dims);
        m["spacing"] = Tuple(spacing);
        m["stride"] = Tuple(stride);
        m["variables"] = FsStrs(variables);
        m["default_variables"] = FsStrs(defaults);
        m["cycles"] = cycles;
        m["times"] = times;
        py::list list;
        for (const avtFileFormatField &f : fields) {
            const char *kind = "absent";
            switch (f.kind) {
            case avtFileFormatField::INTEGER:
                kind = "integer";
                break;
            case avtFileFormatField::REAL:
                kind = "real";
                break;
            case avtFileFormatField::BOOLEAN:
                kind = "boolean";
                break;
            case avtFileFormatField::TEXT:
                kind = "text";
                break;
            case avtFileFormatField::ABSENT:
                break;
            }
            list.append(py::make_tuple(f.name, kind, f.values, FsStr(f.text)));
        }
        m["fields"] = list;
        return m;
    }

    py::list Blocks()
    {
        std::vector<zem::BlockInfo> blocks;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex);
            blocks = Get().Blocks();
        }
        py::list out;
        for (const zem::BlockInfo &b : blocks)
            out.append(py::make_tuple(b.index, Tuple(b.size), Tuple(b.origin)));
        return out;
    }

    void ReadBox(int ts, const std::string &var, const std::array<long, 3> &lo,
                 const std::array<long, 3> &hi, const std::array<int, 3> &stride, py::array out,
                 int threads)
    {
        ReadInto(ts, var, lo, hi, stride, out, threads, false);
    }

    // A box of the global zone grid (served false) or of the served grid (true).
    void ReadInto(int ts, const std::string &var, const std::array<long, 3> &lo,
                  const std::array<long, 3> &hi, const std::array<int, 3> &stride, py::array out,
                  int threads, bool served)
    {
        zem::Box box;
        box.lo = lo;
        box.hi = hi;
        const std::array<long, 3> size = zem::Dataset::OutSize(box, stride);
        float *dst = WritableFloats(out, (long long)size[0] * size[1] * size[2]);
        SignalGuard guard(false);
        bool cancelled = false;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex);
            zem::Dataset &d = Get();
            d.SetCancelFlag(guard.Flag());
            try {
                if (served)
                    d.ReadServed(ts, var, {box}, stride, {dst}, threads);
                else
                    d.ReadBoxes(ts, var, {box}, stride, {dst}, threads);
            } catch (const zem::Cancelled &) {
                cancelled = true;
            } catch (...) {
                d.SetCancelFlag(nullptr);
                throw;
            }
            d.SetCancelFlag(nullptr);
        }
        const bool interrupted = cancelled || guard.Interrupted();
        guard.Restore();
        if (interrupted)
            RaiseKeyboardInterrupt();
    }

    // The served grid (x, y, z): its zones, each block's zones in it (lo, hi), and its
    // node coordinates per axis.
    py::tuple Served()
    {
        std::array<long, 3> zones;
        std::vector<zem::Box> blocks;
        std::array<std::vector<double>, 3> nodes;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex);
            zem::Dataset &d = Get();
            zones = d.ServedZones();
            blocks = d.ServedBlocks();
            nodes = d.ServedNodes();
        }
        py::list boxes;
        for (const zem::Box &b : blocks)
            boxes.append(py::make_tuple(Tuple(b.lo), Tuple(b.hi)));
        return py::make_tuple(Tuple(zones), boxes, py::make_tuple(nodes[0], nodes[1], nodes[2]));
    }

    // The served grid's zones alone (reads no block table without a header stride).
    py::tuple ServedZones()
    {
        std::array<long, 3> zones;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex);
            zones = Get().ServedZones();
        }
        return Tuple(zones);
    }

    void ReadServed(int ts, const std::string &var, const std::array<long, 3> &lo,
                    const std::array<long, 3> &hi, const std::array<int, 3> &step, py::array out,
                    int threads)
    {
        ReadInto(ts, var, lo, hi, step, out, threads, true);
    }

    py::array ReadBlock(int block, int ts, const std::string &var)
    {
        auto values = std::make_unique<std::vector<float>>();
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex);
            *values = Get().ReadBlock(block, ts, var);
        }
        // The array takes the vector's storage; the capsule frees it with the array.
        std::vector<float> *v = values.release();
        py::capsule owner(v, [](void *p) { delete static_cast<std::vector<float> *>(p); });
        return py::array_t<float>({(py::ssize_t)v->size()}, {(py::ssize_t)sizeof(float)}, v->data(),
                                  owner);
    }

    // One block grown by `layers` ghost layers: (values, ghost marks, extent, neighbours
    // that could not lend as error records (file, reason, block, ts, code)), values and
    // marks x fastest over the extent's zones. A block that cannot be read raises its
    // record.
    py::tuple ReadGhosted(int block, int ts, const std::string &var, int layers, int threads)
    {
        auto values = std::make_unique<std::vector<float>>();
        zem::GhostedBlock g;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex);
            zem::Dataset &d = Get();
            if (!ghosted)
                ghosted.reset(new zem::GhostedReader(d));
            values->resize((size_t)zem::ExtentZones(ghosted->Grown(block, layers)));
            g.block = block;
            g.values = {values->data()};
            std::vector<zem::GhostedBlock> one{g};
            zem::GhostedReader::Request r;
            r.ts = ts;
            r.vars = {var};
            r.layers = layers;
            r.threads = threads;
            ghosted->Read(r, one);
            g = one[0];
            if (!g.ok)
                throw zem::Failure(g.error);
            values->resize((size_t)zem::ExtentZones(g.extent));
        }
        std::vector<float> *v = values.release();
        py::capsule owner(v, [](void *p) { delete static_cast<std::vector<float> *>(p); });
        py::array_t<float> array({(py::ssize_t)v->size()}, {(py::ssize_t)sizeof(float)}, v->data(),
                                 owner);
        py::array_t<uint8_t> marks((py::ssize_t)g.ghost.size());
        if (!g.ghost.empty())
            std::memcpy(marks.mutable_data(), g.ghost.data(), g.ghost.size());
        py::list lenders;
        for (const zem::BlockError &e : g.lenders)
            lenders.append(py::make_tuple(FsStr(e.file), FsStr(e.reason), e.block, e.ts,
                                          zem::ErrorCodeName(e.code)));
        py::tuple extent = py::make_tuple(g.extent[0], g.extent[1], g.extent[2], g.extent[3],
                                          g.extent[4], g.extent[5]);
        return py::make_tuple(array, marks, extent, lenders);
    }

    py::list FileStatuses(int ts, int threads)
    {
        std::vector<avtDomainFileStatus> all;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex);
            all = Get().FileStatuses(ts, threads);
        }
        py::list out;
        for (const avtDomainFileStatus &s : all) {
            py::dict r;
            r["path"] = FsStr(s.path);
            r["usable"] = s.usable;
            r["reason"] = FsStr(s.reason);
            r["inside"] = s.bricksInside;
            r["length"] = s.fileLength;
            r["needed"] = s.neededLength;
            r["min"] = s.valueMin;
            r["max"] = s.valueMax;
            out.append(r);
        }
        return out;
    }

    // Every finding of the check, as the records zem check --json prints.
    py::list Check(bool decode, int threads)
    {
        std::vector<zem::Finding> findings;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex);
            zem::CheckOptions o;
            o.decode = decode;
            o.threads = threads;
            zem::Check(Get(), o, [&](const zem::Finding &f) { findings.push_back(f); });
        }
        py::list out;
        for (const zem::Finding &f : findings) {
            py::dict r;
            for (const zem::FindingField &field : zem::FindingRecord(f)) {
                if (field.text)
                    r[field.key] = FsStr(field.value);
                else if (field.real)
                    r[field.key] = field.realNumber;
                else
                    r[field.key] = field.number;
            }
            out.append(r);
        }
        return out;
    }

    // Per block its face neighbours: (other block, axis (0 x, 1 y, 2 z), side -1 or +1).
    py::list Neighbours()
    {
        std::vector<std::vector<zem::Neighbour>> all;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex);
            all = Get().GetLayout().neighbours;
        }
        py::list out;
        for (const auto &list : all) {
            py::list mine;
            for (const zem::Neighbour &n : list)
                mine.append(py::make_tuple(n.block, n.Face()));
            out.append(mine);
        }
        return out;
    }

    // Per block (min, max, measured error or NaN) as stored, as a float32 array
    // (blocks, 3) filled chunk by chunk; the first block whose file gives none raises its
    // record. An array that cannot be had is a MemoryError naming the count.
    py::array_t<float> Ranges(int ts, int threads)
    {
        int n = 0;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex);
            n = Get().NumBlocks();
        }
        py::array_t<float> out;
        try {
            out = py::array_t<float>({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(3)});
        } catch (const std::exception &) {
            PyErr_Clear();
            const std::string text = "the value ranges of " + std::to_string(n) +
                                     " blocks (numblocks) need " +
                                     std::to_string(12.0 * n / 1048576.0) + " MiB: out of memory";
            PyErr_SetString(PyExc_MemoryError, text.c_str());
            throw py::error_already_set();
        }
        float *dst = out.mutable_data();
        zem::ErrorRecord failed;
        bool ok = true;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex);
            Get().ForEachRange(ts, 0, n, threads, [&](const zem::BlockRange &r) {
                if (!r.ok) {
                    failed = r.error;
                    ok = false;
                    return false;
                }
                float *row = dst + 3 * static_cast<size_t>(r.block);
                row[0] = r.min;
                row[1] = r.max;
                row[2] = r.errorKnown ? r.maxError : std::numeric_limits<float>::quiet_NaN();
                return true;
            });
        }
        if (!ok)
            RaiseRecord(failed);
        return out;
    }

  private:
    std::unique_ptr<zem::Dataset> ds;
    std::unique_ptr<zem::GhostedReader> ghosted;  // over ds, made on first use
    std::mutex mutex;
    std::atomic<bool> closed{false};

    // Called with the lock held.
    zem::Dataset &Get()
    {
        if (!ds)
            throw py::value_error("I/O operation on a closed dataset");
        return *ds;
    }
};

// The dataset writer for zem.write: one time state at a time.
class PyWriter
{
  public:
    explicit PyWriter(zemwriter::DatasetOptions o)
    {
        o.cancel = &cancel;
        py::gil_scoped_release release;
        w.reset(new zemwriter::DatasetWriter(o));
        dims = o.dims;
    }

    void Add(py::array_t<float, py::array::c_style> grid)
    {
        Get();
        if (grid.ndim() != 3 || grid.shape(0) != dims[2] || grid.shape(1) != dims[1] ||
            grid.shape(2) != dims[0])
            throw py::value_error("a time state must be a float32 array of shape (" +
                                  std::to_string(dims[2]) + ", " + std::to_string(dims[1]) + ", " +
                                  std::to_string(dims[0]) + ")");
        const float *samples = grid.data();
        SignalGuard guard(true);
        const std::atomic<bool> *flag = guard.Flag();
        bool cancelled = false;
        {
            py::gil_scoped_release release;
            cancel.store(false);
            // The writer looks at this writer's own flag, which the signal sets too.
            if (flag != nullptr)
                g_alsoCancel.store(&cancel);
            try {
                w->AddTimeState(samples);
            } catch (const zemwriter::DatasetError &) {
                g_alsoCancel.store(nullptr);
                if (!cancel.load())
                    throw;
                cancelled = true;
            }
            g_alsoCancel.store(nullptr);
        }
        const bool interrupted = cancelled || guard.Interrupted();
        guard.Restore();
        if (interrupted) {
            partial = cancelled;
            RaiseKeyboardInterrupt();
        }
    }

    py::str Finish()
    {
        Get();
        SignalGuard guard(true);
        std::string header;
        {
            py::gil_scoped_release release;
            header = w->Finish();
        }
        return FsStr(header);
    }

    int TimeStates() const { return Get().TimeStates(); }
    bool Partial() const { return partial; }

    // Gives the write up: releases the writer (and its lock on the directory) at once,
    // rather than when the last reference to this object goes.
    void Abandon()
    {
        py::gil_scoped_release release;
        w.reset();
    }

    py::str Directory() const { return FsStr(Get().Directory()); }
    py::str HeaderPath() const { return FsStr(Get().HeaderPath()); }
    py::str TimeFilePath() const { return FsStr(Get().TimeFilePath()); }

  private:
    zemwriter::DatasetWriter &Get() const
    {
        if (!w)
            throw py::value_error("the write was given up");
        return *w;
    }

    std::unique_ptr<zemwriter::DatasetWriter> w;
    std::array<int, 3> dims{{0, 0, 0}};
    std::atomic<bool> cancel{false};
    bool partial = false;
};

}  // namespace

PYBIND11_MODULE(_zem, m)
{
    m.doc() = "Reading and writing ZEM datasets (the C++ side of the zem package)";
    m.attr("__version__") = zem_codec_version();
    g_mainThread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const zem::Failure &e) {
            RaiseRecord(e.Record());
        } catch (const zemwriter::DatasetError &e) {
            RaiseError(e.File(), e.Reason());
        } catch (const zemwriter::WriterError &e) {
            PyErr_SetString(PyExc_ValueError, zemwriter::WriterReason(e).c_str());
        }
    });

    m.def(
        "_set_error_type",
        [](py::object type) {
            Py_XDECREF(errorType);
            errorType = type.inc_ref().ptr();
        },
        py::arg("type"), "The exception type raised for refusals with a file and a reason");
    m.def(
        "_set_error_factory",
        [](py::object factory) {
            Py_XDECREF(errorFactory);
            errorFactory = factory.inc_ref().ptr();
        },
        "The maker of the exception for an error record (file, reason, block, ts, code)");
    m.def("usable_cores", &zem::UsableCores, "The number of cores this process may run on");
    m.def("_pool_workers", &zem::base::PoolWorkers,
          "The worker threads the library's pool has started in this process (it keeps them)");
    m.def("time_state_for_time", &zem::TimeStateForTime, py::arg("times"), py::arg("time"),
          "The time state of a time: the last at or before it, else the earliest; -1 for none");
    m.def("find_plugin", &zem::FindPlugin, py::arg("path") = "",
          "The plugin a dataset is opened with when none is named");
    m.def("looks_like_header", &zem::LooksLikeHeader, py::arg("path"),
          "Whether the file looks like a ZEM header (the keys every header needs, in its first "
          "MiB), before any plugin is asked");
    m.def(
        "out_size",
        [](const std::array<long, 3> &lo, const std::array<long, 3> &hi,
           const std::array<int, 3> &stride) {
            zem::Box b;
            b.lo = lo;
            b.hi = hi;
            return zem::Dataset::OutSize(b, stride);
        },
        py::arg("lo"), py::arg("hi"), py::arg("stride"),
        "Size (x, y, z) of a box read with a stride");
    m.def(
        "choose_level",
        [](const std::array<int, 6> &piece, const std::array<int, 6> &whole, int ghosts, int vars,
           int first, int levels, size_t budget) {
            const zem::LevelChoice c =
                zem::ChooseLevel(piece, whole, ghosts, vars, first, levels, budget);
            return py::make_tuple(c.level, c.bytes, c.fits);
        },
        py::arg("piece"), py::arg("whole"), py::arg("ghosts"), py::arg("vars"),
        py::arg("first"), py::arg("levels"), py::arg("budget"),
        "(level, bytes, fits): the finest level from first on whose piece (an extent x0 x1 y0 "
        "y1 z0 z1 of level 0, grown by ghosts layers within whole) of vars float32 variables "
        "fits in budget bytes");

    py::class_<PyDataset>(m, "_Dataset", "An open dataset (zem.Dataset wraps it)")
        .def(py::init<const std::string &, const std::string &, int, bool>(), py::arg("header"),
             py::arg("plugin") = "", py::arg("level") = 0, py::arg("verify") = true,
             "Opens header with the plugin (\"\": the default one) at a level of detail; "
             "verify=False: level reads do not check the rest of each stream")
        .def("warnings", &PyDataset::Warnings,
             "(layout, coverage): the dataset's layout and coverage warnings, \"\" when none")
        .def("levels_offered", &PyDataset::LevelsOffered,
             "The levels of detail the dataset offers, level 0 included")
        .def("close", &PyDataset::Close, "Releases the readers")
        .def_property_readonly("closed", &PyDataset::Closed)
        .def("metadata", &PyDataset::Metadata,
             "dims, spacing, stride (x, y, z), variables, cycles, times and header fields")
        .def("blocks", &PyDataset::Blocks, "Per block (index, size, origin), x, y, z")
        .def("read_box", &PyDataset::ReadBox, py::arg("ts"), py::arg("var"), py::arg("lo"),
             py::arg("hi"), py::arg("stride"), py::arg("out"), py::arg("threads"),
             "Reads the box lo..hi (x, y, z) thinned by stride into out; Ctrl-C in the main "
             "thread stops it after the blocks in flight (KeyboardInterrupt)")
        .def("served", &PyDataset::Served,
             "The grid a read at the header's stride serves: (zones, per block (lo, hi), node "
             "coordinates per axis), x, y, z")
        .def("served_zones", &PyDataset::ServedZones, "Zones of the served grid (x, y, z)")
        .def("read_served", &PyDataset::ReadServed, py::arg("ts"), py::arg("var"), py::arg("lo"),
             py::arg("hi"), py::arg("step"), py::arg("out"), py::arg("threads"),
             "Reads the box lo..hi of the served grid (x, y, z) thinned by step into out")
        .def("read_block", &PyDataset::ReadBlock, py::arg("block"), py::arg("ts"), py::arg("var"),
             "One block's values as GetVar returns them, x fastest")
        .def("read_ghosted", &PyDataset::ReadGhosted, py::arg("block"), py::arg("ts"),
             py::arg("var"), py::arg("layers"), py::arg("threads"),
             "One block grown by ghost layers: (values, marks, extent, lenders), x fastest")
        .def("file_statuses", &PyDataset::FileStatuses, py::arg("ts"), py::arg("threads"),
             "What the reader tells of each block's file at ts, without decoding")
        .def("check", &PyDataset::Check, py::arg("decode"), py::arg("threads"),
             "Every finding of the check, as the records zem check --json prints")
        .def("neighbours", &PyDataset::Neighbours, "Per block its face neighbours (block, face)")
        .def("ranges", &PyDataset::Ranges, py::arg("ts"), py::arg("threads"),
             "Per block (min, max) as stored; the first block that gives none raises");

    py::class_<PyWriter>(m, "_Writer")
        .def(
            py::init([](const std::string &directory, const std::string &name,
                        const std::string &varname, const std::array<int, 3> &dims,
                        const std::array<int, 3> &block, const std::array<int, 3> &spacing,
                        const std::vector<int> &cycles, const std::vector<double> &times,
                        double errorBound, const std::string &version, bool delogify, int threads,
                        bool preferLevels) {
                zemwriter::DatasetOptions o =
                    OptionsOf(directory, name, varname, dims, block, spacing, errorBound,
                              version, delogify, preferLevels);
                o.cycles = cycles;
                o.times = times;
                o.threads = threads;
                return new PyWriter(o);
            }),
            py::arg("directory"), py::arg("name"), py::arg("varname"), py::arg("dims"),
            py::arg("block"), py::arg("spacing"), py::arg("cycles"), py::arg("times"),
            py::arg("error_bound"), py::arg("version"), py::arg("delogify"), py::arg("threads"),
            py::arg("prefer_levels") = false, "A dataset writer: triples in x, y, z order; empty cycles or times for the defaults")
        .def("add", &PyWriter::Add, py::arg("grid"),
             "Writes the next time state (float32 [z, y, x]); Ctrl-C in the main thread stops "
             "it after the blocks in flight (KeyboardInterrupt)")
        .def("finish", &PyWriter::Finish, "Writes the time file and the header; the header's path")
        .def("abandon", &PyWriter::Abandon,
             "Releases the writer and its lock without finishing (what it wrote stays)")
        .def_property_readonly("directory", &PyWriter::Directory)
        .def_property_readonly("header", &PyWriter::HeaderPath)
        .def_property_readonly("time_file", &PyWriter::TimeFilePath)
        .def_property_readonly("time_states", &PyWriter::TimeStates,
                               "Time states written whole so far")
        .def_property_readonly("partial", &PyWriter::Partial,
                               "Whether an interrupted time state may have left block files");

    BindBlockWriter(m);
}
