// The test programs run with the shipped trace flags: nothing is traced.
#include "filtercommon/traceflags.h"

extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;
