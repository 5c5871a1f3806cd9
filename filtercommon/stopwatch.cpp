#include "filtercommon/stopwatch.h"

#include <climits>

CStopwatch::CStopwatch(HRESULT* phr) : m_liFrequency(0), m_liStart(-1), m_dwStartTick(0) {
    HRESULT hr = Restart();
    if (phr != NULL) *phr = hr;
}

HRESULT CStopwatch::Restart() {
    m_dwStartTick = GetTickCount();
    HRESULT hr = S_OK;
    if (m_liFrequency == 0) {
        LARGE_INTEGER liFrequency;
        if (QueryPerformanceFrequency(&liFrequency))
            m_liFrequency = liFrequency.QuadPart;
        else
            hr = HRESULT_FROM_WIN32(GetLastError());
    }
    if (m_liFrequency != 0) {
        LARGE_INTEGER liNow;
        if (QueryPerformanceCounter(&liNow)) {
            m_liStart = liNow.QuadPart;
        } else {
            m_liStart = -1;
            hr = HRESULT_FROM_WIN32(GetLastError());
        }
    }
    return hr;
}

DWORD CStopwatch::GetElapsedMs() {
    LARGE_INTEGER liNow;
    if (m_liFrequency > 0 && m_liStart != -1 && QueryPerformanceCounter(&liNow)) {
        LONGLONG ticks = liNow.QuadPart - m_liStart;
        if (ticks <= 0) return 0;
        // ticks * 1000 would overflow long before the cap matters.
        if (ticks > LLONG_MAX / 1000) return 0x7FFFFFFF;
        LONGLONG ms = ticks * 1000 / m_liFrequency;
        return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (DWORD)ms;
    }
    return GetTickCount() - m_dwStartTick;
}
