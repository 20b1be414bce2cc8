// VTK output files, VTK's messages and the export directory; see zem_files.h.
#include "zem_files.h"

#include "zem_core.h"
#include "zem_output.h"
#include "zem_signals.h"

#include <zem_dataset_transaction.h>

#include <vtkLogger.h>
#include <vtkObjectFactory.h>
#include <vtkOutputWindow.h>
#include <vtkSmartPointer.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>

namespace zem
{

namespace
{

// "ERROR: In /path/vtkXMLWriter.cxx, line 123\nvtkXMLRectilinearGridWriter (0x...): text\n\n"
// becomes "text": people need the reason, not VTK's source position or object address.
std::string CleanVtkText(const std::string &raw)
{
    std::string text = raw;
    // A string shorter than a prefix compares unequal here without throwing. A heading with no
    // line break after it leaves an empty text, which DisplayText then drops.
    if (text.compare(0, 7, "ERROR: ") == 0 || text.compare(0, 9, "Warning: ") == 0 ||
        text.compare(0, 16, "Generic Warning:") == 0) {
        const size_t nl = text.find('\n');
        text = nl == std::string::npos ? "" : text.substr(nl + 1);
    }
    // The cut needs " (0x" ahead of the first "): ", so a reason with ordinary parentheses stays
    // whole. "vtkXMLWriter (0x55d0): disk full" becomes "disk full".
    const size_t object = text.find("): ");
    if (object != std::string::npos && text.find(" (0x") != std::string::npos &&
        text.find(" (0x") < object)
        text = text.substr(object + 3);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    // Line breaks inside the text become blanks, which keeps each message on a single line behind
    // its "zem: VTK: " prefix.
    for (char &c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

class ToolOutputWindow : public vtkOutputWindow
{
  public:
    static ToolOutputWindow *New();
    vtkTypeMacro(ToolOutputWindow, vtkOutputWindow);

    void DisplayText(const char *text) override
    {
        if (text == nullptr)
            return;
        const MessageTypes type = GetCurrentMessageType();
        // Debug and plain text messages are dropped; errors and both kinds of warning go on to
        // stderr.
        if (type == MESSAGE_TYPE_DEBUG || type == MESSAGE_TYPE_TEXT)
            return;
        std::string clean = CleanVtkText(text);
        if (clean.empty())
            return;
        // Being static, the mutex is shared by all windows of this class, so messages reported
        // from several threads do not mix within a line.
        static std::mutex lock;
        std::lock_guard<std::mutex> guard(lock);
        std::cerr << "zem: VTK: " << clean << "\n";
    }
};

vtkStandardNewMacro(ToolOutputWindow);

// Gives the directory part of a path: "a/b.vtm" gives "a", "/b" gives "/" and a bare "b" gives
// ".".
std::string DirOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

void SweepLegacyScratch()
{
    const char *env = std::getenv("ZEM_TMPDIR");
    const std::string tmp = env != nullptr && *env != 0 ? env : "/var/tmp";
    DIR *d = opendir(tmp.c_str());
    if (d == nullptr)
        return;
    // Candidates are collected first and examined after closedir, so nothing is removed from a
    // directory while it is being read.
    std::vector<std::string> dirs;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() == 9 && name.compare(0, 3, "zem") == 0)
            dirs.push_back(tmp + "/" + name);
    }
    closedir(d);
    for (const std::string &scratch : dirs) {
        DIR *s = opendir(scratch.c_str());
        if (s == nullptr)
            continue;
        std::vector<std::string> files;
        // Starts true and can only turn false: a single file that fails one of the tests below
        // keeps the whole directory, with all its files.
        bool dead = true;
        while (const dirent *e = readdir(s)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            const long pid = zemwriter::TrailingPid(name);
            // A process id names a process of this machine only: a scratch directory
            // shared with other machines may hold a live decode's files, which are
            // minutes old at most.
            struct stat st;
            // A failed stat counts as not old, which keeps the directory. A file must be more than
            // 600 seconds old to pass.
            const bool old = stat((scratch + "/" + name).c_str(), &st) == 0 &&
                             st.st_mtime + 600 < std::time(nullptr);
            dead = dead && name.compare(0, 11, "bof2zem_tmp") == 0 && pid > 0 &&
                   !zemwriter::ProcessAlive(pid) && old;
            files.push_back(scratch + "/" + name);
        }
        closedir(s);
        // An empty one may be a live decode's that has not written yet: left alone.
        if (!dead || files.empty())
            continue;
        for (const std::string &f : files)
            unlink(f.c_str());
        // rmdir removes empty directories only, so a file that appeared after the listing, or that
        // could not be unlinked, keeps the directory in place. Errors are ignored here and the
        // sweep goes on.
        rmdir(scratch.c_str());
    }
}

void RouteVtkMessages()
{
    // Switches off the logger's own stderr output, which would otherwise appear beside the lines
    // that ToolOutputWindow prints.
    vtkLogger::SetStderrVerbosity(vtkLogger::VERBOSITY_OFF);
    auto window = vtkSmartPointer<ToolOutputWindow>::New();
    // VTK takes its own reference to the window, so it outlives the local smart pointer.
    vtkOutputWindow::SetInstance(window);
}

// ---------------------------------------------------------------------------------------

ExportDirectory::ExportDirectory(const std::string &d, const std::string &indexName)
    : dir(d), index(d + "/" + indexName), lockPath(d + "/.zem-export.lock")
{
    // Must come before the lock is opened: O_CREAT makes the file but not the directories above
    // it.
    MakeDirs(dir);
    // The lock file is removed on release; a process that opened it just before then holds
    // a lock on a name that is gone, so it tries again with the file now there.
    for (int attempt = 0; attempt < 100 && lockFd < 0; ++attempt) {
        // O_NOFOLLOW refuses a symbolic link in the lock's place. O_CLOEXEC keeps the descriptor
        // out of programs started from here, since an inherited copy would hold the flock after
        // this process closes its own.
        int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            throw Failure(dir, std::string("cannot create the export lock ") + lockPath + ": " +
                                   std::strerror(errno));
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // errno is saved because close may overwrite it before the messages below are built.
            const int err = errno;
            close(fd);
            if (err == EWOULDBLOCK)
                throw Failure(dir, "another zem export is writing into this directory; run "
                                   "this one when it has finished");
            throw Failure(dir, std::string("cannot lock ") + lockPath + ": " + std::strerror(err));
        }
        // held describes the file that was locked, named the file that has the name now. If
        // another export unlinked the file between our open and flock, the two differ or the name
        // is missing, and a third process could lock a new file under that name. Only a match on
        // device and inode counts as holding the lock.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(lockPath.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            lockFd = fd;
        else
            close(fd);
    }
    if (lockFd < 0)
        throw Failure(dir, "cannot take the export lock " + lockPath);
    // Reached only with the lock held, so a refused export does not hand over the lock file of the
    // running one. The destructor undoes this call with ForgetRemoveIfEndedAtOnce.
    RemoveIfEndedAtOnce(lockPath);
    struct stat st;
    // lstat also counts a dangling symbolic link as an earlier index. RetireIndex relies on this
    // answer, taken under the lock.
    hadIndex = lstat(index.c_str(), &st) == 0;
    // A dead export's temporaries (SIGKILL leaves them), found by their process ids.
    zemwriter::RemoveDeadTemporaries(dir, false);
    // Without its extension the index name gives the prefix of the time-state directories:
    // "run.pvd" gives "run", which matches "run_t0003".
    const std::string stem = indexName.substr(0, indexName.find_last_of('.'));
    if (DIR *d = opendir(dir.c_str())) {
        std::vector<std::string> subdirs;
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.compare(0, stem.size() + 2, stem + "_t") == 0)
                subdirs.push_back(dir + "/" + name);
        }
        closedir(d);
        for (const std::string &sub : subdirs)
            zemwriter::RemoveDeadTemporaries(sub, false);
    }
}

