#include "filtercommon/traceflags.h"

// The test program's own copy of the library traces nothing, as in every
// shipped component; the components under test carry their own flags.
extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;
