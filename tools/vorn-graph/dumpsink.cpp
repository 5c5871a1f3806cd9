#include "tools/vorn-graph/dumpsink.h"

#include <new>

#include "tools/vorn-graph/dumpinputpin.h"

// No registration: the sink is created by vorn-graph itself.
static const CLSID CLSID_VornDumpSink = {0x5f0c2a61, 0x8d3e, 0x4b71, {0xa4, 0x2c, 0x19, 0x6e, 0x3d, 0x70, 0x55, 0x01}};

CDumpSink* CDumpSink::Create(bool bCrc) {
    CDumpSink* pSink = new (std::nothrow) CDumpSink();
    if (!pSink) return nullptr;
    if (pSink->m_pin) pSink->m_pin->SetCrc(bCrc);
    pSink->NonDelegatingAddRef();
    return pSink;
}

CDumpSink::CDumpSink() : CBaseFilter(NAME("dump sink"), nullptr, &m_lock, CLSID_VornDumpSink) {
    HRESULT hr = S_OK;
    m_pin.reset(new CDumpInputPin(this, &m_lock, &hr));
}

CDumpSink::~CDumpSink() = default;

CBasePin* CDumpSink::GetPin(int n) { return n == 0 ? m_pin.get() : nullptr; }
