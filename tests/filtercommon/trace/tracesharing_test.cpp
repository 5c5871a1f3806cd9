// Trace components loaded into one process, each with its own copy of the
// filter support library: their own flags and prefix state, one shared sink
// and one trace file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "filtercommon/tracesink.h"
#include "tests/filtercommon/trace/tracetestsupport.h"

namespace {

using namespace tracetest;

const std::string kBom = "\xEF\xBB\xBF";

enum class Prefix { TimeOnly, Full };

bool TakeDigits(const std::string& s, size_t* pos, size_t count) {
    for (size_t i = 0; i < count; ++i, ++*pos) {
        if (*pos >= s.size() || s[*pos] < '0' || s[*pos] > '9') return false;
    }
    return true;
}

bool TakeText(const std::string& s, size_t* pos, const std::string& text) {
    if (s.compare(*pos, text.size(), text) != 0) return false;
    *pos += text.size();
    return true;
}

// Whether line is breaks, then the prefix (time stamp, and for Full the
// handle count and this thread's identifier, in this order), then rest.
bool IsPrefixed(const std::string& line, const std::string& breaks, Prefix kind, const std::string& rest) {
    size_t pos = 0;
    if (!TakeText(line, &pos, breaks)) return false;
    // "HH:MM:SS.mmm: "
    if (!TakeDigits(line, &pos, 2) || !TakeText(line, &pos, ":") || !TakeDigits(line, &pos, 2) ||
        !TakeText(line, &pos, ":") || !TakeDigits(line, &pos, 2) || !TakeText(line, &pos, ".") ||
        !TakeDigits(line, &pos, 3) || !TakeText(line, &pos, ": ")) {
        return false;
    }
    if (kind == Prefix::Full) {
        // "%4d " of the handle count, then "%08x: " of the thread.
        size_t start = pos;
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos < line.size() && line[pos] == '-') ++pos;
        size_t digits = pos;
        while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
        if (pos == digits || pos - start < 4 || !TakeText(line, &pos, " ")) return false;
        char thread[16];
        std::snprintf(thread, sizeof(thread), "%08x: ", (unsigned)GetCurrentThreadId());
        if (!TakeText(line, &pos, thread)) return false;
    }
    return line.substr(pos) == rest;
}

const void* TimerOwner(CTraceSink* pSink) { return pSink->m_pTimerOwner; }
HANDLE TimerQueue(CTraceSink* pSink) { return pSink->m_hTimerQueue; }
LONG References(CTraceSink* pSink) { return pSink->m_cRef; }

class SharedTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(TraceMappingExists()) << "a trace sink is left from an earlier test";
        DeleteTraceFile();
    }
    void TearDown() override {
        m_a.Unload();
        m_b.Unload();
        m_shipped.Unload();
        EXPECT_FALSE(TraceMappingExists()) << "the last component left the trace mapping behind";
        DeleteTraceFile();
    }

    TraceComponent m_a{TRACE_COMPONENT_A_PATH};
    TraceComponent m_b{TRACE_COMPONENT_B_PATH};
    TraceComponent m_shipped{TRACE_COMPONENT_SHIPPED_PATH};
};

TEST_F(SharedTraceTest, ComponentsKeepTheirOwnFlagsButShareOneSinkAndOneFile) {
    ASSERT_TRUE(m_a.Load());
    ASSERT_TRUE(m_b.Load());
    EXPECT_NE(m_a.FlagsAddress(), m_b.FlagsAddress());
    EXPECT_EQ(m_a.Sink(), nullptr);

    m_a.Trace("\nA: first");
    m_b.Trace("\nB: first");
    CTraceSink* pSink = m_a.Sink();
    ASSERT_NE(pSink, nullptr);
    EXPECT_EQ(m_b.Sink(), pSink);
    EXPECT_EQ(MappedTraceSink(), pSink);
    EXPECT_EQ(References(pSink), 2);
    m_a.Trace("\nA: second");

    // Each unload writes what is pending, so the file is written twice.
    m_b.Unload();
    EXPECT_EQ(MappedTraceSink(), pSink);
    EXPECT_EQ(References(pSink), 1);
    m_b.Load();
    m_b.Trace("\nB: again");
    m_a.Unload();
    m_b.Unload();
    EXPECT_FALSE(TraceMappingExists());

    const std::string file = ReadTraceFile();
    ASSERT_EQ(file.compare(0, kBom.size(), kBom), 0);
    EXPECT_EQ(file.find(kBom, 1), std::string::npos);

    // Lines in file order, each after its CR LF; the blank line that a slow
    // run may put between bursts is left out.
    std::vector<std::string> lines;
    for (size_t at = kBom.size(); at < file.size();) {
        ASSERT_EQ(file.compare(at, 2, "\r\n"), 0) << file;
        size_t next = file.find("\r\n", at + 2);
        if (next == std::string::npos) next = file.size();
        if (next > at + 2) lines.push_back(file.substr(at + 2, next - at - 2));
        at = next;
    }
    ASSERT_EQ(lines.size(), 4u) << file;
    EXPECT_TRUE(IsPrefixed(lines[0], "", Prefix::Full, "A: first")) << lines[0];
    EXPECT_TRUE(IsPrefixed(lines[1], "", Prefix::TimeOnly, "B: first")) << lines[1];
    EXPECT_TRUE(IsPrefixed(lines[2], "", Prefix::Full, "A: second")) << lines[2];
    EXPECT_TRUE(IsPrefixed(lines[3], "", Prefix::TimeOnly, "B: again")) << lines[3];
}

