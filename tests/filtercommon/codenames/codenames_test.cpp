// Code-name tables and texts, with the shipped trace flags (digit groups,
// tracing off).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "filtercommon/codenames.h"
#include "filtercommon/traceflags.h"
#include "winsock2.h"

namespace {

void ExpectSortedAndUnique(const CodeName* pTable, int cRows) {
    // Requiring each code to be strictly greater than the one before catches both disorder and
    // duplicates in one pass. The message names the first offending row.
    for (int i = 1; i < cRows; ++i) EXPECT_LT(pTable[i - 1].code, pTable[i].code) << "row " << i;
}

TEST(CodeNames, TablesAreSortedUniqueAndComplete) {
    EXPECT_EQ(ARRAYSIZE(WinsockErrorTable), 89u);
    EXPECT_EQ(ARRAYSIZE(HResultTable), 103u);
    ExpectSortedAndUnique(WinsockErrorTable, WinsockErrorTableRows);
    ExpectSortedAndUnique(HResultTable, HResultTableRows);

    // Every Winsock text is "<name> = <sentence>", and every name is there once.
    std::set<std::string> names;
    // Each text splits at " = ". The part before must start with "WSA", and the rest, " = "
    // included, must be longer than 13 characters, so the sentence exceeds 10 characters.
    for (const CodeName& row : WinsockErrorTable) {
        const char* pszEquals = strstr(row.text, " = ");
        ASSERT_NE(pszEquals, nullptr) << row.code;
        EXPECT_EQ(strncmp(row.text, "WSA", 3), 0) << row.text;
        EXPECT_GT(strlen(pszEquals), 3u + 10u) << row.text;
        names.insert(std::string(row.text, pszEquals));
    }
    // The set size equals the row count only if no name repeats.
    EXPECT_EQ(names.size(), 89u);
    EXPECT_EQ(WinsockErrorTable[0].code, 10004u);
    EXPECT_EQ(WinsockErrorTable[88].code, 11031u);
}

TEST(CodeNames, EveryRowIsFoundAndNothingBetween) {
    struct Table {
        const CodeName* pRows;
        int cRows;
    };
    for (const Table& table :
         {Table{WinsockErrorTable, WinsockErrorTableRows}, Table{HResultTable, HResultTableRows}}) {
        for (int i = 0; i < table.cRows; ++i) {
            // The lookup must return the table's own row, not merely an equal one. The code just
            // above each row must miss unless it is the next row's code.
            EXPECT_EQ(FindCodeName(table.pRows[i].code, table.pRows, table.cRows), &table.pRows[i]) << i;
            DWORD next = table.pRows[i].code + 1;
            if (i + 1 < table.cRows && next != table.pRows[i + 1].code) {
                EXPECT_EQ(FindCodeName(next, table.pRows, table.cRows), nullptr) << i;
            }
        }
    }
}

TEST(CodeNames, FindCodeNameEnds) {
    // The rows are in unsigned order, with 0x80000000 and 0xFFFFFFFF last. These cases pass only
    // if codes are compared as unsigned DWORD values.
    const CodeName rows[] = {{10, "ten"}, {20, "twenty"}, {30, "thirty"}, {0x80000000, "high"}, {0xFFFFFFFF, "max"}};
    struct Case {
        DWORD code;
        const char* text;  // NULL: no row
    };
    // The cases cover both ends, every gap, below the first row, just below the last row and just
    // below 0x80000000.
    const Case cases[] = {{10, "ten"},    {0xFFFFFFFF, "max"}, {30, "thirty"},    {0x80000000, "high"},
                          {20, "twenty"}, {15, NULL},          {25, NULL},        {9, NULL},
                          {0, NULL},      {0xFFFFFFFE, NULL},  {0x7FFFFFFF, NULL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const CodeName* pRow = FindCodeName(c.code, rows, ARRAYSIZE(rows));
        EXPECT_STREQ(pRow ? pRow->text : NULL, c.text);
    }
    // Zero rows or a NULL table give NULL. The one- and two-row tables check the smallest
    // searches.
    EXPECT_EQ(FindCodeName(10, rows, 0), nullptr);
    EXPECT_EQ(FindCodeName(10, NULL, 5), nullptr);
    EXPECT_STREQ(FindCodeName(10, rows, 1)->text, "ten");
    EXPECT_EQ(FindCodeName(11, rows, 1), nullptr);
    EXPECT_EQ(FindCodeName(15, rows, 2), nullptr);
}

TEST(CodeNames, HResultNames) {
    struct Case {
        DWORD hr;
        const char* text;
    };
    const Case cases[] = {
        {0x8007274C,
         "WSAETIMEDOUT = A connection attempt failed because the connected party did not properly respond after a "
         "period of time, or established connection failed because connected host has failed to respond"},
        {0x80072733, "WSAEWOULDBLOCK = A non-blocking socket operation could not be completed immediately"},
        {0x80072734, "WSAEINPROGRESS = A blocking operation is currently executing"},
        {0x80072745, "WSAECONNABORTED = An established connection was aborted by the software in your host machine"},
        {0x80072746, "WSAECONNRESET = An existing connection was forcibly closed by the remote host"},
        {0x80072710, "Unknown Winsock error (10000=0x00002710)"},
        {0x80072EDF, "Unknown Winsock error (11999=0x00002EDF)"},
        {0x8007270F, "0x8007270F"},
        {0x80072EE0, "0x80072EE0"},
        {0x80012345, "0x80012345"},
        {0x00000000, "S_OK"},
        {0x80004005, "E_FAIL"},
        {0xFEDCBA97, "E_ABORTED_BY_THIS_FILTER"},
        {0xFEDCBA98, "E_ABORTED_BY_DOWNSTREAM_FILTER"},
        {0x00050024, "ZKMM_S_DVR_WAITING"},
        {0x80070002, "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)"},
        {0x80050020, "ZKMM_E_DVR_DISCARDED_DATA - You are trying to read discarded data"},
        {0x80050041, "ZKMM_E_TOO_MANY_CONNECTIONS - The maximum number of connections has been exceeded."},
    };
    // The cases show that HRESULTs 0x80072710 to 0x80072EDF take Winsock texts, and unlisted codes
    // there give "Unknown Winsock error (decimal=hex)". Just outside that range, 9999 and 12000
    // fall back to bare hex. Other values come from the HRESULT table, some with " - " and a
    // sentence.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.hr);
        EXPECT_STREQ(HResultName((HRESULT)c.hr), c.text);
    }
    const char* pszModule = HResultName((HRESULT)0xC06D007E);
    // Only the 59- and 60-character prefixes are compared; the text after " - " is not checked.
    EXPECT_EQ(strncmp(pszModule, "VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND) - ", 59), 0) << pszModule;
    const char* pszProc = HResultName((HRESULT)0xC06D007F);
    EXPECT_EQ(strncmp(pszProc, "VcppException(ERROR_SEVERITY_ERROR, ERROR_PROC_NOT_FOUND) - ", 60), 0) << pszProc;
}

TEST(CodeNames, WinsockErrorNames) {
    // Unknown codes show the full value both ways: 0x12345 is 74565, and -1 prints as -1 and
    // 0xFFFFFFFF.
    EXPECT_STREQ(WinsockErrorName(0x12345), "Unknown Winsock error (74565=0x00012345)");
    EXPECT_STREQ(WinsockErrorName(-1), "Unknown Winsock error (-1=0xFFFFFFFF)");
    // Only the low 16 bits choose the row.
    EXPECT_STREQ(WinsockErrorName(0x10000 + 10054),
                 "WSAECONNRESET = An existing connection was forcibly closed by the remote host");
    // 18 is the length of "WSAECONNREFUSED = ".
    EXPECT_EQ(strncmp(WinsockErrorName(10061), "WSAECONNREFUSED = ", 18), 0);
}

TEST(CodeNames, TraceHResultNameIsEmptyWhileTracingIsOff) {
    // This pins the shipped flags. With TRACE_ON clear, the trace variant gives an empty string
    // instead of a name.
    ASSERT_EQ(TraceFlags & TRACE_ON, 0u);
    EXPECT_STREQ(TraceHResultName(E_FAIL), "");
    EXPECT_STREQ(TraceHResultName(HRESULT_FROM_WIN32(WSAETIMEDOUT)), "");
}

TEST(FormatSize64, DigitGroups) {
    ASSERT_NE(TraceFlags & TRACE_DIGIT_GROUPS, 0u);
    struct Case {
        LONGLONG value;
        const char* text;
    };
    const Case cases[] = {
        {0, "0"},
        {999, "999"},
        {-1, "-1"},
        {-999, "-999"},
        {1000, "1 000"},
        {-4500, "-4 500"},
        {999999, "999 999"},
        {1000000, "1 000 000"},
        {1234567890, "1 234 567 890"},
        {1000000000, "1 000 000 000"},
        {-1234567890, "-1 234 567 890"},
        {1234567890123, "1234 567 890 123"},
        {2147483647999, "2147 483 647 999"},
        {2147483648000, "2147 483 648 000"},
        {-0x2000000000000000LL, "-2305843009 213 693 952"},
        {0x1FFFFFFFFFFFFFFELL, "2305843009 213 693 950"},
        {0x7FFFFFFFFFFFFFFFLL, "MAX_INT64"},
        {0x7FFFFFFFFFFFFFFELL, "MAX_INT64/2+"},
        {0x3FFFFFFFFFFFFFFFLL, "MAX_INT64/2+"},
        {0x3FFFFFFFFFFFFFFELL, "MAX_INT64/4+"},
        {0x1FFFFFFFFFFFFFFFLL, "MAX_INT64/4+"},
        {-0x7FFFFFFFFFFFFFFFLL, "MIN_INT64"},
        {INT64_MIN, "MIN_INT64/2-"},
        {-0x3FFFFFFFFFFFFFFFLL, "MIN_INT64/2-"},
    };
    // Digits group by threes with spaces, but only the lowest three groups. From 10^12 up, the
    // leading part stays whole, as in 1234567890123 giving "1234 567 890 123". Values near the
    // extremes become labels: 0x3FFFFFFFFFFFFFFF up gives MAX_INT64/2+, 0x1FFFFFFFFFFFFFFF up
    // gives MAX_INT64/4+, and 0x1FFFFFFFFFFFFFFE still prints digits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(FormatSize64(c.value), c.text);
    }
}

TEST(FormatSize64, ResultsStayValidForTheNextSevenCalls) {
    const char* pszFirst = FormatSize64(1000);
    const LONGLONG next[] = {1, 0x7FFFFFFFFFFFFFFFLL, 3, INT64_MIN, 5, 6, 7};
    for (LONGLONG value : next) FormatSize64(value);
    // The first result still reads "1 000" after seven more calls. The returned texts therefore
    // stay valid for at least eight calls in a row.
    EXPECT_STREQ(pszFirst, "1 000");
}

}  // namespace
