// Variable cache: objects stored by a reader, keyed by name, type, time state, domain.
#include "avtVariableCache.h"

namespace
{

std::string Text(const char *s) { return s ? std::string(s) : std::string(); }

}  // namespace

void avtVariableCache::CacheVoidRef(const char *var, const char *type, int ts, int domain,
                                    void_ref_ptr ref)
{
    entries[std::make_tuple(Text(var), Text(type), ts, domain)] = ref;
}

void_ref_ptr avtVariableCache::GetVoidRef(const char *var, const char *type, int ts,
                                          int domain) const
{
    auto it = entries.find(std::make_tuple(Text(var), Text(type), ts, domain));
    return it == entries.end() ? void_ref_ptr() : it->second;
}
