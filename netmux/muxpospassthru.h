// CMuxPosPassThru: the multiplexer's seeking pass-through on input 0. Seeking
// calls go to the filter upstream of input 0; the current position is the
// start of the last sample that input 0 delivered, converted into the
// current time format, and the upstream stop position once input 0 ended.
#pragma once

#include "streams.h"

class CMuxPosPassThru : public CPosPassThru {
public:
    CMuxPosPassThru(LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin);

    // Remembers the sample's times; its GetTime error when it has none.
    HRESULT RegisterMediaTime(IMediaSample* pSample);
    HRESULT ResetMediaTime();
    // Both times become the upstream stop position; E_FAIL while no time is
    // registered.
    HRESULT EOS();

protected:
    HRESULT GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime) override;

    // Guards the three fields below; innermost (nothing is called with it
    // held except the upstream conversion in GetMediaTime).
    CCritSec m_csPosition;
    REFERENCE_TIME m_rtStartMedia;
    REFERENCE_TIME m_rtEndMedia;
    BOOL m_bReset;
};