// The prefix state (time base, last stamped line) is per component: b's first
// stamped line follows no line of its own, however recent a's was.
TEST_F(SharedTraceTest, EachComponentSeparatesItsOwnBursts) {
    ASSERT_TRUE(m_a.Load());
    ASSERT_TRUE(m_b.Load());
    m_a.FormatPrefix("\nA");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(IsPrefixed(m_b.FormatPrefix("\nB"), "\r\n", Prefix::TimeOnly, "B"));
    EXPECT_EQ(m_a.FormatPrefix("\nA").compare(0, 3, "\r\n\n"), 0);
}

TEST_F(SharedTraceTest, UnloadingTheTimerOwnerHandsTheTimerOn) {
    ASSERT_TRUE(m_a.Load());
    ASSERT_TRUE(m_b.Load());
    m_a.Trace("\nA: started the timer");
    m_b.Trace("\nB: before");
    CTraceSink* pSink = m_a.Sink();
    ASSERT_NE(pSink, nullptr);
    EXPECT_EQ(TimerOwner(pSink), m_a.FlagsAddress());

    // a's timer callback is a's code: it goes with a, after a's text is out.
    m_a.Unload();
    EXPECT_EQ(TimerQueue(pSink), nullptr);
    EXPECT_EQ(TimerOwner(pSink), nullptr);
    EXPECT_EQ(CountInTraceFile("A: started the timer"), 1);
    EXPECT_EQ(CountInTraceFile("B: before"), 1);

    // b's next line starts a timer of b's, which writes it while b stays.
    m_b.Trace("\nB: after a left");
    EXPECT_EQ(TimerOwner(pSink), m_b.FlagsAddress());
    EXPECT_TRUE(WaitForTraceText("B: after a left"));
    EXPECT_TRUE(m_b.Loaded());
}

TEST_F(SharedTraceTest, TheLastUnloadFreesTheSinkAndALaterComponentMakesANewOne) {
    ASSERT_TRUE(m_a.Load());
    m_a.Trace("\nA: alone");
    ASSERT_TRUE(TraceMappingExists());
    m_a.Unload();
    EXPECT_FALSE(TraceMappingExists());
    EXPECT_EQ(CountInTraceFile("A: alone"), 1);

    ASSERT_TRUE(m_b.Load());
    m_b.Trace("\nB: later");
    CTraceSink* pSink = m_b.Sink();
    ASSERT_NE(pSink, nullptr);
    EXPECT_EQ(MappedTraceSink(), pSink);
    EXPECT_EQ(References(pSink), 1);
    m_b.Unload();
    EXPECT_EQ(CountInTraceFile("B: later"), 1);
    EXPECT_EQ(CountInTraceFile(kBom), 1);
}

TEST_F(SharedTraceTest, ShippedFlagsTraceNothingAndNameNoHResult) {
    ASSERT_TRUE(m_shipped.Load());
    ASSERT_TRUE(m_a.Load());
    m_shipped.Trace("\nshipped: never written");
    EXPECT_EQ(m_shipped.Sink(), nullptr);
    EXPECT_FALSE(TraceMappingExists());
    EXPECT_STREQ(m_shipped.TraceHResultName(E_FAIL), "");
    EXPECT_STREQ(m_a.TraceHResultName(E_FAIL), "E_FAIL");
    m_shipped.Unload();
    EXPECT_EQ(ReadTraceFile(), "");
}

TEST_F(SharedTraceTest, LineEndsInTheFileAreCrLfPairs) {
    ASSERT_TRUE(m_b.Load());
    // Not beginning with a line feed: no prefix, written as it is apart from
    // its line ends.
    m_b.Trace("one\rtwo\nthree\r\nfour");
    m_b.Unload();
    EXPECT_EQ(ReadTraceFile(), kBom + "one\r\ntwo\r\nthree\r\nfour");
}

