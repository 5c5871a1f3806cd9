// The process heap and MulDiv.
#include <climits>
#include <cstring>

#include "tests/platform/kernel/kerneltest.h"

namespace {

TEST(Heap, SizesAndZeroFillAreExact) {
    HANDLE heap = GetProcessHeap();
    auto* p = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(HeapSize(heap, 0, p), 100u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
    std::memset(p, 0xAB, 100);
    p = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 300));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(HeapSize(heap, 0, p), 300u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0xAB) << i;
    for (int i = 100; i < 300; ++i) ASSERT_EQ(p[i], 0) << i;
    p = static_cast<unsigned char*>(HeapReAlloc(heap, 0, p, 10));
    EXPECT_EQ(HeapSize(heap, 0, p), 10u);
    EXPECT_EQ(p[9], 0xAB);
    EXPECT_TRUE(HeapFree(heap, 0, p));

    void* empty = HeapAlloc(heap, 0, 0);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(HeapSize(heap, 0, empty), 0u);
    EXPECT_TRUE(HeapFree(heap, 0, empty));
    EXPECT_TRUE(HeapFree(heap, 0, nullptr));
}

TEST(Heap, FailuresAreReported) {
    HANDLE heap = GetProcessHeap();
    EXPECT_EQ(HeapAlloc(heap, 0, SIZE_MAX - 8), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(HeapAlloc(nullptr, 0, 8), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(HeapReAlloc(heap, 0, nullptr, 8), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    void* p = HeapAlloc(heap, 0, 8);
    EXPECT_EQ(HeapReAlloc(heap, 0, p, SIZE_MAX - 8), nullptr);
    EXPECT_EQ(HeapSize(heap, 0, p), 8u);  // the block survives a failed resize
    HeapFree(heap, 0, p);
}

TEST(MulDiv, RoundsHalfAwayFromZeroAndFlagsOverflow) {
    struct Case {
        int a, b, c, expected;
    };
    const Case cases[] = {
        {10, 3, 2, 15},
        {1, 1, 2, 1},
        {-1, 1, 2, -1},
        {1, -1, 2, -1},
        {3, 1, 2, 2},
        {-3, 1, 2, -2},
        {2, 3, 4, 2},
        {7, 1, -2, -4},
        {1, 1, 3, 0},
        {2, 1, 3, 1},
        {5, 1, 0, -1},
        {INT_MAX, 2, 1, -1},
        {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
        {INT_MIN, 1, 1, INT_MIN},
        {INT_MIN, -1, 1, -1},
        {1000000, 1000000, 1000, 1000000000},
    };
    for (const Case& c : cases) EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;
}

}  // namespace
