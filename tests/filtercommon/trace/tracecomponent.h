// The entry points of the trace test components (trace_component_*.so): the
// same source built with different trace flags, each with its own copy of
// the filter support library. The test program finds them with
// GetProcAddress.
#pragma once

#include <cstddef>

#include "wintypes.h"

// TracePrint("%s", pszLine).
typedef void (*PFN_TC_TRACE)(const char* pszLine);
// FormatTracePrefix of the component.
typedef const char* (*PFN_TC_FORMAT_PREFIX)(char* pszOut, size_t cbOut, const char* pszLine);
typedef const char* (*PFN_TC_TRACE_HRESULT_NAME)(HRESULT hr);
// The address of the component's TraceFlags word: its identity as owner of
// the flush timer.
typedef const void* (*PFN_TC_TRACE_FLAGS_ADDRESS)();
// The component's holder's sink (NULL before its first file line).
typedef void* (*PFN_TC_SINK)();

#define TC_TRACE "TcTrace"
#define TC_FORMAT_PREFIX "TcFormatPrefix"
#define TC_TRACE_HRESULT_NAME "TcTraceHResultName"
#define TC_TRACE_FLAGS_ADDRESS "TcTraceFlagsAddress"
#define TC_SINK "TcSink"
