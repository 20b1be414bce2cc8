// Reference-counted untyped pointer.
#include "void_ref_ptr.h"

void_ref_ptr::void_ref_ptr() = default;

void_ref_ptr::void_ref_ptr(void *p, DestructorFunction d, int *counter)
    : ptr(p), deleter(d), count(counter)
{
    if (count)
        ++*count;
    else if (ptr)
        count = new int(1);
}

void_ref_ptr::void_ref_ptr(const void_ref_ptr &other)
    : ptr(other.ptr), deleter(other.deleter), count(other.count)
{
    if (count)
        ++*count;
}

void_ref_ptr &void_ref_ptr::operator=(const void_ref_ptr &other)
{
    if (this == &other)
        return *this;
    // Take the new reference before letting go of the old one, so that assigning a
    // holder of the same object never drops its count to zero on the way.
    if (other.count)
        ++*other.count;
    Release();
    ptr = other.ptr;
    deleter = other.deleter;
    count = other.count;
    return *this;
}

void_ref_ptr::~void_ref_ptr() { Release(); }

void void_ref_ptr::Release()
{
    if (count && --*count <= 0) {
        if (deleter && ptr)
            deleter(ptr);
        delete count;
    }
    ptr = nullptr;
    deleter = nullptr;
    count = nullptr;
}
