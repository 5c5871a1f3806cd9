#include "netdmx/netdmx.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "netdmx/basedmxoutputpin.h"
#include "netdmx/blockallocator.h"
#include "netdmx/mediatypematch.h"
#include "filtercommon/streamtime.h"
#include "filtercommon/trace.h"

namespace {

constexpr int kMaxOutputs = 16;

}  // namespace

CUnknown* WINAPI CNetDmx::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CNetDmx* pFilter = new (std::nothrow) CNetDmx(pUnk, phr);
    if (!pFilter && phr) *phr = E_OUTOFMEMORY;
    return pFilter;
}

CNetDmx::CNetDmx(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseDmx(CLSID_QVNetDmx, "VORN Network Demultiplexer (2.0)", pUnk, phr, kMaxOutputs),
      m_insync(FALSE),
      m_expectedSequence(0),
      m_baseTime(0),
      m_cbReceived(0),
      m_pRateClock(nullptr),
      m_rtRateStart(0),
      m_ppMessages(nullptr),
      m_cMessageSlots(kMessageSlots),
      m_cMessages(0),
      m_iMessageWrite(0),
      m_iMessageRead(0),
      m_bstrOutputFileName(nullptr),
      m_hRecordFile(INVALID_HANDLE_VALUE),
      m_bRecordingStarted(FALSE),
      m_encryptionMode(0),
      m_cbCipherBlock(1),
      m_hCryptProv(0),
      m_hKeyTextHash(0),
      m_hStreamKey(0) {
    // Without a clock the filter works; it only reports no bit rate.
    if (FAILED(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&m_pRateClock)))) {
        m_pRateClock = nullptr;
    }
    m_ppMessages = new (std::nothrow) BSTR[kMessageSlots]();
    if (!m_ppMessages && phr && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
}

CNetDmx::~CNetDmx() {
    CloseRecording();
    SysFreeString(m_bstrOutputFileName);
    if (m_ppMessages) ClearMessages();
    delete[] m_ppMessages;
    ReleaseDecryption();
    if (m_pRateClock) m_pRateClock->Release();
}

STDMETHODIMP CNetDmx::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IQVNetDmx1 || riid == IID_IQVNetDmx) return GetInterface(static_cast<IQVNetDmx*>(this), ppv);
    return CBaseDmx::NonDelegatingQueryInterface(riid, ppv);
}

void CNetDmx::SetRateClock(IReferenceClock* pClock) {
    CAutoLock lock(&m_csFilter);
    if (pClock) pClock->AddRef();
    if (m_pRateClock) m_pRateClock->Release();
    m_pRateClock = pClock;
}

STDMETHODIMP CNetDmx::get_BitRate(LONG* pVal) {
    CheckPointer(pVal, E_POINTER);
    LONGLONG cbReceived;
    {
        CAutoLock lock(&m_csBitRate);
        cbReceived = m_cbReceived;
    }
    REFERENCE_TIME now = m_rtRateStart;
    if (m_pRateClock && FAILED(m_pRateClock->GetTime(&now))) now = m_rtRateStart;
    const REFERENCE_TIME delta = now - m_rtRateStart;
    if (delta == 0) {
        *pVal = 0;
        return S_OK;
    }
    // In 128 bits: the byte count of a long run times BITS_PER_BYTE_UNITS
    // passes 64 bits.
    const __int128 bits = (__int128)cbReceived * BITS_PER_BYTE_UNITS;
    *pVal = (LONG)(ULONG)(unsigned __int128)(bits / delta);
    return S_OK;
}

STDMETHODIMP CNetDmx::ReadMessage(BSTR* pMessage) {
    CheckPointer(pMessage, E_POINTER);
    CAutoLock lock(&m_csMessages);
    *pMessage = nullptr;
    if (m_cMessages == 0) return S_OK;
    *pMessage = m_ppMessages[m_iMessageRead];
    m_ppMessages[m_iMessageRead] = nullptr;
    m_iMessageRead = (m_iMessageRead + 1) % m_cMessageSlots;
    m_cMessages--;
    return S_OK;
}

