#include "netmux/netmux.h"

#include <new>

#include "netmux/basemuxinputpin.h"
#include "netmux/basemuxoutputpin.h"
#include "platform/atl/comptr.h"
#include "interfaces/netpacket.h"
#include "interfaces/qvnetsnk.h"
#include "filtercommon/streamtime.h"
#include "netmux/timearith.h"
#include "filtercommon/trace.h"

namespace {

// The key text shipped as the default when the filter's class key names
// none; a receiver's key callback has to give the same text.
constexpr OLECHAR kShippedEncryptionKey[] = u"tinderly";

// The registry value of the filter's class key that replaces the shipped
// default key text.
constexpr OLECHAR kEncryptionKeyValue[] = u"EncryptionKey";

// Frees a key text after wiping it.
void FreeKeyText(BSTR bstr) {
    if (!bstr) return;
    SecureZeroMemory(bstr, SysStringByteLen(bstr));
    SysFreeString(bstr);
}

// The wave-format subtype of tag 0x5851 ("QX"), refused on audio inputs.
const GUID kSubtypeQX = {0x00005851, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Bytes to 100-ns units at a rate in bits per second.
constexpr LONGLONG kBitsTimeFactor = BITS_PER_BYTE_UNITS;

// 2^63 as a double: the first product of MaxQueueDuration that leaves the
// signed 64-bit range.
constexpr double kTimeRangeLimit = 9223372036854775808.0;

}  // namespace

CUnknown* WINAPI CNetMux::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CNetMux* pMux = new (std::nothrow) CNetMux(pUnk);
    if (!pMux && phr) *phr = E_OUTOFMEMORY;
    // The worker starts once the object is complete. A thread that cannot be
    // had now is tried again by the first Pause, which fails without it.
    if (pMux) pMux->StartWorker();
    return pMux;
}

CNetMux::CNetMux(LPUNKNOWN pUnk)
    : CBaseMux(pUnk),
      m_bHeadersSent(FALSE),
      m_bSequence(0),
      m_rtPacketTime(0),
      m_rtHeaderTime(0),
      m_lBitRateLimit(-1),
      m_rtReference(0),
      m_llReferenceBytes(0),
      m_evPacing(FALSE),
      m_nStreams(0),
      m_pClock(nullptr),
      m_eEncryption(NetMux_Encryption_None),
      m_bstrEncryptionKey(DefaultEncryptionKey()),
      m_cbBlock(0),
      m_cbCrypt(0),
      m_pbCrypt(nullptr),
      m_hKey(0),
      m_hProv(0),
      m_hBaseHash(0) {
    if (FAILED(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                IID_PPV_ARGS(&m_pClock)))) {
        m_pClock = nullptr;
    }
}

CNetMux::~CNetMux() {
    EndWorker();
    ReleaseEncryption();
    FreeKeyText(m_bstrEncryptionKey);
    if (m_pClock) m_pClock->Release();
}

STDMETHODIMP CNetMux::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IQVNetMux || riid == IID_IQVNetMux2 || riid == IID_IQVNetMux1 || riid == IID_IDispatch) {
        return GetInterface(static_cast<IQVNetMux*>(this), ppv);
    }
    return CBaseMux::NonDelegatingQueryInterface(riid, ppv);
}

BSTR CNetMux::DefaultEncryptionKey() {
    OLECHAR szKey[64] = u"CLSID\\";
    const int cchPrefix = 6;
    if (StringFromGUID2(CLSID_QVNetMux, szKey + cchPrefix, 64 - cchPrefix) > 0) {
        DWORD type = 0;
        DWORD cb = 0;
        if (RegGetValueW(HKEY_CLASSES_ROOT, szKey, kEncryptionKeyValue, RRF_RT_REG_SZ, &type, nullptr, &cb) ==
                ERROR_SUCCESS &&
            cb >= sizeof(OLECHAR) && cb % sizeof(OLECHAR) == 0) {
            BSTR bstr = SysAllocStringLen(nullptr, cb / sizeof(OLECHAR));
            if (bstr) {
                if (RegGetValueW(HKEY_CLASSES_ROOT, szKey, kEncryptionKeyValue, RRF_RT_REG_SZ, &type, bstr, &cb) ==
                    ERROR_SUCCESS) {
                    // The value's terminator is no part of the text.
                    BSTR text = SysAllocString(bstr);
                    FreeKeyText(bstr);
                    if (text) return text;
                } else {
                    FreeKeyText(bstr);
                }
            }
        }
    }
    return SysAllocString(kShippedEncryptionKey);
}