ExportDirectory::~ExportDirectory()
{
    if (lockFd >= 0) {
        // Unlinked while the lock is still held. Were it closed first, another export could lock
        // this same file and then lose its name to this unlink.
        unlink(lockPath.c_str());
        ForgetRemoveIfEndedAtOnce(lockPath);
        close(lockFd);
    }
}

void ExportDirectory::RetireIndex()
{
    // With no earlier index, retired stays false, so Holds does not report a removal that did not
    // happen.
    if (retired || !hadIndex)
        return;
    // Skips dir and the slash, leaving the index name: "out/run.pvd" with dir "out" gives
    // "run.pvd".
    Retire(index.substr(dir.size() + 1));
    retired = true;
}

void ExportDirectory::Retire(const std::string &relativePath)
{
    const std::string path = dir + "/" + relativePath;
    // A file that is already gone is the wanted result, so ENOENT is no failure.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        throw Failure(path, std::string("cannot remove the earlier export's file: ") +
                                std::strerror(errno));
    // The directory that held the entry is synced, which need not be dir itself: "out" with
    // "sub/a.vtm" syncs "out/sub".
    SyncDirectory(DirOf(path));
}

void ExportDirectory::RetireListed(const std::string &prefix, const std::string &suffix,
                                   const std::vector<bool> &states)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        throw Failure(dir, std::string("cannot list the directory: ") + std::strerror(errno));
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        // The minimum length leaves room for four digits and keeps prefix and suffix from
        // overlapping, so the subtraction below cannot wrap.
        if (name.size() < prefix.size() + 4 + suffix.size() ||
            name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits =
            name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // Nine digits at most keep std::stol within the range of a 32-bit long, so it cannot
        // throw.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const size_t ts = (size_t)std::stol(digits);
        char canonical[16];
        // Printing the number back accepts one spelling per time state: "0012" and "12345" pass,
        // while "00012" prints as "0012" and is left alone.
        std::snprintf(canonical, sizeof canonical, "%04zu", ts);
        if (digits == canonical && ts < states.size() && states[ts])
            names.push_back(name);
    }
    closedir(d);
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            throw Failure(path, std::string("cannot remove the earlier export's file: ") +
                                    std::strerror(errno));
    }
    // One sync covers all the removals, and none is made when no name matched.
    if (!names.empty())
        SyncDirectory(dir);
}

void ExportDirectory::CommitIndex(const std::string &text)
{
    // Does nothing if the caller has already retired the index; otherwise the earlier one goes
    // just before the new one is written.
    RetireIndex();
    WriteFileAtomic(index, text);
}

std::string ExportDirectory::Holds() const
{
    std::string text = dir + " holds only complete files and no .pvd";
    if (retired)
        text += " (the earlier export's " + index.substr(dir.size() + 1) +
                " was removed before the files it listed were replaced)";
    return text;
}

std::string PvdTimestep(double t, int ts, std::string &warning)
{
    warning.clear();
    if (std::isfinite(t))
        return ExactReal(t);
    // NaN is tested first because t > 0 is false for it and would name it "-inf". An infinite time
    // at state 7 is written as the number 7, with the warning set.
    warning = "time state " + std::to_string(ts) + " has the time " +
              (std::isnan(t) ? std::string("nan") : std::string(t > 0 ? "inf" : "-inf")) +
              "; the .pvd gives it the time " + std::to_string(ts);
    return ExactReal((double)ts);
}

}  // namespace zem
