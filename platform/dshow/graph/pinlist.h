// A snapshot of a filter's pins, each held with a reference.
//
// Filters may add or drop pins while one of their pins connects: a
// demultiplexer creates its outputs inside its input's CompleteConnect, a
// multiplexer adds an input each time one connects. The graph therefore
// never keeps an IEnumPins across a call that may connect or disconnect; it
// takes a fresh snapshot afterwards.
#pragma once

#include <vector>

#include "strmif.h"

class CPinList {
public:
    // All pins of pFilter, or only those of direction *pDir.
    CPinList(IBaseFilter* pFilter, const PIN_DIRECTION* pDir = nullptr);
    ~CPinList();
    CPinList(const CPinList&) = delete;
    CPinList& operator=(const CPinList&) = delete;

    // S_OK, or why the pins could not be read (the list is then empty).
    HRESULT Result() const { return m_hr; }
    size_t size() const { return m_pins.size(); }
    IPin* operator[](size_t i) const { return m_pins[i]; }
    auto begin() const { return m_pins.begin(); }
    auto end() const { return m_pins.end(); }

    static bool IsConnected(IPin* pPin);
    static bool HasDirection(IPin* pPin, PIN_DIRECTION dir);
    // The pin's filter with a reference, or NULL.
    static IBaseFilter* OwnerOf(IPin* pPin);
    // The (major type, subtype) pairs the pin proposes, at most cMax of
    // them, in the pin's order and without repeats.
    static std::vector<GUID> MediaTypePairs(IPin* pPin, size_t cMax);

private:
    HRESULT Read(IBaseFilter* pFilter, const PIN_DIRECTION* pDir);
    void Clear();

    std::vector<IPin*> m_pins;
    HRESULT m_hr;
};
