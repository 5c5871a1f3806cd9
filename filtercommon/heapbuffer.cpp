/*
 * Binds CBaseBuffer's free and reallocate hooks to the process heap, and places the buffer objects
 * themselves on that heap too.
 */
#include "filtercommon/heapbuffer.h"

static void ProcessHeapFree(void* pBlock) { HeapFree(GetProcessHeap(), 0, pBlock); }

static void* ProcessHeapRealloc(void* pBlock, SIZE_T cb) {
    // HeapReAlloc needs an existing block, so NULL starts one with HeapAlloc.
    return pBlock != NULL ? HeapReAlloc(GetProcessHeap(), 0, pBlock, cb) : HeapAlloc(GetProcessHeap(), 0, cb);
}

CHeapBuffer::CHeapBuffer() : CBaseBuffer(ProcessHeapFree, ProcessHeapRealloc) {}

void* CHeapBuffer::operator new(size_t cb) noexcept { return HeapAlloc(GetProcessHeap(), 0, cb); }

void CHeapBuffer::operator delete(void* pv) noexcept {
    if (pv != NULL) HeapFree(GetProcessHeap(), 0, pv);
}
