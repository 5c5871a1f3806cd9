// CBaseBuffer and CBuffer: exact growth through the callbacks, failures that
// leave the buffer as it was, and refusal of sizes that would pass 2^31 - 1.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "filtercommon/buffer.h"

namespace {

// Memory callbacks that count their calls, remember the size asked for and
// can be told to fail.
struct Heap {
    // The counters are static so that callbacks passed as plain function pointers can report to
    // the test. Static members keep their values from test to test, so each fixture's SetUp resets
    // them, and the BufferLimits test sets them itself.
    static inline int cRealloc = 0;
    static inline int cFree = 0;
    static inline SIZE_T cbLastAsked = 0;
    static inline bool bFail = false;

    // With bFail set, the call is still counted and its size recorded. It then returns NULL
    // without handing the block to realloc, so the buffer's old block stays valid. This lets a
    // test observe an attempted growth without allocating anything.
    static void* Realloc(void* pBlock, SIZE_T cb) {
        ++cRealloc;
        cbLastAsked = cb;
        return bFail ? NULL : realloc(pBlock, cb);
    }
    static void Free(void* pBlock) {
        ++cFree;
        free(pBlock);
    }
};

class CountingBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        Heap::cRealloc = Heap::cFree = 0;
        Heap::cbLastAsked = 0;
        Heap::bFail = false;
    }
    // Each test gets a new fixture, so this buffer starts with no block, zero capacity and zero
    // used bytes. The first Reserve step and the AppendOfNothing test rely on that.
    CBaseBuffer m_buffer{Heap::Free, Heap::Realloc};

    // Copies only the used bytes, so comparisons ignore whatever lies reserved beyond m_cbUsed.
    std::vector<BYTE> Contents() const {
        return std::vector<BYTE>(m_buffer.m_pData, m_buffer.m_pData + m_buffer.m_cbUsed);
    }
};

TEST_F(CountingBuffer, ReserveGrowsExactlyAndOnlyWhenNeeded) {
    struct Case {
        LONG cb;
        int cReallocAfter;
        LONG cbCapacityAfter;
    };
    // Steps on one buffer: sizes at or below the capacity (also 0 and negative
    // ones) never call the callback.
    const Case steps[] = {{0, 0, 0}, {-5, 0, 0}, {17, 1, 17}, {17, 1, 17}, {8, 1, 17}, {18, 2, 18}, {INT_MIN, 2, 18}};
    // Capacity follows the largest size asked for so far. 17 raises it from 0 with one call. A
    // second 17 and then 8 already fit. 18 needs one more call. INT_MIN behaves like 0 and -5.
    for (const Case& step : steps) {
        SCOPED_TRACE(step.cb);
        // Reserve reports success for non-positive sizes as well, and it never changes m_cbUsed.
        EXPECT_TRUE(m_buffer.Reserve(step.cb));
        EXPECT_EQ(Heap::cRealloc, step.cReallocAfter);
        EXPECT_EQ(m_buffer.m_cbCapacity, step.cbCapacityAfter);
        EXPECT_EQ(m_buffer.m_cbUsed, 0);
    }
    // The callback is asked for the exact new size, with no rounding up.
    EXPECT_EQ(Heap::cbLastAsked, 18u);
}

// After this Append the capacity is exactly 4, so each call below needs more room and must go to
// the failing callback.
TEST_F(CountingBuffer, FailedGrowthKeepsEverything) {
    ASSERT_EQ(m_buffer.Append("abcd", 4), S_OK);
    BYTE* pData = m_buffer.m_pData;
    Heap::bFail = true;

    EXPECT_FALSE(m_buffer.Reserve(100));
    EXPECT_EQ(m_buffer.Append("efgh", 4), E_OUTOFMEMORY);
    EXPECT_EQ(m_buffer.Printf("%s", "a text longer than four"), E_OUTOFMEMORY);
    // With a NULL out pointer, GetWritePointer still reserves room: 4 used plus 1 is 5, which
    // exceeds 4.
    EXPECT_EQ(m_buffer.GetWritePointer(NULL, 1), E_OUTOFMEMORY);

    // The block was never passed to realloc, so the old pointer, the capacity and "abcd" must all
    // survive every failed call.
    EXPECT_EQ(m_buffer.m_pData, pData);
    EXPECT_EQ(m_buffer.m_cbCapacity, 4);
    EXPECT_EQ(Contents(), (std::vector<BYTE>{'a', 'b', 'c', 'd'}));
}

