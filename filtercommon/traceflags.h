// The trace flags word of a component.
//
// Every component (and every test program) that links this library defines
// the word once, in one of its own source files:
//
//     extern const DWORD TraceFlags = 0x10;
//
// The library only reads it, so each component's copy of the library follows
// its own component's value, and the word stays a constant that no code can
// change at run time. The shipped components define 0x10 (TRACE_DIGIT_GROUPS
// alone: nothing is traced). A test that needs another combination is a test
// program of its own with its own definition. The declaration is hidden so
// that a component's references always bind to its own definition, never to
// one exported by another module of the process.
#pragma once

#include "wintypes.h"

extern __attribute__((visibility("hidden"))) const DWORD TraceFlags;

// Only the low byte is tested.
#define TRACE_FILE 0x01
#define TRACE_TIME 0x02
#define TRACE_THREAD 0x04
#define TRACE_ON 0x08
#define TRACE_DIGIT_GROUPS 0x10
#define TRACE_HANDLES 0x20
#define TRACE_DEBUGGER 0x40
