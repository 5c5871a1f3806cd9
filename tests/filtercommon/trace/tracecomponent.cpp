// A trace test component. TRACE_COMPONENT_FLAGS, given by the build, is its
// TraceFlags word; shipped components define 0x10 instead.
#include "tests/filtercommon/trace/tracecomponent.h"

#include "filtercommon/codenames.h"
#include "filtercommon/trace.h"
#include "filtercommon/traceflags.h"
#include "filtercommon/tracesinkholder.h"

extern const DWORD TraceFlags = TRACE_COMPONENT_FLAGS;

#define TC_EXPORT extern "C" __attribute__((visibility("default")))

TC_EXPORT void TcTrace(const char* pszLine) { TracePrint("%s", pszLine); }

TC_EXPORT const char* TcFormatPrefix(char* pszOut, size_t cbOut, const char* pszLine) {
    return FormatTracePrefix(pszOut, cbOut, pszLine);
}

TC_EXPORT const char* TcTraceHResultName(HRESULT hr) { return TraceHResultName(hr); }

TC_EXPORT const void* TcTraceFlagsAddress() { return &TraceFlags; }

TC_EXPORT void* TcSink() { return g_TraceSinkHolder.m_pTraceSink; }
