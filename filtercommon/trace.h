// Trace lines of a component.
//
// What is traced is fixed per component by its TraceFlags word
// (traceflags.h): without TRACE_ON nothing is formatted, looked up or
// written. With it, a line can go to the debugger (TRACE_DEBUGGER) and to the
// trace file "c:\VORNTrace.txt" through the process's one shared trace sink
// (TRACE_FILE, tracesink.h).
//
// The texts of the system are format strings that begin with "\n" and name
// the class and method. Such a line gets the prefixes its component asks
// for, in this order: one CR LF per leading line feed, a blank line when the
// previous stamped line of this component is more than 100 ms old, the time
// of day (TRACE_TIME), the process's handle count (TRACE_HANDLES) and the
// thread identifier (TRACE_THREAD). A line that does not begin with "\n" is
// written as it is.
//
// Lines are cut to fit the 2048-byte buffers: the formatted text to 2047
// bytes, then prefix and text together to 2047 bytes, in both cases back to
// the last whole UTF-8 character so that the file never holds half of one.
// At most kMaxTraceLineBreaks leading line feeds become CR LF pairs; further
// ones are dropped, so the prefix always fits its 50-byte area.
//
// Tracing never fails its caller and never blocks it on the trace file.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "wintypes.h"

inline constexpr size_t kcbTraceLine = 2048;
inline constexpr size_t kcbTracePrefix = 50;
inline constexpr int kMaxTraceLineBreaks = 3;

void TracePrint(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
void TraceVPrint(const char* pszFormat, va_list args) __attribute__((format(printf, 1, 0)));
// Prefixes the line and hands it to the debugger and the trace sink as the
// component's flags say.
void TraceOutput(const char* pszLine);
// pszLine itself when it does not begin with '\n'; otherwise pszOut, filled
// with the prefixed line.
const char* FormatTracePrefix(char* pszOut, size_t cbOut, const char* pszLine);

// Milliseconds since midnight by this component's time base: the local time
// read at the first call, advanced by a stopwatch since then. After more than
// a day of run time the value exceeds 86,400,000.
LONG TraceTimeOfDayMs();
// The step behind TraceTimeOfDayMs: the time of day of stStart advanced by
// dwElapsedMs, with the hours reduced by 24 once when they reach it.
LONG TraceTimeOfDayFrom(const SYSTEMTIME& stStart, DWORD dwElapsedMs);
// "HH:MM:SS.mmm: " for t up to 86,400,000, "+Dd HH:MM:SS.mmm: " beyond;
// returns the length written (cut to cbOut - 1).
int FormatTraceTimeStamp(char* pszOut, size_t cbOut, LONG t);
