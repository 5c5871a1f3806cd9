// The unit tests run with the shipped component's flags: nothing is traced.
#include "filtercommon/traceflags.h"

extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;
