#include "filtercommon/traceflags.h"

// The test program's own copy of the library traces nothing, as in every
// shipped component.
extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;
