// An allocator for codec contexts that records every request and release, can refuse
// its k-th request (counting from 1), and knows which blocks are still live. Header-only,
// so that the fuzz targets use it without linking the test libraries.
//
//     zemtest::CountingAllocator alloc;
//     zem_context *ctx = zem_create_context(zemtest::CountingAllocator::alloc,
//                                           zemtest::CountingAllocator::release, &alloc);
#ifndef ZEM_TEST_COUNTING_ALLOCATOR_H
#define ZEM_TEST_COUNTING_ALLOCATOR_H

#include <cstdint>
#include <map>
#include <new>
#include <vector>

namespace zemtest
{

struct CountingAllocator {
    struct Event {
        bool alloc;
        uint32_t size;
        void *block;  // nullptr for a refused request
    };
    std::vector<Event> events;
    std::map<void *, uint32_t> live;
    long fail_at = 0;  // 0: never
    long requests = 0;
    bool bad_free = false;  // a release of a block it did not give (or of nullptr)

    static void *alloc(void *user, uint32_t size)
    {
        auto *a = static_cast<CountingAllocator *>(user);
        ++a->requests;
        if (a->fail_at != 0 && a->requests == a->fail_at) {
            a->events.push_back({true, size, nullptr});
            return nullptr;
        }
        void *p = ::operator new(size == 0 ? 1 : size);
        a->events.push_back({true, size, p});
        a->live[p] = size;
        return p;
    }
    static void release(void *user, void *block)
    {
        auto *a = static_cast<CountingAllocator *>(user);
        a->events.push_back({false, 0, block});
        auto it = a->live.find(block);
        if (it == a->live.end()) {
            a->bad_free = true;
            return;
        }
        a->live.erase(it);
        ::operator delete(block);
    }
    long Live() const { return static_cast<long>(live.size()); }
    // Starts a fresh record; blocks already live stay live and counted.
    void reset(long fail = 0)
    {
        events.clear();
        requests = 0;
        fail_at = fail;
    }
};

}  // namespace zemtest

#endif