// A zero-length append returns S_OK before any growth, even with a NULL source. An empty buffer
// therefore stays without a block.
TEST_F(CountingBuffer, AppendOfNothingToNewBufferTouchesNothing) {
    EXPECT_EQ(m_buffer.Append(NULL, 0), S_OK);
    EXPECT_EQ(m_buffer.Append("x", 0), S_OK);
    EXPECT_EQ(Heap::cRealloc, 0);
    EXPECT_EQ(m_buffer.m_pData, nullptr);
    EXPECT_EQ(m_buffer.m_cbUsed, 0);
}

// The asked sizes run 3, then 3 + 5 = 8: each growth covers just the used bytes plus the new ones.
TEST_F(CountingBuffer, AppendGrowsToExactlyTheUsedSize) {
    ASSERT_EQ(m_buffer.Append("abc", 3), S_OK);
    EXPECT_EQ(Heap::cbLastAsked, 3u);
    ASSERT_EQ(m_buffer.Append("defgh", 5), S_OK);
    EXPECT_EQ(Heap::cbLastAsked, 8u);
    EXPECT_EQ(Heap::cRealloc, 2);
    EXPECT_EQ(m_buffer.m_cbCapacity, 8);
    EXPECT_EQ(Contents(), (std::vector<BYTE>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
}

TEST_F(CountingBuffer, EmptyReusesTheBlockAndClearStartsAfresh) {
    ASSERT_EQ(m_buffer.Append("abcdefgh", 8), S_OK);
    BYTE* pData = m_buffer.m_pData;
    // Empty resets only the used count. The 8-byte block stays, so appending 3 bytes needs no
    // callback call.
    m_buffer.Empty();
    ASSERT_EQ(m_buffer.Append("xyz", 3), S_OK);
    EXPECT_EQ(Heap::cRealloc, 1);
    EXPECT_EQ(m_buffer.m_pData, pData);
    EXPECT_EQ(m_buffer.m_cbCapacity, 8);

    // Clear frees the block through the free callback and zeroes the capacity. The next append
    // therefore asks for only 2 bytes.
    m_buffer.Clear();
    EXPECT_EQ(Heap::cFree, 1);
    EXPECT_EQ(m_buffer.m_pData, nullptr);
    EXPECT_EQ(m_buffer.m_cbCapacity, 0);
    ASSERT_EQ(m_buffer.Append("uv", 2), S_OK);
    EXPECT_EQ(Heap::cbLastAsked, 2u);
    EXPECT_EQ(Contents(), (std::vector<BYTE>{'u', 'v'}));
}

TEST_F(CountingBuffer, AppendOfItsOwnBytesSurvivesTheBlockMoving) {
    ASSERT_EQ(m_buffer.Append("0123456789", 10), S_OK);
    // The source lies inside the buffer's own block, which the growth from 10 to 16 bytes may
    // move. The expected contents show that the six bytes '2' to '7' still arrive intact.
    ASSERT_EQ(m_buffer.Append(m_buffer.m_pData + 2, 6), S_OK);
    EXPECT_EQ(Contents(),
              (std::vector<BYTE>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '2', '3', '4', '5', '6', '7'}));
}

// Printf counts the terminating NUL in m_cbUsed. The empty string takes 1 byte.
// "00001A2B.322.c:/trace.txt" is 25 characters plus the NUL, so 26. A later, shorter result
// replaces the contents and keeps capacity 26.
TEST_F(CountingBuffer, PrintfReplacesTheContentsAndCountsTheNul) {
    ASSERT_EQ(m_buffer.Printf("%s", ""), S_OK);
    EXPECT_EQ(m_buffer.m_cbUsed, 1);
    EXPECT_EQ(m_buffer.m_cbCapacity, 1);
    EXPECT_EQ(m_buffer.m_pData[0], 0);

    ASSERT_EQ(m_buffer.Printf("%08X.%d.%s", 0x1A2Bu, 322, "c:/trace.txt"), S_OK);
    EXPECT_STREQ((const char*)m_buffer.m_pData, "00001A2B.322.c:/trace.txt");
    EXPECT_EQ(m_buffer.m_cbUsed, 26);
    EXPECT_EQ(m_buffer.m_cbCapacity, 26);

    ASSERT_EQ(m_buffer.Printf("%d", 7), S_OK);
    EXPECT_EQ(m_buffer.m_cbUsed, 2);
    EXPECT_EQ(m_buffer.m_cbCapacity, 26);
    EXPECT_STREQ((const char*)m_buffer.m_pData, "7");
}

TEST_F(CountingBuffer, GetWritePointerReservesRoomBehindTheUsedBytes) {
    BYTE* pb = NULL;
    // A negative size is refused with E_INVALIDARG before the callback is reached.
    EXPECT_EQ(m_buffer.GetWritePointer(&pb, -1), E_INVALIDARG);
    EXPECT_EQ(Heap::cRealloc, 0);

    ASSERT_EQ(m_buffer.Append("abc", 3), S_OK);
    // Reserves used plus n, 3 + 5 = 8, and leaves m_cbUsed at 3.
    ASSERT_EQ(m_buffer.GetWritePointer(NULL, 5), S_OK);
    EXPECT_EQ(m_buffer.m_cbCapacity, 8);
    EXPECT_EQ(m_buffer.m_cbUsed, 3);

    // The second call fits in the 8 bytes already reserved, so the count stays at 2 (one Append,
    // one GetWritePointer). The pointer lands just past the used bytes.
    ASSERT_EQ(m_buffer.GetWritePointer(&pb, 5), S_OK);
    EXPECT_EQ(pb, m_buffer.m_pData + 3);
    EXPECT_EQ(Heap::cRealloc, 2);
}

TEST_F(CountingBuffer, SwapExchangesContentsButNotCallbacks) {
    CBaseBuffer other(Heap::Free, Heap::Realloc);
    ASSERT_EQ(m_buffer.Append("ab", 2), S_OK);
    ASSERT_EQ(other.Append("xyz", 3), S_OK);
    BYTE* pMine = m_buffer.m_pData;
    BYTE* pOther = other.m_pData;

    // A NULL partner gives E_POINTER and leaves this buffer untouched.
    EXPECT_EQ(m_buffer.Swap(NULL), E_POINTER);
    EXPECT_EQ(m_buffer.m_pData, pMine);
    EXPECT_EQ(m_buffer.m_cbUsed, 2);

    // Block pointer, used count and capacity all trade places between the two buffers.
    ASSERT_EQ(m_buffer.Swap(&other), S_OK);
    EXPECT_EQ(m_buffer.m_pData, pOther);
    EXPECT_EQ(m_buffer.m_cbUsed, 3);
    EXPECT_EQ(m_buffer.m_cbCapacity, 3);
    EXPECT_EQ(other.m_pData, pMine);
    EXPECT_EQ(other.m_cbUsed, 2);
    EXPECT_EQ(other.m_cbCapacity, 2);
}

// Sizes near 2^31: the sum of the used count and n must not wrap into a small
// or negative size that Reserve would take for "fits". The buffer claims
// huge counts over a small real block, so an operation that wrongly accepted
// would write far past it.
TEST(BufferLimits, RefusesNegativeSizesAndSumsBeyondInt32) {
    enum Op { Append, GetWritePointer, Assign };
    struct Case {
        const char* name;
        Op op;
        LONG cbUsed;
        LONG cb;
        HRESULT hr;
        SIZE_T cbAsked;  // size the reallocate callback must be asked for; 0 when not called
    };
    const Case cases[] = {
        {"Append negative", Append, 0, -1, E_INVALIDARG, 0},
        {"Append INT32_MIN", Append, 16, INT32_MIN, E_INVALIDARG, 0},
        {"Append one past the limit", Append, INT32_MAX - 5, 6, E_OUTOFMEMORY, 0},
        {"Append far past the limit", Append, INT32_MAX - 5, INT32_MAX, E_OUTOFMEMORY, 0},
        {"Append to a full count", Append, INT32_MAX, 1, E_OUTOFMEMORY, 0},
        {"Append right up to the limit", Append, INT32_MAX - 5, 5, E_OUTOFMEMORY, 0x7FFFFFFF},
        {"GetWritePointer negative", GetWritePointer, 0, -1, E_INVALIDARG, 0},
        {"GetWritePointer INT32_MIN", GetWritePointer, 100, INT32_MIN, E_INVALIDARG, 0},
        {"GetWritePointer one past the limit", GetWritePointer, INT32_MAX - 5, 6, E_OUTOFMEMORY, 0},
        {"GetWritePointer max plus max", GetWritePointer, INT32_MAX, INT32_MAX, E_OUTOFMEMORY, 0},
        {"GetWritePointer right up to the limit", GetWritePointer, INT32_MAX - 5, 5, E_OUTOFMEMORY, 0x7FFFFFFF},
        {"Assign negative", Assign, 0, -16, E_INVALIDARG, 0},
        {"Assign INT32_MIN", Assign, 10, INT32_MIN, E_INVALIDARG, 0},
        {"Assign the largest size", Assign, 16, INT32_MAX, E_OUTOFMEMORY, 0x7FFFFFFF},
    };
    static const BYTE source[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBuffer buffer;
        ASSERT_EQ(buffer.Append(source, sizeof(source)), S_OK);
        BYTE* pData = buffer.m_pData;
        // The claimed capacity is at least the claimed used count, so the state stays consistent
        // even though only 16 bytes are real.
        LONG cbCapacity = c.cbUsed > 16 ? c.cbUsed : 16;
        buffer.m_cbUsed = c.cbUsed;
        buffer.m_cbCapacity = cbCapacity;
        // Growth is observed, never performed: a 2 GiB block is not wanted here.
        buffer.m_pfnRealloc = Heap::Realloc;
        Heap::cRealloc = 0;
        Heap::cbLastAsked = 0;
        // Any growth attempt is recorded and then fails. For example, INT32_MAX - 5 plus 5 is
        // 0x7FFFFFFF, which must be asked for and then fail as out of memory. Plus 6 would pass
        // the limit and must be refused without any call. Assign asks for its size alone, not the
        // used count plus the size.
        Heap::bFail = true;

        HRESULT hr = E_FAIL;
        BYTE* pb = NULL;
        switch (c.op) {
            case Append:
                hr = buffer.Append(source, c.cb);
                break;
            case GetWritePointer:
                hr = buffer.GetWritePointer(&pb, c.cb);
                break;
            case Assign:
                hr = buffer.Assign(source, c.cb);
                break;
        }
        EXPECT_EQ(hr, c.hr);
        // The callback is called once exactly when a size should have been asked for, and never
        // when the check refuses first.
        EXPECT_EQ(Heap::cRealloc, c.cbAsked ? 1 : 0);
        EXPECT_EQ(Heap::cbLastAsked, c.cbAsked);
        EXPECT_EQ(pb, nullptr);
        EXPECT_EQ(buffer.m_pData, pData);
        EXPECT_EQ(buffer.m_cbUsed, c.cbUsed);
        EXPECT_EQ(buffer.m_cbCapacity, cbCapacity);
        // The 16 real bytes must be unchanged by every refused or failed call.
        EXPECT_EQ(memcmp(buffer.m_pData, source, sizeof(source)), 0);

        // Restores counts that match the real 16-byte block before CBuffer's destructor runs. It
        // also clears bFail, because no fixture resets it for later tests.
        buffer.m_cbUsed = 16;
        buffer.m_cbCapacity = 16;
        Heap::bFail = false;
    }
}

TEST(Buffer, AssignCopiesOrZeroesAndSetsTheUsedCount) {
    CBuffer buffer;
    // A NULL source fills the assigned size with zeros rather than copying.
    ASSERT_EQ(buffer.Assign(NULL, 16), S_OK);
    EXPECT_EQ(buffer.m_cbUsed, 16);
    EXPECT_EQ(std::vector<BYTE>(buffer.m_pData, buffer.m_pData + 16), std::vector<BYTE>(16, 0));

    ASSERT_EQ(buffer.Assign("abc", 3), S_OK);
    EXPECT_EQ(buffer.m_cbUsed, 3);
    // Assigning fewer bytes keeps the larger block.
    EXPECT_EQ(buffer.m_cbCapacity, 16);
    EXPECT_EQ(memcmp(buffer.m_pData, "abc", 3), 0);

    // From its own bytes, overlapping.
    ASSERT_EQ(buffer.Assign(buffer.m_pData + 1, 2), S_OK);
    // The source overlaps the destination, starting one byte into it, yet "bc" ends up at the
    // start.
    EXPECT_EQ(memcmp(buffer.m_pData, "bc", 2), 0);
}

// Assign and GetWritePointer grow through the virtual Reserve, so a derived
// buffer (the sample queue's nodes) sees every growth.
TEST(Buffer, GrowthGoesThroughTheVirtualReserve) {
    struct CWatchedBuffer : CBuffer {
        std::vector<LONG> asked;
        BOOL Reserve(LONG cb) override {
            asked.push_back(cb);
            return CBuffer::Reserve(cb);
        }
    } buffer;
    ASSERT_EQ(buffer.Assign("abcd", 4), S_OK);
    ASSERT_EQ(buffer.GetWritePointer(NULL, 10), S_OK);
    ASSERT_EQ(buffer.Printf("%s", "xy"), S_OK);
    // The sizes are 4 for Assign, 4 + 10 = 14 for GetWritePointer, and 3 for Printf ("xy" plus its
    // NUL). Printf asks Reserve even though 14 bytes already fit.
    EXPECT_EQ(buffer.asked, (std::vector<LONG>{4, 14, 3}));
}

TEST(Buffer, ClearAndDestructionDeleteTheOwnedObject) {
    struct CCounted : COwnedObject {
        int* pcDeleted;
        explicit CCounted(int* p) : pcDeleted(p) {}
        // Counts its own deletion through the caller's counter, so the test can see when the
        // buffer deletes it.
        ~CCounted() override { ++*pcDeleted; }
    };
    int cDeleted = 0;
    {
        CBuffer buffer;
        buffer.m_pOwnedObject = new CCounted(&cDeleted);
        ASSERT_EQ(buffer.Append("ab", 2), S_OK);
        // Clear deletes the owned object and nulls the pointer, besides freeing the block.
        buffer.Clear();
        EXPECT_EQ(cDeleted, 1);
        EXPECT_EQ(buffer.m_pOwnedObject, nullptr);
        EXPECT_EQ(buffer.m_pData, nullptr);

        // This second object is left for the destructor, which brings the count to 2.
        buffer.m_pOwnedObject = new CCounted(&cDeleted);
    }
    EXPECT_EQ(cDeleted, 2);
}

TEST(Buffer, AppendRefusesBytesFromNowhere) {
    CBuffer buffer;
    // Unlike the zero-size case, a NULL source with a nonzero size gives E_POINTER and allocates
    // nothing.
    EXPECT_EQ(buffer.Append(NULL, 4), E_POINTER);
    EXPECT_EQ(buffer.m_pData, nullptr);
}

}  // namespace
