// Short texts for trace lines: names of HRESULTs and Winsock errors, and
// 64-bit sizes.
//
// Texts from the tables are constants. Texts built on the fly live in
// buffers of the calling thread: they stay valid until that thread's next
// call of the same function (FormatSize64 rotates through eight buffers, so
// for its next seven calls). They are meant for trace lines only.
#pragma once

#include "wintypes.h"

// One row of a code-name table. Tables are sorted by code, ascending as
// unsigned 32-bit values, each code once.
struct CodeName {
    DWORD code;
    const char* text;
};

inline constexpr int WinsockErrorTableRows = 89;
inline constexpr int HResultTableRows = 103;
// Each text: the error's name, " = ", one sentence on what it means.
extern const CodeName WinsockErrorTable[WinsockErrorTableRows];
// Each text: the code's name, for some rows followed by " - " and a sentence.
extern const CodeName HResultTable[HResultTableRows];

// Binary search; NULL when the code has no row.
const CodeName* FindCodeName(DWORD code, const CodeName* pTable, int cRows);

// The row of the error's low 16 bits, or "Unknown Winsock error (%d=0x%08X)".
const char* WinsockErrorName(int error);
// FACILITY_WIN32 forms of Winsock errors (0x80072710-0x80072EDF) by their
// Winsock name, other codes by the HRESULT table, else "0x%08X".
const char* HResultName(HRESULT hr);
// HResultName when this component traces (TRACE_ON), else "".
const char* TraceHResultName(HRESULT hr);
// Digit groups ("1 234 567") with TRACE_DIGIT_GROUPS, byte units ("9KB",
// "1.464MB") without; the extremes as markers such as "MAX_INT64".
const char* FormatSize64(LONGLONG value);