void CNetMux::SetPacingClock(IReferenceClock* pClock) {
    CAutoLock lock(&m_csPacket);
    if (pClock) pClock->AddRef();
    if (m_pClock) m_pClock->Release();
    m_pClock = pClock;
}

// ---------------------------------------------------------------------------
// Streaming

HRESULT CNetMux::OnStartStreaming() {
    HRESULT hr = CBaseMux::OnStartStreaming();
    if (FAILED(hr)) return hr;
    CAutoLock lock(&m_csPacket);
    // Pause calls this under the filter lock, which the key text needs.
    m_csFilter.AssertHeld();
    if (m_eEncryption != NetMux_Encryption_None) {
        hr = InitEncryption();
        if (FAILED(hr)) return hr;
    }
    m_bHeadersSent = FALSE;
    m_rtPacketTime = 0;
    m_rtHeaderTime = 0;
    m_llReferenceBytes = 0;
    m_rtReference = 0;
    if (m_pClock) m_pClock->GetTime(&m_rtReference);

    int nStream = 0;
    const int nInputs = GetInputPinCount();
    for (int i = 0; i < nInputs; ++i) {
        CBaseMuxInputPin* pPin = ExistingInputPin(i);
        if (pPin && pPin->IsConnected()) pPin->SetStreamNumber(nStream++);
    }
    m_nStreams = nStream;
    return S_OK;
}

HRESULT CNetMux::OnStopStreaming() {
    {
        CAutoLock lock(&m_csPacket);
        ReleaseEncryption();
    }
    return CBaseMux::OnStopStreaming();
}

HRESULT CNetMux::CheckMediaType(int pin, const CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    if (GetPinDirection(pin) == PINDIR_OUTPUT) {
        return (pmt->majortype == MEDIATYPE_Stream && pmt->subtype == MEDIASUBTYPE_NetMuxStream) ? S_OK : S_FALSE;
    }
    if (pmt->majortype == MEDIATYPE_Audio &&
        (pmt->subtype == kSubtypeQX || pmt->subtype == MEDIASUBTYPE_NetMuxRefused)) {
        return S_FALSE;
    }
    return S_OK;
}

HRESULT CNetMux::GetMediaType(int pin, int position, CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    if (position != 0 || GetPinDirection(pin) != PINDIR_OUTPUT) return VFW_S_NO_MORE_ITEMS;
    pmt->InitMediaType();
    pmt->SetType(&MEDIATYPE_Stream);
    pmt->SetSubtype(&MEDIASUBTYPE_NetMuxStream);
    return S_OK;
}

HRESULT CNetMux::OnReceive(int pin, IMediaSample* pSample) {
    HRESULT hr = CBaseMux::OnReceive(pin, pSample);
    if (FAILED(hr)) return hr;
    LONG cb = pSample->GetActualDataLength();
    hr = QueueSample(pin, pSample, cb, cb);
    return FAILED(hr) ? hr : S_OK;
}

