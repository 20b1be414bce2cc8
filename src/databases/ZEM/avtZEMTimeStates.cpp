// Time states of a ZEM dataset: the cycle and time of each, worked out once per reader
// from the time file, from the header's computed series, or from a fixed fallback list.
#include "avtZEMFileFormat.h"
#include "avtZEMReaderInternal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace
{

const char *const kPrefix = ZEM_PREFIX("DetermineCyclesAndTimes");

// Line buffer of the time file: at most 999 significant characters per line.
const int kLineBuffer = 1000;

enum class Line { End, Text, NulByte };

// Reads the next line of fp into buf (kLineBuffer characters), without its line feed and
// without a carriage return just before the line feed. Of a line longer than 999
// characters the first 999 are kept and the rest of that line is skipped, up to its line
// feed, the end of the file or a read error. End at the end of the file or on a read
// error; NulByte for a line that holds a NUL byte before its end (no text file: a sparse
// or binary file is not read on to its end).
Line ReadLine(FILE *fp, char *buf)
{
    if (std::fgets(buf, kLineBuffer, fp) == nullptr)
        return Line::End;
    size_t len = std::strlen(buf);
    if (len > 0 && buf[len - 1] == '\n') {
        buf[--len] = '\0';
        if (len > 0 && buf[len - 1] == '\r')
            buf[--len] = '\0';
        return Line::Text;
    }
    // No line feed: the last line of the file, a line cut at 999 characters, or a line
    // whose NUL byte ends the text that fgets gave.
    if (std::feof(fp) || std::ferror(fp))
        return Line::Text;
    if (len < static_cast<size_t>(kLineBuffer - 1))
        return Line::NulByte;
    int c;
    while ((c = std::fgetc(fp)) != EOF && c != '\n')
        ;
    return Line::Text;
}

// Lists longer than this are shared among the readers of one process that read the same
// time file (the same file, size and change time) or compute the same series; shorter
// ones are each reader's own, made with every log line.
constexpr size_t kSharedAbove = 4096;

std::mutex g_sharedLock;
std::map<std::string, std::weak_ptr<const avtZEMFileFormat::TimeLists>> g_shared;

std::string FileKey(const char *path, FILE *fp)
{
    struct stat st;
    if (fstat(fileno(fp), &st) != 0)
        return "";
    return std::string("file\n") + path + "\n" + std::to_string(st.st_dev) + ":" +
           std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

std::shared_ptr<const avtZEMFileFormat::TimeLists> FindShared(const std::string &key)
{
    if (key.empty())
        return nullptr;
    std::lock_guard<std::mutex> guard(g_sharedLock);
    auto it = g_shared.find(key);
    if (it == g_shared.end())
        return nullptr;
    auto lists = it->second.lock();
    if (!lists)
        g_shared.erase(it);
    return lists;
}

void Share(const std::string &key, const std::shared_ptr<const avtZEMFileFormat::TimeLists> &l)
{
    if (key.empty() || l->cycles.size() <= kSharedAbove)
        return;
    std::lock_guard<std::mutex> guard(g_sharedLock);
    for (auto it = g_shared.begin(); it != g_shared.end();)
        it = it->second.expired() ? g_shared.erase(it) : std::next(it);
    g_shared[key] = l;
}

const avtZEMFileFormat::TimeLists kNoLists;

}  // namespace

const std::vector<int> &avtZEMFileFormat::CycleList() const
{
    return timeLists ? timeLists->cycles : kNoLists.cycles;
}

const std::vector<double> &avtZEMFileFormat::TimeList() const
{
    return timeLists ? timeLists->times : kNoLists.times;
}

bool avtZEMFileFormat::DetermineCyclesAndTimes()
{
    ZEM_LOG(debug4_real, kPrefix << "start");
    if (timesDetermined)
        return true;

    int method = header.timeMethod;
    auto made = std::make_shared<TimeLists>();
    std::vector<int> &cycles = made->cycles;
    std::vector<double> &times = made->times;
    std::string key;

    if (method == 0) {
        const char *path = header.m1_file ? header.m1_file : "";
        // Only a regular file: a device such as /dev/zero never ends, a directory holds
        // no lines, a FIFO would wait for a writer.
        FILE *fp = ZEMOpenForReading(path, "r", true);
        if (fp == nullptr) {
            const int err = errno;
            timesFallback = std::string("the time file ") + path + " cannot be read (" +
                            (err == EINVAL ? "not a regular file" : std::strerror(err)) + ")";
            ZEM_LOG(debug1_real, kPrefix << "could not read " << path);
            ZEM_LOG(debug1_real, kPrefix << "Reverting to fallback time determination method.");
            method = -1;
        } else if ((timeLists = FindShared(key = FileKey(path, fp))) != nullptr) {
            std::fclose(fp);
            ZEM_LOG(debug4_real, kPrefix << "Reading cycles and times from file.");
            ZEM_LOG(debug4_real, kPrefix << "the " << timeLists->cycles.size()
                                         << " time states of this file are read already");
            timesDetermined = true;
            return true;
        } else {
            ZEM_LOG(debug4_real, kPrefix << "Reading cycles and times from file.");
            char line[kLineBuffer];
            long lineNo = 0;
            long nulLine = 0;
            for (Line got; !std::ferror(fp) && (got = ReadLine(fp, line)) != Line::End;) {
                ++lineNo;
                if (got == Line::NulByte) {
                    nulLine = lineNo;
                    break;
                }
                if (line[0] == '#')
                    continue;
                int cycle = 0;
                double t = 0.0;
                if (std::sscanf(line, "%d %lg", &cycle, &t) == 2) {
                    ZEM_LOG(debug4_real, "\tCycle " << cycle << ", Time " << t);
                    cycles.push_back(cycle);
                    times.push_back(t);
                }
            }
            std::fclose(fp);
            if (cycles.empty()) {
                // Nothing to step through is no dataset: say so, and offer the fallback.
                timesFallback =
                    std::string("the time file ") + path +
                    (nulLine > 0 ? " holds a NUL byte at line " + std::to_string(nulLine) +
                                       " before any line with a cycle and a time"
                                 : std::string(" holds no line with a cycle and a time"));
                ZEM_LOG(debug1_real, kPrefix << timesFallback);
                ZEM_LOG(debug1_real, kPrefix << "Reverting to fallback time determination method.");
                method = -1;
            }
        }
    } else if (method == 1) {
        ZEM_LOG(debug4_real, kPrefix << "Calculating cycles and times.");
        // A negative count computes no time state, as zero does; it is said, not passed over.
        if (header.m2_nStates < 0)
            timesWarning = "orvex_times asks for " + std::to_string(header.m2_nStates) +
                           " time states: a negative count gives none";
        char series[160];
        std::snprintf(series, sizeof series, "series\n%d %d %d %a %a", header.m2_nStates,
                      header.m2_startCycle, header.m2_deltaCycle, header.m2_startTime,
                      header.m2_deltaTime);
        key = series;
        if ((timeLists = FindShared(key)) != nullptr) {
            timesDetermined = true;
            return true;
        }
        int c = header.m2_startCycle;
        double t = header.m2_startTime;
        for (int i = 0; i < header.m2_nStates; ++i) {
            ZEM_LOG(debug4_real, "\tCycle " << c << ", Time " << t);
            cycles.push_back(c);
            times.push_back(t);
            // 32-bit wrap-around addition, without signed overflow.
            c = static_cast<int>(static_cast<unsigned>(c) +
                                 static_cast<unsigned>(header.m2_deltaCycle));
            t = t + header.m2_deltaTime;
        }
    } else {
        method = -1;
        timesFallback = "the header names no time file and no computed time states";
    }

    if (method == -1) {
        ZEM_LOG(debug1_real, kPrefix << "No time method was given. Create some hack values.");
        for (int i = 0; i < 366; ++i) {
            int cycle = 50 * (i + 1);
            ZEM_LOG(debug4_real, "\tCycle " << cycle << ", Time " << i);
            cycles.push_back(cycle);
            times.push_back(static_cast<double>(i));
        }
    }

    if (method == -1)
        key.clear();
    timeLists = made;
    Share(key, timeLists);
    timesDetermined = true;
    return true;
}

void avtZEMFileFormat::GetCycles(std::vector<int> &out)
{
    ZEM_LOG(debug4_real, ZEM_PREFIX("GetCycles") << "start");
    if (DetermineCyclesAndTimes())
        out = CycleList();
    ZEM_LOG(debug4_real, ZEM_PREFIX("GetCycles") << "end");
}

void avtZEMFileFormat::GetTimes(std::vector<double> &out)
{
    ZEM_LOG(debug4_real, ZEM_PREFIX("GetTimes") << "start");
    if (DetermineCyclesAndTimes())
        out = TimeList();
    ZEM_LOG(debug4_real, ZEM_PREFIX("GetTimes") << "end");
}

int avtZEMFileFormat::GetNTimesteps()
{
    ZEM_LOG(debug4_real, ZEM_PREFIX("GetNTimesteps") << "start");
    DetermineCyclesAndTimes();
    ZEM_LOG(debug4_real, ZEM_PREFIX("GetNTimesteps") << "end");
    return static_cast<int>(CycleList().size());
}
