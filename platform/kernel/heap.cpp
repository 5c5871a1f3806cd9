// The process heap and MulDiv.
//
// Blocks carry a 16-byte header with the size asked for, so that HeapSize
// answers exactly that (not malloc's rounded-up size) and HeapReAlloc with
// HEAP_ZERO_MEMORY zeroes precisely the bytes beyond it. A marker in the
// header turns a foreign or freed pointer into ERROR_INVALID_PARAMETER in
// most cases instead of heap corruption.
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <climits>

#include "platform/kernel/kinternal.h"

namespace {

struct alignas(16) BlockHeader {
    size_t size;
    uint64_t marker;
};
static_assert(sizeof(BlockHeader) == 16);

constexpr uint64_t kLive = 0x5650484541504c56ULL;
constexpr uint64_t kFreed = 0x5650484541504644ULL;
constexpr size_t kMaxBlock = PTRDIFF_MAX - sizeof(BlockHeader);

// The process heap is not an object of the handle table; its handle is only
// compared.
char g_processHeap;

BlockHeader* HeaderOf(LPCVOID mem) {
    auto* h = reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(mem)) - sizeof(BlockHeader));
    return h->marker == kLive ? h : nullptr;
}

bool ValidHeap(HANDLE heap) {
    if (heap == &g_processHeap) return true;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

}  // namespace

HANDLE GetProcessHeap(void) { return &g_processHeap; }

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    if (!ValidHeap(hHeap)) return nullptr;
    void* p = dwBytes > kMaxBlock ? nullptr
                                  : ((dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, sizeof(BlockHeader) + dwBytes)
                                                                  : std::malloc(sizeof(BlockHeader) + dwBytes));
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* h = static_cast<BlockHeader*>(p);
    h->size = dwBytes;
    h->marker = kLive;
    return h + 1;
}

LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
    if (!ValidHeap(hHeap)) return nullptr;
    BlockHeader* h = lpMem ? HeaderOf(lpMem) : nullptr;
    if (!h) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwBytes > kMaxBlock) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    size_t old = h->size;
    auto* n = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + dwBytes));
    if (!n) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    n->size = dwBytes;
    if ((dwFlags & HEAP_ZERO_MEMORY) && dwBytes > old)
        std::memset(reinterpret_cast<char*>(n + 1) + old, 0, dwBytes - old);
    return n + 1;
}

BOOL HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    if (!ValidHeap(hHeap)) return FALSE;
    if (!lpMem) return TRUE;
    BlockHeader* h = HeaderOf(lpMem);
    if (!h) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    h->marker = kFreed;
    std::free(h);
    return TRUE;
}

SIZE_T HeapSize(HANDLE hHeap, DWORD, LPCVOID lpMem) {
    if (!ValidHeap(hHeap)) return static_cast<SIZE_T>(-1);
    BlockHeader* h = lpMem ? HeaderOf(lpMem) : nullptr;
    if (!h) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<SIZE_T>(-1);
    }
    return h->size;
}

// nNumber * nNumerator / nDenominator with a 64-bit intermediate, rounded
// half away from zero; -1 when the divisor is 0 or the result does not fit.
int MulDiv(int nNumber, int nNumerator, int nDenominator) {
    if (nDenominator == 0) return -1;
    long long product = static_cast<long long>(nNumber) * nNumerator;
    bool negative = (product < 0) != (nDenominator < 0);
    unsigned long long p = product < 0 ? 0ULL - static_cast<unsigned long long>(product) : product;
    unsigned long long d = nDenominator < 0 ? 0ULL - static_cast<unsigned long long>(nDenominator) : nDenominator;
    unsigned long long q = (p + d / 2) / d;
    if (q > (negative ? 0x80000000ULL : 0x7FFFFFFFULL)) return -1;
    return negative ? static_cast<int>(0 - q) : static_cast<int>(q);
}

SIZE_T HeapCompact(HANDLE hHeap, DWORD) {
    if (!ValidHeap(hHeap)) return 0;
    // Every arena, not just the calling thread's: blocks freed by many
    // threads return to the arenas they came from, and pages left free in
    // the middle of a heap stay resident until trimmed.
    malloc_trim(0);
    SetLastError(NO_ERROR);
    return 0;
}