BOOL CNetMux::ShouldPrune() {
    CBaseMuxOutputPin* pOutput = GetOutputPin();
    if (!pOutput) return FALSE;
    CComPtr<IPin> pPeer;
    if (FAILED(pOutput->ConnectedTo(&pPeer)) || !pPeer) return FALSE;
    BOOL bPrune = FALSE;
    PIN_INFO info = {};
    if (SUCCEEDED(pPeer->QueryPinInfo(&info)) && info.pFilter) {
        CComPtr<IBaseFilter> pFilter;
        pFilter.Attach(info.pFilter);
        // A failed QueryInterface hands back no reference, whatever it left
        // in the out pointer.
        CComPtr<IQVNetSnk> pSnk;
        if (FAILED(pFilter->QueryInterface(IID_PPV_ARGS(&pSnk)))) pSnk.Detach();
        if (pSnk) {
            double d = 0.0;
            if (SUCCEEDED(pSnk->GetFastestQueueDuration(&d)) && d > 0) {
                const REFERENCE_TIME rtMax = GetMaxQueueDuration();
                const REFERENCE_TIME rtLimit = netmux::ScaleTime(rtMax, 2, 3);
                bPrune = d >= (double)rtLimit;
                TracePrint("\nNetMux::ShouldPrune (queued duration: %f, max queue: %f, should prune: %s)", d,
                           (double)rtMax, bPrune ? "YES" : "NO");
            }
        }
    }
    return bPrune;
}

// ---------------------------------------------------------------------------
// Pacing and the bit rate

LONGLONG CNetMux::OutputBytePosition() {
    CBaseMuxOutputPin* pOutput = GetOutputPin();
    return pOutput ? pOutput->BytePosition() : 0;
}

REFERENCE_TIME CNetMux::Now() {
    REFERENCE_TIME rtNow = m_rtPacketTime;
    if (m_pClock && FAILED(m_pClock->GetTime(&rtNow))) rtNow = m_rtPacketTime;
    return rtNow;
}