STDMETHODIMP CNetDmx::get_OutputFileName(BSTR* pVal) {
    CheckPointer(pVal, E_POINTER);
    CAutoLock lock(&m_csRecord);
    *pVal = nullptr;
    if (!m_bstrOutputFileName) return S_OK;
    *pVal = SysAllocStringLen(m_bstrOutputFileName, SysStringLen(m_bstrOutputFileName));
    return *pVal ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CNetDmx::put_OutputFileName(BSTR newVal) {
    CAutoLock lock(&m_csRecord);
    CloseRecording();
    SysFreeString(m_bstrOutputFileName);
    m_bstrOutputFileName = nullptr;
    if (!newVal || SysStringLen(newVal) == 0) return S_OK;
    m_bstrOutputFileName = SysAllocStringLen(newVal, SysStringLen(newVal));
    return m_bstrOutputFileName ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CNetDmx::ResetToDefaults() {
    CAutoLock lock(&m_csRecord);
    SysFreeString(m_bstrOutputFileName);
    m_bstrOutputFileName = nullptr;
    return S_OK;
}

STDMETHODIMP CNetDmx::get_AutoLiveTolerance(DOUBLE* pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = (DOUBLE)GetAutoLiveTolerance() / UNITS;
    return S_OK;
}

STDMETHODIMP CNetDmx::put_AutoLiveTolerance(DOUBLE newVal) {
    const double units = std::trunc(newVal * UNITS);
    // NaN and values beyond 64 bits are no time at all.
    if (!(units >= 0.0) || units >= 9223372036854775807.0) return E_INVALIDARG;
    SetAutoLiveTolerance((REFERENCE_TIME)units);
    return S_OK;
}

HRESULT CNetDmx::OnStartStreaming() {
    REFERENCE_TIME now = 0;
    if (!m_pRateClock || FAILED(m_pRateClock->GetTime(&now))) now = 0;
    m_rtRateStart = now;
    {
        CAutoLock lock(&m_csBitRate);
        m_cbReceived = 0;
    }
    Empty();
    m_insync = FALSE;
    m_bBaseTimeAtNextHeader = FALSE;
    ClearMessages();
    m_bStarving = FALSE;
    return S_OK;
}

HRESULT CNetDmx::OnStopStreaming() {
    CloseRecording();
    return S_OK;
}

HRESULT CNetDmx::CheckMediaType(int pin, const CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    if (pin == 0) {
        return *pmt->Type() == MEDIATYPE_Stream && *pmt->Subtype() == MEDIASUBTYPE_NetMuxStream ? S_OK : S_FALSE;
    }
    CBaseDmxOutputPin* pPin = GetOutputPin(pin - 1);
    if (!pPin) return E_UNEXPECTED;
    return MediaTypesMatchLoosely(*pmt, pPin->m_mtStream) ? S_OK : S_FALSE;
}

HRESULT CNetDmx::GetMediaType(int pin, int position, CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    if (position < 0) return E_INVALIDARG;
    if (position != 0) return VFW_S_NO_MORE_ITEMS;
    if (pin == 0) {
        pmt->InitMediaType();
        pmt->SetType(&MEDIATYPE_Stream);
        pmt->SetSubtype(&MEDIASUBTYPE_NetMuxStream);
        return S_OK;
    }
    CBaseDmxOutputPin* pPin = GetOutputPin(pin - 1);
    if (!pPin) return E_UNEXPECTED;
    return pmt->Set(pPin->m_mtStream);
}

namespace {

// The sizes a format block announces: a video frame's BITMAPINFOHEADER, an
// audio format's WAVEFORMATEX. Fields are read by offset: the block comes
// from the network and need not be aligned.
LONG ReadLE32At(const BYTE* pb) { return (LONG)NetPacketReadLE32(pb); }

// Largest width and height taken from a video format; larger ones are no
// frame size but a claim, and bound nothing below the packet size.
constexpr LONGLONG kMaxFrameSide = 16384;

}  // namespace

LONG CNetDmx::SampleSizeBound(const CMediaType& mt) {
    LONGLONG cbBound = NetPacketMaxPayload;
    const BYTE* pbFormat = mt.Format();
    const ULONG cbFormat = mt.FormatLength();
    ULONG bmiOffset = 0;
    if (mt.formattype == FORMAT_VideoInfo) bmiOffset = 48;
    if (mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_MPEG2Video) bmiOffset = 72;
    if (pbFormat && bmiOffset > 0 && cbFormat >= bmiOffset + 12) {
        // Two uncompressed frames of 32 bits a pixel: no coded frame of that
        // size comes near it.
        const LONGLONG width = std::abs((LONGLONG)ReadLE32At(pbFormat + bmiOffset + 4));
        const LONGLONG height = std::abs((LONGLONG)ReadLE32At(pbFormat + bmiOffset + 8));
        if (width <= kMaxFrameSide && height <= kMaxFrameSide) cbBound = 2 * width * height * 4;
    } else if (pbFormat && mt.formattype == FORMAT_WaveFormatEx && cbFormat >= 16) {
        // A second of the stream, at 32 bits a sample or its stated rate,
        // whichever is more.
        const LONGLONG channels = (LONGLONG)NetPacketReadLE16(pbFormat + 2);
        const LONGLONG rate = (LONGLONG)NetPacketReadLE32(pbFormat + 4);
        const LONGLONG avgBytes = (LONGLONG)NetPacketReadLE32(pbFormat + 8);
        cbBound = std::max(channels * rate * 4, avgBytes);
    }
    cbBound = std::max<LONGLONG>(cbBound, kMinSampleSizeBound);
    return (LONG)std::min<LONGLONG>(cbBound, NetPacketMaxPayload);
}

LONG CNetDmx::OutputPoolShare() {
    const int cOutputs = GetOutputPinCount();
    if (cOutputs <= 0) return kOutputPoolBytes;
    return std::min<LONG>(kOutputPoolBytes, kAllOutputsPoolBytes / cOutputs);
}

HRESULT CNetDmx::DecideBufferSize(int pin, IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
    if (pin == 0) return CBaseDmx::DecideBufferSize(pin, pAlloc, pProps);
    CheckPointer(pAlloc, E_POINTER);
    CheckPointer(pProps, E_POINTER);
    CBaseDmxOutputPin* pPin = GetOutputPin(pin - 1);
    if (!pPin) return E_UNEXPECTED;

    LONG cb = pPin->m_cbStreamBuffer;
    if (cb <= 0) {
        TracePrint("\nWarning! I am trying to connect pin without a media type!");
        return E_FAIL;
    }
    // The stream's size and count come from the network: both are bounded
    // by what a stream of its kind can need (see SampleSizeBound and
    // OutputPoolShare), so a server cannot make a client set memory aside
    // by announcing large buffers.
    const LONG cbBound = SampleSizeBound(pPin->m_mtStream);
    if (cb > cbBound) {
        TracePrint("\nCNetDmx::DecideBufferSize: buffer size %ld of output %d cut to %ld", (long)cb, pin,
                   (long)cbBound);
        cb = cbBound;
    }
    LONG count = OutputPoolShare() / cb;
    if (count < kMinOutputBuffers) count = kMinOutputBuffers;
    if (count > kMaxOutputBuffers) count = kMaxOutputBuffers;

    pProps->cBuffers = count;
    pProps->cbBuffer = cb;
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = pAlloc->SetProperties(pProps, &actual);
    if (FAILED(hr)) return hr;
    if (actual.cBuffers < count || actual.cbBuffer < cb) return E_FAIL;
    pPin->m_AllocProps = actual;
    return S_OK;
}

HRESULT CNetDmx::CreateOutputAllocator(int pin, IMemAllocator** ppAlloc) {
    CheckPointer(ppAlloc, E_POINTER);
    *ppAlloc = nullptr;
    if (pin == 0) return E_NOTIMPL;
    return CBlockAllocator::Create(ppAlloc);
}

HRESULT CNetDmx::CompleteConnect(int pin, IPin* /*pPeer*/) {
    if (pin != 0) return S_OK;
    return ReadStreamHeaders();
}

HRESULT CNetDmx::BreakConnect(int pin) {
    if (pin == 0) {
        RemoveOutputPins();
        Empty();
    }
    return S_OK;
}

HRESULT CNetDmx::DeliverEndOfStream() { return CBaseDmx::DeliverEndOfStream(); }

void CNetDmx::ClearMessages() {
    CAutoLock lock(&m_csMessages);
    while (m_cMessages > 0) {
        SysFreeString(m_ppMessages[m_iMessageRead]);
        m_ppMessages[m_iMessageRead] = nullptr;
        m_iMessageRead = (m_iMessageRead + 1) % m_cMessageSlots;
        m_cMessages--;
    }
    m_iMessageRead = m_iMessageWrite = 0;
}
