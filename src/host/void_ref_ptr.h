// A reference-counted untyped pointer with a deleter: the deleter runs once, when the
// last holder lets go.
//
// Thread safety: the count is a plain integer, as the host's is: a pointer and its copies
// belong to one thread at a time (the cache of one database).
#ifndef ORVEX_HOST_VOID_REF_PTR_H
#define ORVEX_HOST_VOID_REF_PTR_H

typedef void (*DestructorFunction)(void *);

class void_ref_ptr
{
  public:
    void_ref_ptr();
    // Takes ownership of p, released with deleter. counter, when given, is the
    // reference counter to share (it must come from another void_ref_ptr); the host
    // code passes none.
    void_ref_ptr(void *p, DestructorFunction deleter, int *counter = nullptr);
    void_ref_ptr(const void_ref_ptr &other);
    void_ref_ptr &operator=(const void_ref_ptr &other);
    ~void_ref_ptr();

    void *operator*() const { return ptr; }
    void *Get() const { return ptr; }
    bool IsNull() const { return ptr == nullptr; }
    int RefCount() const { return count ? *count : 0; }

  private:
    void Release();

    void *ptr = nullptr;
    DestructorFunction deleter = nullptr;
    int *count = nullptr;
};

#endif
