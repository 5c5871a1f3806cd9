#include "filtercommon/traceflags.h"

// The value every shipped component has.
extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;
