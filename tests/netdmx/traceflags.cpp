// The test program's own trace flags word for its copy of the support
// library: as shipped, nothing is traced.
#include "filtercommon/traceflags.h"

extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;
