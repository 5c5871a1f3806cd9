// CStopwatch: elapsed milliseconds from the performance counter, falling back
// to GetTickCount when the counter cannot be read. No lock: one thread uses an
// instance at a time, or reads it racily for diagnostics only.
#pragma once

#include "windows.h"

class CStopwatch {
public:
    explicit CStopwatch(HRESULT* phr = NULL);

    HRESULT Restart();
    // Capped at 0x7FFFFFFF (24.8 days) on the performance counter; the tick
    // fallback wraps as GetTickCount does.
    DWORD GetElapsedMs();

    LONGLONG m_liFrequency;  // 0 until read successfully
    LONGLONG m_liStart;      // -1 when no counter value could be read
    DWORD m_dwStartTick;
};
