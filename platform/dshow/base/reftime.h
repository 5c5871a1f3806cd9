// CRefTime: a REFERENCE_TIME (100 ns units) with the conversions the base
// classes use. A LONG argument is milliseconds, a REFERENCE_TIME is units.
#pragma once

#include "strmif.h"

#define MILLISECONDS (1000)
#define NANOSECONDS (1000000000)
#define UNITS (NANOSECONDS / 100)
// The largest stream time: "no stop time".
#define MAX_TIME 0x7FFFFFFFFFFFFFFFLL
#define MILLISECONDS_TO_100NS_UNITS(lMs) (((LONGLONG)(lMs)) * (UNITS / MILLISECONDS))

class CRefTime {
public:
    REFERENCE_TIME m_time;

    CRefTime() : m_time(0) {}
    CRefTime(LONG msecs) : m_time(MILLISECONDS_TO_100NS_UNITS(msecs)) {}
    CRefTime(REFERENCE_TIME rt) : m_time(rt) {}

    operator REFERENCE_TIME() const { return m_time; }

    CRefTime& operator=(const CRefTime& rt) = default;
    CRefTime& operator=(const LONGLONG ll) {
        m_time = ll;
        return *this;
    }
    CRefTime& operator+=(const CRefTime& rt) {
        m_time += rt.m_time;
        return *this;
    }
    CRefTime& operator-=(const CRefTime& rt) {
        m_time -= rt.m_time;
        return *this;
    }

    // Rounds toward zero, as integer division does.
    LONG Millisecs() const { return (LONG)(m_time / (UNITS / MILLISECONDS)); }
    LONGLONG GetUnits() const { return m_time; }
};
