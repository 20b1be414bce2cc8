// zem relocate HEADER --to DIR [--from OLD]: points the header of a dataset that was
// moved or copied to DIR at the files under DIR. The block file pattern and the time
// file path name the directory the dataset was written in; the part of them under OLD
// is moved under DIR. Without --from, OLD is found: the directories above the pattern's
// fixed part are tried from the top down, and the first under which DIR holds the
// dataset's files (the reader reads the time file and the first and last block file
// through a trial header) is taken. The header is rewritten in one step (a temporary
// file renamed over it); nothing else in it changes.
#include "commands.h"
#include "zem_output.h"

#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace zem
{

namespace
{

struct RelocateOptions {
    std::string header;
    std::string to;
    std::string from;
};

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
std::string TrialRead(const std::string &pluginPath, const std::string &text)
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
        WriteFileAtomic(remove.path, text);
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

int RunRelocate(const CommonOptions &common, const RelocateOptions &o)
{
    if (o.to.empty())
        throw UsageError("--to needs a directory");
    const std::string dir = CleanPath(o.to);
    struct stat sb = {};
    if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        throw Failure(o.to, "not a directory");

    std::string text;
    {
        std::ifstream in(o.header, std::ios::binary);
        if (!in)
            throw Failure(o.header, std::string("cannot be read (") + std::strerror(errno) + ")");
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    const std::string pluginPath = FindPlugin(common.plugin);
    std::string pattern;
    {
        Session s(pluginPath, o.header, true);
        const std::vector<avtFileFormatField> fields = s.Fields();
        const avtFileFormatField *f = FindField(fields, "filenamepat");
        if (f == nullptr || f->text.empty())
            throw Failure(o.header, "the header gives no block file pattern");
        pattern = f->text;
    }

    // The directories that may be the one the dataset was written in.
    std::vector<std::string> olds;
    if (!o.from.empty())
        olds.push_back(CleanPath(o.from));
    else {
        std::string fixed = Absolute(pattern.substr(0, pattern.find('%')));
        fixed = fixed.substr(0, fixed.find_last_of('/') + 1);
        const std::string top = CleanPath(fixed);
        olds.push_back("/");
        for (size_t at = top.find('/', 1);; at = top.find('/', at + 1)) {
            olds.push_back(top.substr(0, at));
            if (at == std::string::npos)
                break;
        }
        if (top == "/")
            olds.resize(1);
    }

    if (!Moved(pattern, dir, dir).empty() && TrialRead(pluginPath, text).empty()) {
        std::cout << o.header << ": already reads its own files under " << dir
                  << "; nothing changed\n";
        return kExitOk;
    }

    std::string why;
    for (const std::string &old : olds) {
        Rewrite r = RewriteHeader(text, old, dir);
        if (r.changes.empty())
            continue;
        const std::string trial = TrialRead(pluginPath, r.text);
        if (!trial.empty()) {
            // The deepest directory tried is the likeliest: its reason is the one given.
            why = "under " + dir + " in place of " + old + ": " + trial;
            continue;
        }
        WriteFileAtomic(o.header, r.text);
        for (const auto &c : r.changes)
            std::cout << o.header << ": " << c.first << " -> " << c.second << "\n";
        return kExitOk;
    }
    if (why.empty())
        why = "the block file pattern " + pattern + " names nothing under " +
              (o.from.empty() ? std::string("a directory that can be moved") : CleanPath(o.from));
    throw Failure(o.header, "cannot be pointed at the files under " + dir + " (" + why + ")");
}

}  // namespace

Subcommand RegisterRelocate(CLI::App &app, CommonOptions &common)
{
    auto o = std::make_shared<RelocateOptions>();
    CLI::App *sub = app.add_subcommand(
        "relocate", "Point the header of a moved or copied dataset at its own files");
    sub->add_option("HEADER", o->header, "The header of the moved or copied dataset")->required();
    sub->add_option("--to", o->to, "The directory that now holds the dataset's files")->required();
    sub->add_option("--from", o->from,
                    "The directory the dataset was written in (default: found from the header)");
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunRelocate(common, *o); }};
}

}  // namespace zem
