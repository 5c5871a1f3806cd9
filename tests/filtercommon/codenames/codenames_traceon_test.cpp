// Code-name texts of a module that traces, without digit groups: byte units
// and the HRESULT names in trace arguments.
#include <gtest/gtest.h>

#include "filtercommon/codenames.h"
#include "filtercommon/traceflags.h"

extern const DWORD TraceFlags = TRACE_ON;

namespace {

TEST(FormatSize64, ByteUnits) {
    struct Case {
        LONGLONG value;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 bytes"},
        {9999, "9999 bytes"},
        {10000, "9KB"},
        {1023999, "999KB"},
        {1024000, "0.976MB"},
        {1048576, "1.000MB"},
        {1536000, "1.464MB"},
        {2097152, "2.000MB"},
        {-1, "-1 bytes"},
        {-10000, "-10000 bytes"},
        {-10001, "-9KB"},
        {-1048576, "-1024KB"},
        {-1048577, "-1.000MB"},
        {-2097152, "-2.000MB"},
        {0x7FFFFFFFFFFFFFFFLL, "MAX_INT64"},
        {INT64_MIN, "MIN_INT64/2-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(FormatSize64(c.value), c.text);
    }
}

TEST(CodeNames, TraceHResultNameNamesTheCodeWhileTracing) {
    EXPECT_STREQ(TraceHResultName(E_FAIL), "E_FAIL");
    EXPECT_STREQ(TraceHResultName((HRESULT)0x80012345), "0x80012345");
}

}  // namespace