void CNetMux::PaceUntil(REFERENCE_TIME rtTarget) {
    // A target beyond the clock's range waits until a request or a Stop.
    if (rtTarget > MAX_TIME - 1 - m_rtReference) rtTarget = MAX_TIME - 1 - m_rtReference;
    ResetEvent(m_evPacing);
    DWORD_PTR dwCookie = 0;
    if (m_pClock->AdviseTime(m_rtReference, rtTarget, (HEVENT)(HANDLE)m_evPacing, &dwCookie) != S_OK) return;
    // The pacing event comes first, so that a fired advise is consumed
    // rather than left set for the next wait. A worker request (stop, exit)
    // or a Stop on its way ends the wait early.
    HANDLE handles[3] = {m_evPacing, m_EventSend, m_evStopping};
    if (WaitForMultipleObjects(3, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
        m_pClock->Unadvise(dwCookie);
        // The advise may have fired between the wait and Unadvise; once
        // Unadvise returns it signals nothing more.
        ResetEvent(m_evPacing);
    }
}

HRESULT CNetMux::WriteOutput(const BYTE* pb, LONG cb, REFERENCE_TIME rtStart, REFERENCE_TIME rtStop) {
    const LONG lLimit = m_lBitRateLimit.load();
    // While stopped nothing can be written, so nothing waits either.
    if (lLimit > 0 && m_pClock && !IsStopped()) {
        // The time after the reference point at which this piece may leave
        // without the average rate passing the limit. 128 bits: the byte
        // count of a sender that runs for days overflows 64 bits times 8 x
        // 10^7.
        LONGLONG llBytes = netmux::WrapSub(netmux::WrapAdd(OutputBytePosition(), cb), m_llReferenceBytes);
        PaceUntil(netmux::ScaleTime(llBytes, kBitsTimeFactor, lLimit));
    }
    CBaseMuxOutputPin* pOutput = GetOutputPin();
    if (!pOutput) return E_FAIL;
    return pOutput->WriteBytes(pb, cb, rtStart, rtStop);
}

// ---------------------------------------------------------------------------
// IQVNetMux1

STDMETHODIMP CNetMux::get_BitRate(LONG* pVal) {
    CheckPointer(pVal, E_POINTER);
    CAutoLock lock(&m_csPacket);
    LONGLONG llBytes = netmux::WrapSub(OutputBytePosition(), m_llReferenceBytes);
    REFERENCE_TIME rtElapsed = netmux::WrapSub(Now(), m_rtReference);
    *pVal = rtElapsed == 0 ? 0 : netmux::SaturateToLong(netmux::ScaleTime(llBytes, kBitsTimeFactor, rtElapsed));
    return S_OK;
}

STDMETHODIMP CNetMux::get_BitRateLimit(LONG* pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = m_lBitRateLimit.load();
    return S_OK;
}

STDMETHODIMP CNetMux::put_BitRateLimit(LONG newVal) {
    CAutoLock lock(&m_csPacket);
    if (newVal == m_lBitRateLimit.load()) return S_OK;
    m_lBitRateLimit = newVal;
    m_rtReference = Now();
    m_llReferenceBytes = OutputBytePosition();
    return S_OK;
}

STDMETHODIMP CNetMux::get_LiveSource(VARIANT_BOOL* pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = IsLiveSource() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP CNetMux::put_LiveSource(VARIANT_BOOL newVal) {
    SetLiveSource(newVal != 0);
    return S_OK;
}

STDMETHODIMP CNetMux::WriteMessage(BSTR Message) {
    CheckPointer(Message, E_POINTER);
    static_assert(sizeof(OLECHAR) == 2 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                  "the text goes out as the string's own UTF-16LE code units");
    const UINT cch = SysStringLen(Message);
    if ((ULONGLONG)cch * 2 > NetPacketMaxPayload) return E_INVALIDARG;
    CAutoLock lock(&m_csPacket);
    return WritePacket((BYTE)NetPacketType::MessagePacket, nullptr, 0, reinterpret_cast<const BYTE*>(Message),
                       (LONG)(cch * 2));
}

// ---------------------------------------------------------------------------
// IQVNetMux2

STDMETHODIMP CNetMux::get_MaxQueueDuration(DOUBLE* pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = (double)GetMaxQueueDuration() / (double)UNITS;
    return S_OK;
}

STDMETHODIMP CNetMux::put_MaxQueueDuration(DOUBLE newVal) {
    if (!(newVal > 0)) return E_INVALIDARG;
    const double product = newVal * (double)UNITS;
    if (!(product < kTimeRangeLimit)) return E_INVALIDARG;
    SetMaxQueueDuration((REFERENCE_TIME)product);
    return S_OK;
}

// ---------------------------------------------------------------------------
// IQVNetMux

STDMETHODIMP CNetMux::get_UseEncryption(NetMux_Encryption* pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = m_eEncryption.load();
    return S_OK;
}

STDMETHODIMP CNetMux::put_UseEncryption(NetMux_Encryption newVal) {
    CAutoLock lock(&m_csFilter);
    if (!IsStopped()) return VFW_E_WRONG_STATE;
    if (newVal != NetMux_Encryption_None && newVal != NetMux_Encryption_AES_128 &&
        newVal != NetMux_Encryption_AES_256) {
        return E_INVALIDARG;
    }
    m_eEncryption = newVal;
    return S_OK;
}

STDMETHODIMP CNetMux::get_EncryptionKey(BSTR* pVal) {
    CheckPointer(pVal, E_POINTER);
    // Under the filter lock: a put frees the old text.
    CAutoLock lock(&m_csFilter);
    *pVal = SysAllocStringLen(m_bstrEncryptionKey, SysStringLen(m_bstrEncryptionKey));
    return *pVal ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CNetMux::put_EncryptionKey(BSTR newVal) {
    CAutoLock lock(&m_csFilter);
    if (!IsStopped()) return VFW_E_WRONG_STATE;
    BSTR copy = SysAllocStringLen(newVal ? newVal : u"", newVal ? SysStringLen(newVal) : 0);
    if (!copy) return E_OUTOFMEMORY;
    FreeKeyText(m_bstrEncryptionKey);
    m_bstrEncryptionKey = copy;
    return S_OK;
}
