// Log capture for the activation and mesh tests: keeps the host's debug log as lines
// and can run a hook on every completed line. The hook is how a test changes the world
// between two read attempts of the reader (for instance, creating a block file right
// after the reader has logged its second retry), without timing or threads.
#ifndef ZEM_TEST_CONNECTIVITY_LOG_H
#define ZEM_TEST_CONNECTIVITY_LOG_H

#include <DebugStream.h>

#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace zemtest
{

class HookedLog
{
  public:
    using Hook = std::function<void(const std::string &line)>;

    explicit HookedLog(int level = 4) : buf(this), out(&buf)
    {
        DebugStream::SetOutputStream(&out);
        DebugStream::SetLevel(level);
    }
    ~HookedLog()
    {
        DebugStream::SetLevel(0);
        DebugStream::SetOutputStream(nullptr);
    }
    HookedLog(const HookedLog &) = delete;
    HookedLog &operator=(const HookedLog &) = delete;

    void SetHook(Hook h) { hook = std::move(h); }
    void Clear() { lines.clear(); partial.clear(); }

    const std::vector<std::string> &Lines() const { return lines; }
    std::vector<std::string> StartingWith(const std::string &head) const
    {
        std::vector<std::string> found;
        for (const std::string &l : lines)
            if (l.compare(0, head.size(), head) == 0)
                found.push_back(l);
        return found;
    }
    int Count(const std::string &line) const
    {
        int n = 0;
        for (const std::string &l : lines)
            n += (l == line);
        return n;
    }
    bool Has(const std::string &line) const { return Count(line) > 0; }

  private:
    class LineBuf : public std::streambuf
    {
      public:
        explicit LineBuf(HookedLog *o) : owner(o) {}

      protected:
        int_type overflow(int_type c) override
        {
            if (!traits_type::eq_int_type(c, traits_type::eof()))
                owner->Put(traits_type::to_char_type(c));
            return traits_type::not_eof(c);
        }
        std::streamsize xsputn(const char *s, std::streamsize n) override
        {
            for (std::streamsize i = 0; i < n; ++i)
                owner->Put(s[i]);
            return n;
        }

      private:
        HookedLog *owner;
    };

    void Put(char c)
    {
        if (c != '\n')
        {
            partial.push_back(c);
            return;
        }
        lines.push_back(partial);
        partial.clear();
        if (hook)
            hook(lines.back());
    }

    LineBuf                  buf;
    std::ostream             out;
    std::vector<std::string> lines;
    std::string              partial;
    Hook                     hook;
};

}  // namespace zemtest

#endif
