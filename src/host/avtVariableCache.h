// Variable cache of the stand-in host: objects stored by a reader for the host to fetch,
// keyed by variable name, type key, time state and domain.
//
// Thread safety: a cache belongs to its database, used by one thread at a time.
#ifndef ORVEX_HOST_AVTVARIABLECACHE_H
#define ORVEX_HOST_AVTVARIABLECACHE_H

#include "void_ref_ptr.h"

#include <map>
#include <string>
#include <tuple>

// Type key of the domain boundary object.
#define AUXILIARY_DATA_DOMAIN_BOUNDARY_INFORMATION "DOMAIN_BOUNDARY_INFORMATION"

class avtVariableCache
{
  public:
    // Stores ref under the key, replacing what was stored there before. The cache holds
    // a reference until it is cleared or destroyed.
    void CacheVoidRef(const char *var, const char *type, int ts, int domain, void_ref_ptr ref);
    // The object stored under exactly this key, or a null reference.
    void_ref_ptr GetVoidRef(const char *var, const char *type, int ts, int domain) const;
    int GetNumEntries() const { return (int)entries.size(); }
    void Clear() { entries.clear(); }

  private:
    std::map<std::tuple<std::string, std::string, int, int>, void_ref_ptr> entries;
};

#endif
