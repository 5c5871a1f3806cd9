// CBaseBuffer: a growable byte block whose memory functions are two
// callbacks, so that the same logic runs on the run-time heap (CBuffer) and on
// the process heap (CHeapBuffer).
//
// Invariant: 0 <= m_cbUsed <= m_cbCapacity; m_pData is NULL exactly when the
// buffer has never grown or has been cleared. Growth is exact: the reallocate
// callback is asked for the size needed, never more, so the block's size is
// the largest size asked for since the last Clear. A failed growth never
// loses data: block, used count and capacity stay as they were.
//
// Sizes are signed 32-bit counts. A negative count is refused with
// E_INVALIDARG and a size that would pass 0x7FFFFFFF with E_OUTOFMEMORY, both
// before anything is touched.
//
// No lock: the owner serialises access.
#pragma once

#include "windows.h"

// Frees a block that the matching reallocate callback returned.
typedef void (*PFN_BUFFER_FREE)(void* pBlock);
// Resizes pBlock to cb bytes keeping its contents; allocates when pBlock is
// NULL. Returns NULL on failure and then leaves pBlock untouched.
typedef void* (*PFN_BUFFER_REALLOC)(void* pBlock, SIZE_T cb);

class CBaseBuffer {
public:
    CBaseBuffer(PFN_BUFFER_FREE pfnFree, PFN_BUFFER_REALLOC pfnRealloc);
    CBaseBuffer(const CBaseBuffer&) = delete;
    CBaseBuffer& operator=(const CBaseBuffer&) = delete;

    // Virtual slots in this order: deleting destructor, Clear, Reserve.
    virtual ~CBaseBuffer();
    virtual void Clear();
    virtual BOOL Reserve(LONG cb);

    // Grows to exactly m_cbUsed + cb when that does not fit, then copies.
    // pSource may point into the buffer's own bytes; NULL with cb > 0 gives
    // E_POINTER.
    HRESULT Append(const void* pSource, LONG cb);
    void Empty() { m_cbUsed = 0; }
    // Exchanges block, used count and capacity, not the callbacks: both
    // buffers must use the same memory functions.
    HRESULT Swap(CBaseBuffer* pOther);
    // Replaces the contents with the formatted text; m_cbUsed counts the
    // terminating NUL.
    HRESULT Printf(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
    // Room for cb more bytes after the used ones. m_cbUsed is left alone: the
    // caller fills the room and then raises m_cbUsed by what it wrote.
    HRESULT GetWritePointer(BYTE** ppb, LONG cb);

    BYTE* m_pData;
    LONG m_cbUsed;
    LONG m_cbCapacity;
    PFN_BUFFER_FREE m_pfnFree;
    PFN_BUFFER_REALLOC m_pfnRealloc;

protected:
    // The used count after adding cb, or -1 when cb is negative or the sum
    // passes 0x7FFFFFFF.
    LONGLONG UsedAfter(LONG cb) const;
};
