// CHeapBuffer: a CBaseBuffer on the process heap. The object itself lives on
// the process heap too (its operator new and delete), so a buffer made by one
// component of a process can be freed by another: the shared trace sink
// relies on that, since every component carries its own copy of this code.
#pragma once

#include "filtercommon/basebuffer.h"

class CHeapBuffer : public CBaseBuffer {
public:
    CHeapBuffer();
    ~CHeapBuffer() override = default;

    // NULL when the heap is exhausted; the new-expression then skips the
    // constructor and yields NULL.
    static void* operator new(size_t cb) noexcept;
    static void operator delete(void* pv) noexcept;
};
