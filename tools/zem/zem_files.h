// Output files of the zem command that VTK produces, and the directory an export writes
// into: VTK XML files written whole or not at all, VTK's messages in the tool's own
// reporting, an export directory locked against a second export and whose index never
// lists a mix of two exports, and .pvd times that are always numbers.
#ifndef ZEM_TOOL_FILES_H
#define ZEM_TOOL_FILES_H

#include <string>
#include <vector>

namespace zem
{

// Makes VTK's error and warning texts part of the tool's own reporting: no raw VTK
// output on stderr; each is printed as "zem: VTK: <text>". Call once at start-up.
void RouteVtkMessages();

// Removes the scratch directories of the plugin's legacy decodes ($ZEM_TMPDIR, else
// /var/tmp: "zemXXXXXX" holding only "bof2zem_tmp..._PID" files, ten minutes old or more)
// whose process is gone: a run ended by SIGKILL leaves them. Nothing else is touched.
void SweepLegacyScratch();

// The directory of one `zem export`, held from before the first file is written until
// the index is written (or the export has failed). Build it on the process that writes
// the index (rank 0 under MPI) before any process writes into the directory.
class ExportDirectory
{
  public:
    // Creates dir and its parents and takes the directory's lock; a Failure naming dir
    // when another export into the same directory is running. Then removes what a dead
    // export left: its temporaries in dir and in the export's time-state directories.
    ExportDirectory(const std::string &dir, const std::string &indexName);
    // Releases the lock (and removes the lock file).
    ~ExportDirectory();
    ExportDirectory(const ExportDirectory &) = delete;
    ExportDirectory &operator=(const ExportDirectory &) = delete;

    const std::string &Dir() const { return dir; }
    // dir + "/" + indexName.
    const std::string &IndexPath() const { return index; }

    // Removes the earlier index, so that it never lists a mix of its own files and this
    // export's. Call before the first file it may list is replaced; later calls do nothing.
    void RetireIndex();
    // Removes another file that lists files (a time state's .vtm, relative to dir) before
    // they are replaced.
    void Retire(const std::string &relativePath);
    // Removes, in one pass over dir, the files named prefix + the time state's number
    // (four digits or more) + suffix whose time state is marked in states, then syncs dir
    // once.
    void RetireListed(const std::string &prefix, const std::string &suffix,
                      const std::vector<bool> &states);
    // Writes the new index atomically: the export's last step.
    void CommitIndex(const std::string &text);

    // What the directory holds after a failed export, for the message:
    // "DIR holds only complete files and no .pvd" and, when an earlier index was
    // removed, that it was.
    std::string Holds() const;

  private:
    std::string dir, index, lockPath;
    int lockFd = -1;
    bool hadIndex = false;
    bool retired = false;
};

// The timestep attribute of a .pvd entry for time state ts whose time is t: t written
// exactly; a NaN or infinite t is written as ts, and warning is set to say so (else
// cleared).
std::string PvdTimestep(double t, int ts, std::string &warning);

}  // namespace zem

#endif