TEST_F(SharedTraceTest, PrefixesFollowTheLeadingLineFeeds) {
    ASSERT_TRUE(m_a.Load());
    struct Case {
        const char* line;
        const char* breaks;
        const char* rest;
    };
    const Case cases[] = {
        {"\nX", "\r\n", "X"},
        {"\n\nX", "\r\n\r\n", "X"},
        {"\n\n\nX", "\r\n\r\n\r\n", "X"},
        // More leading line feeds than the prefix has room for: the rest go.
        {"\n\n\n\n\n\nX", "\r\n\r\n\r\n", "X"},
        {"\n", "\r\n", ""},
        {"\nX\nY", "\r\n", "X\nY"},
    };
    for (const Case& c : cases) {
        std::string prefixed = m_a.FormatPrefix(c.line);
        EXPECT_TRUE(IsPrefixed(prefixed, c.breaks, Prefix::Full, c.rest)) << ::testing::PrintToString(prefixed);
    }
    for (const char* line : {"X", "X\n", "", "\r\nX"}) {
        EXPECT_TRUE(m_a.FormatReturnsLineUnchanged(line)) << ::testing::PrintToString(std::string(line));
    }
}

TEST_F(SharedTraceTest, ABlankLineSeparatesLinesMoreThanAHundredMillisecondsApart) {
    ASSERT_TRUE(m_a.Load());
    m_a.FormatPrefix("\nfirst");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(m_a.FormatPrefix("\nlater").compare(0, 3, "\r\n\n"), 0);

    // Lines 50 ms apart stay together. A stalled machine can stretch the
    // pause beyond 100 ms, so the pair is measured and tried again then.
    bool measured = false;
    for (int attempt = 0; attempt < 5 && !measured; ++attempt) {
        auto start = std::chrono::steady_clock::now();
        m_a.FormatPrefix("\nfirst");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string second = m_a.FormatPrefix("\nsecond");
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(95)) continue;
        measured = true;
        EXPECT_NE(second.compare(0, 3, "\r\n\n"), 0) << ::testing::PrintToString(second);
    }
    if (!measured) GTEST_SKIP() << "no pause came out shorter than 95 ms";
}

TEST_F(SharedTraceTest, LongLinesAreCutAtAWholeCharacter) {
    ASSERT_TRUE(m_a.Load());
    ASSERT_TRUE(m_b.Load());
    std::string accents;
    for (int i = 0; i < 1500; ++i) accents += "\xC3\xA9";  // U+00E9, 2 bytes

    // The prefixed line: 2047 bytes at most, ending on a whole character.
    std::string prefixed = m_a.FormatPrefix("\n" + accents);
    EXPECT_LE(prefixed.size(), 2047u);
    EXPECT_GE(prefixed.size(), 2046u);
    EXPECT_EQ(prefixed.substr(prefixed.size() - 2), "\xC3\xA9");

    // The formatted text: 2047 bytes would end inside a character, so 2046.
    m_b.Trace(accents);
    m_b.Unload();
    EXPECT_EQ(ReadTraceFile(), kBom + accents.substr(0, 2046));
}

// A file that another process keeps to itself loses the text of the write
// that meets it, once a second of retries is over; a lock that ends within
// that second is waited out; and later writes go through again.
TEST_F(SharedTraceTest, AFileLockedByAnotherProcessLosesOnlyWhatMetTheLock) {
    {
        ExclusiveTraceFileHolder holder(0);
        ASSERT_TRUE(holder.Holding());
        ASSERT_TRUE(m_a.Load());
        m_a.Trace("\nA: met the lock");
        m_a.Unload();
        holder.Release();
    }
    {
        ExclusiveTraceFileHolder holder(200);
        ASSERT_TRUE(holder.Holding());
        ASSERT_TRUE(m_a.Load());
        m_a.Trace("\nA: waited for the lock");
        m_a.Unload();
    }
    ASSERT_TRUE(m_a.Load());
    m_a.Trace("\nA: after the lock");
    EXPECT_TRUE(WaitForTraceText("A: after the lock"));
    m_a.Unload();

    const std::string file = ReadTraceFile();
    EXPECT_EQ(file.find("A: met the lock"), std::string::npos);
    EXPECT_NE(file.find("A: waited for the lock"), std::string::npos);
    EXPECT_EQ(file.compare(0, kBom.size(), kBom), 0);
    EXPECT_EQ(CountInTraceFile(kBom), 1);
}

// Unloading the component whose timer callback is busy writing (here: held
// up by a locked file) waits for the callback, which is code of that
// component, before the component's code goes away.
TEST_F(SharedTraceTest, UnloadWaitsForARunningFlushOfThatComponent) {
    ExclusiveTraceFileHolder holder(0);
    ASSERT_TRUE(holder.Holding());
    ASSERT_TRUE(m_a.Load());
    ASSERT_TRUE(m_b.Load());
    m_a.Trace("\nA: flushed by a's timer");
    m_b.Trace("\nB: keeps the sink");
    ASSERT_NE(m_a.Sink(), nullptr);
    ASSERT_EQ(TimerOwner(m_a.Sink()), m_a.FlagsAddress());
    // a's timer fires at 500 ms and then retries the file for a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    m_a.Unload();
    holder.Release();
    m_b.Trace("\nB: still tracing");
    m_b.Unload();
    EXPECT_EQ(CountInTraceFile("B: still tracing"), 1);
}

}  // namespace
