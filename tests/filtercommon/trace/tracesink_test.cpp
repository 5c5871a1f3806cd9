// The shared trace sink on its own: line ends, the byte-order mark, and a
// holder that cannot map the trace mapping when it lets go.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "filtercommon/stopwatch.h"
#include "filtercommon/traceflags.h"
#include "filtercommon/tracesink.h"
#include "filtercommon/tracesinkholder.h"
#include "tests/filtercommon/trace/tracetestsupport.h"

namespace {

using namespace tracetest;

const std::string kBom = "\xEF\xBB\xBF";

// A sink of the test's own (not the process's shared one), freed at the end.
class OwnSink {
public:
    OwnSink() : m_pSink(CTraceSink::Create()) {
        if (m_pSink != nullptr) m_pSink->AddRef();
    }
    ~OwnSink() {
        if (m_pSink != nullptr) m_pSink->Release();
    }
    CTraceSink* operator->() const { return m_pSink; }
    CTraceSink* get() const { return m_pSink; }

    std::string Pending() const {
        // The flush timer's callback writes the pending text out under the
        // same lock.
        COwnedAutoLock lock(&m_pSink->m_Lock);
        CHeapBuffer* pText = m_pSink->m_pText;
        return pText == nullptr ? std::string() : std::string((const char*)pText->m_pData, pText->m_cbUsed);
    }

private:
    CTraceSink* m_pSink;
};

TEST(TraceSinkAppend, MakesEveryLineEndACrLfPair) {
    struct Case {
        const char* line;
        const char* stored;
    };
    const Case cases[] = {
        {"a\rb\nc\r\nd", "a\r\nb\r\nc\r\nd"},
        {"\r\r\n", "\r\n\r\n"},
        {"\n\r", "\r\n\r\n"},
        {"\r\n\r\n", "\r\n\r\n"},
        {"end\r", "end\r\n"},
        {"plain", "plain"},
        {"", ""},
    };
    OwnSink sink;
    ASSERT_NE(sink.get(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.line)));
        sink->Append(c.line);
        COwnedAutoLock lock(&sink->m_Lock);
        ASSERT_NE(sink->m_pText, nullptr);
        // No terminating NUL is stored.
        EXPECT_EQ(sink.Pending(), c.stored);
        sink->m_pText->Empty();
    }
}

TEST(TraceSinkAppend, StartsOneFlushTimerOwnedByTheAppendingComponent) {
    OwnSink sink;
    ASSERT_NE(sink.get(), nullptr);
    sink->Append("one");
    HANDLE hQueue = sink->m_hTimerQueue;
    EXPECT_NE(hQueue, nullptr);
    EXPECT_NE(sink->m_hTimer, nullptr);
    EXPECT_EQ(sink->m_pTimerOwner, (const void*)&TraceFlags);
    sink->Append("two");
    EXPECT_EQ(sink->m_hTimerQueue, hQueue);
    COwnedAutoLock lock(&sink->m_Lock);
    sink->m_pText->Empty();
}

TEST(TraceSinkWriteToFile, PutsTheByteOrderMarkOnlyIntoAnEmptyFile) {
    struct Case {
        const char* name;
        bool exists;
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"no file", false, "", kBom + "ab"},
        {"empty file", true, "", kBom + "ab"},
        {"file with text", true, "x", "xab"},
        {"file with the mark", true, kBom, kBom + "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteTraceFile();
        if (c.exists) std::ofstream(TraceFilePath(), std::ios::binary) << c.before;
        CTraceSink::WriteToFile((const BYTE*)"ab", 2);
        EXPECT_EQ(ReadTraceFile(), c.after);
    }
    DeleteTraceFile();
}

TEST(TraceSinkFlush, WritesOnlyTextOlderThanFiftyMillisecondsWhenAskedTo) {
    DeleteTraceFile();
    OwnSink sink;
    ASSERT_NE(sink.get(), nullptr);
    // The test's own watch starts first, so it never reads less than the
    // sink's; the sink's cannot serve, as a flush restarts it.
    CStopwatch since;
    sink->m_FlushWatch.Restart();
    sink->Append("fresh");
    CTraceSink::Flush(sink.get(), TRUE);
    // Unless this thread stalled for 50 ms since the restart, nothing went.
    if (since.GetElapsedMs() < 40) {
        EXPECT_EQ(ReadTraceFile(), "");
    }
    CTraceSink::Flush(sink.get(), FALSE);
    EXPECT_EQ(ReadTraceFile(), kBom + "fresh");
    EXPECT_EQ(sink.Pending(), "");
    DeleteTraceFile();
}

// A component that cannot map the trace mapping at unload must not release
// its reference without the spin lock: another component could find the
// sink in the mapping while it is being freed. It keeps the reference (the
// sink lives to the end of the process) and still writes its pending text
// and stops the flush timer it started, whose callback is its own code.
TEST(TraceSinkHolder, WithoutAViewKeepsItsReferenceButStopsItsTimer) {
    ASSERT_FALSE(TraceMappingExists());
    DeleteTraceFile();
    HANDLE hMapping = NULL;
    CTraceSink* pSink = nullptr;
    {
        CTraceSinkHolder holder;
        pSink = holder.GetSink();
        ASSERT_NE(pSink, nullptr);
        EXPECT_EQ(holder.GetSink(), pSink);
        // Keeps the mapping, and so the sink's name, beyond the holder.
        hMapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, TraceMappingName().c_str());
        ASSERT_NE(hMapping, nullptr);
        EXPECT_EQ(MappedTraceSink(), pSink);
        EXPECT_EQ(pSink->m_cRef, 1);
        pSink->Append("\r\nleft by the holder");
        ASSERT_EQ(pSink->m_pTimerOwner, (const void*)&TraceFlags);

        holder.ReleaseSink(nullptr);
        EXPECT_EQ(holder.m_pTraceSink, nullptr);
        // Otherwise the sink is gone and nothing below may touch it.
        ASSERT_EQ(pSink->m_cRef, 1);
        EXPECT_EQ(MappedTraceSink(), pSink);
        EXPECT_EQ(pSink->m_hTimerQueue, nullptr);
        EXPECT_EQ(pSink->m_hTimer, nullptr);
        EXPECT_EQ(pSink->m_pTimerOwner, nullptr);
        {
            COwnedAutoLock lock(&pSink->m_Lock);
            EXPECT_EQ(pSink->m_pText, nullptr);
        }
        EXPECT_EQ(ReadTraceFile(), kBom + "\r\nleft by the holder");
    }
    // What the end of the process would do: here the test frees the sink so
    // that the next tests start without one.
    auto* pView = (TraceMappingView*)MapViewOfFile(hMapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(TraceMappingView));
    ASSERT_NE(pView, nullptr);
    LockTraceMapping(pView);
    EXPECT_EQ(pSink->Release(), 0);
    pView->pSink = nullptr;
    UnlockTraceMapping(pView);
    UnmapViewOfFile(pView);
    CloseHandle(hMapping);
    EXPECT_FALSE(TraceMappingExists());
    DeleteTraceFile();
}

}  // namespace
