// CHeapBuffer: object and data on the process heap, so that another component
// of the process can free them.
#include <gtest/gtest.h>

#include "filtercommon/heapbuffer.h"

namespace {

TEST(HeapBuffer, ObjectAndDataLiveOnTheProcessHeap) {
    CHeapBuffer* pBuffer = new CHeapBuffer;
    ASSERT_NE(pBuffer, nullptr);
    EXPECT_GE(HeapSize(GetProcessHeap(), 0, pBuffer), sizeof(CHeapBuffer));

    ASSERT_EQ(pBuffer->Append("line one\r\n", 10), S_OK);
    ASSERT_EQ(pBuffer->Append("line two\r\n", 10), S_OK);
    EXPECT_EQ(pBuffer->m_cbCapacity, 20);
    EXPECT_GE(HeapSize(GetProcessHeap(), 0, pBuffer->m_pData), 20u);
    EXPECT_EQ(memcmp(pBuffer->m_pData, "line one\r\nline two\r\n", 20), 0);

    // The trace sink's flush: swap the pending text into a local buffer.
    CHeapBuffer local;
    ASSERT_EQ(local.Swap(pBuffer), S_OK);
    EXPECT_EQ(pBuffer->m_pData, nullptr);
    EXPECT_EQ(local.m_cbUsed, 20);

    CBaseBuffer* pBase = pBuffer;
    delete pBase;
}

}  // namespace
