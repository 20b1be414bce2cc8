// Relocation of a moved or copied dataset's header: the block file pattern and the time
// file path moved from the directory the dataset was written in to the one that holds it
// now, tried through a trial header before the header is rewritten.
#include "zem_relocate.h"

#include "zem_paths.h"
#include "zem_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zem
{

namespace
{

const char kPatternKey[] = "filenamepat ";
const char kTimeFileKey[] = "orvex_timefile ";

// value (made absolute) with the directory old replaced by dir; empty when it does not
// lie under old.
std::string Moved(const std::string &value, const std::string &old, const std::string &dir)
{
    const std::string abs = Absolute(value);
    const std::string prefix = old == "/" ? "/" : old + "/";
    if (abs.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    return (dir == "/" ? "" : dir) + "/" + abs.substr(prefix.size());
}

struct Rewrite {
    std::string text;                                          // the new header
    std::vector<std::pair<std::string, std::string>> changes;  // (old value, new value)
};

// The header's text with every pattern and time file line under old moved under dir.
Rewrite RewriteHeader(const std::string &text, const std::string &old, const std::string &dir)
{
    Rewrite r;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(pos, end - pos);
        std::string cr;
        if (!line.empty() && line.back() == '\r') {
            cr = "\r";
            line.pop_back();
        }
        for (const char *key : {kPatternKey, kTimeFileKey}) {
            const size_t k = std::strlen(key);
            if (line.compare(0, k, key) != 0)
                continue;
            const std::string value = line.substr(k);
            const std::string moved = Moved(value, old, dir);
            if (!moved.empty() && moved != value) {
                r.changes.push_back({value, moved});
                line = key + moved;
            }
        }
        r.text += line + cr;
        if (nl != std::string::npos)
            r.text += "\n";
        pos = end + 1;
    }
    return r;
}

// Why the dataset described by text does not read its files, or empty when it does: the
// reader opens a trial copy of the header and looks at its time states and at the first
// and last block file.
std::string TrialRead(const std::string &pluginPath, const std::string &text, const WriteFn &write)
{
    const char *tmpdir = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/zem-relocate-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        return std::string("cannot make a directory for a trial header in ") + tmpl + ": " +
               std::strerror(errno);
    struct Remove {
        std::string dir, path;
        ~Remove()
        {
            std::remove(path.c_str());
            rmdir(dir.c_str());
        }
    } remove{name.data(), std::string(name.data()) + "/header.txt"};
    try {
        write(remove.path, text);
    } catch (const Failure &f) {
        return f.Reason();
    }

    try {
        Session s(pluginPath, remove.path, true);
        std::vector<avtFileFormatField> fields = s.Fields();
        const std::string fallback = TimesFallback(fields);
        if (!fallback.empty())
            return fallback;
        const int nts = s.NumTimeStates(), nb = s.NumBlocks();
        if (nts < 1)
            return "the dataset has no time states";
        for (const auto &p : {std::make_pair(0, 0), std::make_pair(nts - 1, nb - 1)}) {
            avtDomainFileStatus st;
            std::string why;
            if (!s.FileStatus(p.first, p.second, st))
                why = "the reader cannot report on its block files";
            else if (!st.readable)
                why = st.path + ": " + (st.reason.empty() ? "cannot be read" : st.reason);
            if (!why.empty()) {
                LogCapture::Get().Clear();
                return why;
            }
        }
    } catch (const Failure &f) {
        LogCapture::Get().Clear();
        return f.Reason();
    } catch (const std::exception &e) {
        LogCapture::Get().Clear();
        return e.what();
    }
    // The trial's log lines are not the user's header's.
    LogCapture::Get().Clear();
    return std::string();
}

}  // namespace

Relocation Relocate(const std::string &header, const std::string &to, const std::string &from,
                    const std::string &pluginPath, const WriteFn &write)
{
    Relocation out;
    const std::string dir = CleanPath(to);
    out.directory = dir;
    struct stat sb = {};
    if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        throw Failure(to, "not a directory");

    std::string text;
    {
        std::ifstream in(header, std::ios::binary);
        if (!in)
            throw Failure(header, std::string("cannot be read (") + std::strerror(errno) + ")",
                          errno == ENOENT ? ErrorCode::NotFound : ErrorCode::Unreadable);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    std::string pattern;
    {
        Session s(pluginPath, header, true);
        const std::vector<avtFileFormatField> fields = s.Fields();
        const avtFileFormatField *f = FindField(fields, "filenamepat");
        if (f == nullptr || f->text.empty())
            throw Failure(header, "the header gives no block file pattern");
        pattern = f->text;
    }

    // The directories that may be the one the dataset was written in.
    std::vector<std::string> olds;
    if (!from.empty())
        olds.push_back(CleanPath(from));
    else {
        const std::string top = CleanPath(PatternDirectory(pattern));
        olds.push_back("/");
        for (size_t at = top.find('/', 1);; at = top.find('/', at + 1)) {
            olds.push_back(top.substr(0, at));
            if (at == std::string::npos)
                break;
        }
        if (top == "/")
            olds.resize(1);
    }

    if (!Moved(pattern, dir, dir).empty() && TrialRead(pluginPath, text, write).empty())
        return out;  // already reads its own files

    std::string why;
    for (const std::string &old : olds) {
        Rewrite r = RewriteHeader(text, old, dir);
        if (r.changes.empty())
            continue;
        const std::string trial = TrialRead(pluginPath, r.text, write);
        if (!trial.empty()) {
            // The deepest directory tried is the likeliest: its reason is the one given.
            why = "under " + dir + " in place of " + old + ": " + trial;
            continue;
        }
        write(header, r.text);
        out.changes = r.changes;
        return out;
    }
    if (why.empty())
        why = "the block file pattern " + pattern + " names nothing under " +
              (from.empty() ? std::string("a directory that can be moved") : CleanPath(from));
    throw Failure(header, "cannot be pointed at the files under " + dir + " (" + why + ")");
}

}  // namespace zem
