// VTK output files, VTK's messages and the export directory; see zem_files.h.
#include "zem_files.h"

#include "zem_core.h"
#include "zem_output.h"
#include "zem_signals.h"

#include <vtkErrorCode.h>
#include <vtkLogger.h>
#include <vtkObjectFactory.h>
#include <vtkOutputWindow.h>
#include <vtkSmartPointer.h>
#include <vtkXMLWriter.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <mutex>

namespace zem
{

namespace
{

// The texts VTK raised on this thread while a capture is open (WriteVtkXml), else null.
thread_local std::string *t_capture = nullptr;

// "ERROR: In /path/vtkXMLWriter.cxx, line 123\nvtkXMLRectilinearGridWriter (0x...): text\n\n"
// becomes "text": people need the reason, not VTK's source position or object address.
std::string CleanVtkText(const std::string &raw)
{
    std::string text = raw;
    if (text.compare(0, 7, "ERROR: ") == 0 || text.compare(0, 9, "Warning: ") == 0 ||
        text.compare(0, 16, "Generic Warning:") == 0) {
        const size_t nl = text.find('\n');
        text = nl == std::string::npos ? "" : text.substr(nl + 1);
    }
    const size_t object = text.find("): ");
    if (object != std::string::npos && text.find(" (0x") != std::string::npos &&
        text.find(" (0x") < object)
        text = text.substr(object + 3);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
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
        if (type == MESSAGE_TYPE_DEBUG || type == MESSAGE_TYPE_TEXT)
            return;
        std::string clean = CleanVtkText(text);
        if (clean.empty())
            return;
        if (t_capture != nullptr) {
            if (!t_capture->empty())
                *t_capture += "; ";
            *t_capture += clean;
            return;
        }
        static std::mutex lock;
        std::lock_guard<std::mutex> guard(lock);
        std::cerr << "zem: VTK: " << clean << "\n";
    }
};

vtkStandardNewMacro(ToolOutputWindow);

// Captures VTK's texts on this thread for the lifetime of the object.
class VtkCapture
{
  public:
    VtkCapture() : previous(t_capture) { t_capture = &text; }
    ~VtkCapture() { t_capture = previous; }
    const std::string &Text() const { return text; }

  private:
    std::string text;
    std::string *previous;
};

// The writer's output string, taken without a copy (the accessor returns one by value).
struct OutputStringOf : vtkXMLWriter {
    static std::string &Of(vtkXMLWriter &w) { return w.*(&OutputStringOf::OutputString); }
};

std::string DirOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

void SyncDir(const std::string &dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
}

}  // namespace

void WriteVtkXml(vtkXMLWriter &writer, const std::string &path)
{
    AtomicFile file(path);
    std::string vtkText;
    writer.WriteToOutputStringOn();
    int ok;
    unsigned long code;
    {
        VtkCapture capture;
        ok = writer.Write();
        code = writer.GetErrorCode();
        vtkText = capture.Text();
    }
    std::string &bytes = OutputStringOf::Of(writer);
    if (ok != 1 || code != 0) {
        std::string reason;
        if (code == vtkErrorCode::OutOfDiskSpaceError)
            reason = std::strerror(ENOSPC);
        else if (code != 0 && code < vtkErrorCode::FirstVTKErrorCode)
            reason = std::strerror((int)code);
        else if (!vtkText.empty())
            reason = vtkText;
        else
            reason = "VTK's writer failed";
        std::string().swap(bytes);
        throw Failure("", "cannot write " + path + ": " + reason);
    }
    file.Write(bytes.data(), bytes.size());
    std::string().swap(bytes);
    file.Commit();
}

void RouteVtkMessages()
{
    vtkLogger::SetStderrVerbosity(vtkLogger::VERBOSITY_OFF);
    auto window = vtkSmartPointer<ToolOutputWindow>::New();
    vtkOutputWindow::SetInstance(window);
}

// ---------------------------------------------------------------------------------------

ExportDirectory::ExportDirectory(const std::string &d, const std::string &indexName)
    : dir(d), index(d + "/" + indexName), lockPath(d + "/.zem-export.lock")
{
    MakeDirs(dir);
    // The lock file is removed on release; a process that opened it just before then holds
    // a lock on a name that is gone, so it tries again with the file now there.
    for (int attempt = 0; attempt < 100 && lockFd < 0; ++attempt) {
        int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            throw Failure(dir, std::string("cannot create the export lock ") + lockPath + ": " +
                                   std::strerror(errno));
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            close(fd);
            if (err == EWOULDBLOCK)
                throw Failure(dir, "another zem export is writing into this directory; run "
                                   "this one when it has finished");
            throw Failure(dir, std::string("cannot lock ") + lockPath + ": " + std::strerror(err));
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(lockPath.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            lockFd = fd;
        else
            close(fd);
    }
    if (lockFd < 0)
        throw Failure(dir, "cannot take the export lock " + lockPath);
    RemoveIfEndedAtOnce(lockPath);
    struct stat st;
    hadIndex = lstat(index.c_str(), &st) == 0;
}

ExportDirectory::~ExportDirectory()
{
    if (lockFd >= 0) {
        unlink(lockPath.c_str());
        ForgetRemoveIfEndedAtOnce(lockPath);
        close(lockFd);
    }
}

void ExportDirectory::RetireIndex()
{
    if (retired || !hadIndex)
        return;
    Retire(index.substr(dir.size() + 1));
    retired = true;
}

void ExportDirectory::Retire(const std::string &relativePath)
{
    const std::string path = dir + "/" + relativePath;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        throw Failure(path, std::string("cannot remove the earlier export's file: ") +
                                std::strerror(errno));
    SyncDir(DirOf(path));
}

void ExportDirectory::CommitIndex(const std::string &text)
{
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
    warning = "time state " + std::to_string(ts) + " has the time " +
              (std::isnan(t) ? std::string("nan") : std::string(t > 0 ? "inf" : "-inf")) +
              "; the .pvd gives it the time " + std::to_string(ts);
    return ExactReal((double)ts);
}

}  // namespace zem
