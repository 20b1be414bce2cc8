// Whether a file looks like a ZEM header, before any plugin is asked: the test the clients
// use to claim a file (ParaView's reader factory, xarray's engine guess).
#include "zem_client.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>

namespace zem
{

bool LooksLikeHeader(const std::string &path)
{
    // Only regular files: opening a FIFO would wait for a writer.
    struct stat st;
    if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // The first MiB, read in one piece: a file of one endless line costs no more.
    std::string head(size_t(1) << 20, '\0');
    in.read(&head[0], (std::streamsize)head.size());
    head.resize((size_t)in.gcount());
    if (head.find('\0') != std::string::npos)
        return false;  // binary
    const char *keys[] = {"nx", "ny", "nz", "dx", "dy", "dz", "numblocks", "filenamepat"};
    const size_t nkeys = sizeof keys / sizeof keys[0];
    bool seen[nkeys] = {};
    size_t found = 0;
    for (size_t at = 0; at < head.size() && found < nkeys;) {
        size_t end = head.find('\n', at);
        if (end == std::string::npos)
            end = head.size();
        // The line's first word.
        size_t w = at;
        while (w < end && std::isspace((unsigned char)head[w]))
            ++w;
        size_t we = w;
        while (we < end && !std::isspace((unsigned char)head[we]))
            ++we;
        for (size_t k = 0; k < nkeys; ++k)
            if (!seen[k] && we - w == std::strlen(keys[k]) &&
                head.compare(w, we - w, keys[k]) == 0) {
                seen[k] = true;
                ++found;
            }
        at = end + 1;
    }
    return found == nkeys;
}

}  // namespace zem
