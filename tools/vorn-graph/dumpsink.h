// CDumpSink: vorn-graph's built-in sink. Its one input pin takes any media
// type and prints a line per sample (CDumpInputPin); at the end of the
// stream it reports EC_COMPLETE like any renderer.
#pragma once

#include <memory>

#include "streams.h"

class CDumpInputPin;

class CDumpSink : public CBaseFilter {
public:
    // A new sink with one reference; bCrc false: its lines carry no CRC.
    static CDumpSink* Create(bool bCrc = true);
    ~CDumpSink() override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    HRESULT Notify(LONG code, LONG_PTR param1, LONG_PTR param2) { return NotifyEvent(code, param1, param2); }

private:
    CDumpSink();

    CCritSec m_lock;  // filter lock, shared with the pin; after the graph lock
    std::unique_ptr<CDumpInputPin> m_pin;
};
