// Time states of a ZEM dataset: the cycle and time of each, worked out once per reader
// from the time file, from the header's computed series, or from a fixed fallback list.
#include "avtZEMFileFormat.h"
#include "avtZEMReaderInternal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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

}  // namespace

bool avtZEMFileFormat::DetermineCyclesAndTimes()
{
    ZEM_LOG(debug4_real, kPrefix << "start");
    if (timesDetermined)
        return true;

    int method = header.timeMethod;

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

    timesDetermined = true;
    return true;
}

void avtZEMFileFormat::GetCycles(std::vector<int> &out)
{
    ZEM_LOG(debug4_real, ZEM_PREFIX("GetCycles") << "start");
    if (DetermineCyclesAndTimes())
        out = cycles;
    ZEM_LOG(debug4_real, ZEM_PREFIX("GetCycles") << "end");
}

void avtZEMFileFormat::GetTimes(std::vector<double> &out)
{
    ZEM_LOG(debug4_real, ZEM_PREFIX("GetTimes") << "start");
    if (DetermineCyclesAndTimes())
        out = times;
    ZEM_LOG(debug4_real, ZEM_PREFIX("GetTimes") << "end");
}

int avtZEMFileFormat::GetNTimesteps()
{
    ZEM_LOG(debug4_real, ZEM_PREFIX("GetNTimesteps") << "start");
    DetermineCyclesAndTimes();
    ZEM_LOG(debug4_real, ZEM_PREFIX("GetNTimesteps") << "end");
    return static_cast<int>(cycles.size());
}
