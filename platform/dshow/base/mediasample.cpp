/*
 * Implements the sample object that allocators hand out; flags, times, media type and buffer view
 * live in plain fields that each setter writes directly. The reference count drives recycling:
 * when Release brings it to zero the sample resets its per-use state and calls
 * m_pAllocator->ReleaseBuffer, so the allocator, not delete, decides what becomes of it.
 * GetProperties and SetProperties expose the same fields as one AM_SAMPLE2_PROPERTIES record and
 * honour only the prefix that the caller's byte count covers. A private bit,
 * Sample_MediaTimeValid, shares m_dwFlags with the AM_SAMPLE_* bits; it is hidden from that record
 * and kept through it.
 */
#include "platform/dshow/base/mediasample.h"

#include <cstddef>
#include <cstring>

#include "platform/dshow/base/baseallocator.h"
#include "platform/dshow/base/mediatype.h"
#include "platform/dshow/base/unknown.h"

// The count starts at 0, so the first AddRef makes it 1 and the matching Release hands the sample
// back to m_pAllocator.
CMediaSample::CMediaSample(LPCTSTR /*pName*/, CBaseAllocator* pAllocator, HRESULT* phr, LPBYTE pBuffer, LONG length)
    : m_dwFlags(0),
      m_dwTypeSpecificFlags(0),
      m_pBuffer(pBuffer),
      m_lActual(length),
      m_cbBuffer(length),
      m_pAllocator(pAllocator),
      m_pNext(nullptr),
      m_Start(0),
      m_End(0),
      m_MediaStart(0),
      m_MediaEnd(0),
      m_pMediaType(nullptr),
      m_dwStreamId(AM_STREAM_MEDIA),
      m_cRef(0) {
    if (length < 0) {
        m_lActual = m_cbBuffer = 0;
        // Only a success code is overwritten, so an earlier failure reported through phr is kept.
        if (phr && SUCCEEDED(*phr)) *phr = VFW_E_BUFFER_OVERFLOW;
    }
}

// Only the media type copy is freed; m_pBuffer is never freed here, since the buffer can lie
// inside a block the allocator owns.
CMediaSample::~CMediaSample() { DeleteMediaType(m_pMediaType); }

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    // IMediaSample2 derives from IMediaSample, so all three IIDs get the same pointer; the sample
    // is never aggregated.
    if (riid == IID_IMediaSample || riid == IID_IMediaSample2 || riid == IID_IUnknown)
        return GetInterface(static_cast<IMediaSample2*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return (ULONG)InterlockedIncrement(&m_cRef); }

STDMETHODIMP_(ULONG) CMediaSample::Release() {
    LONG lRef = InterlockedDecrement(&m_cRef);
    if (lRef == 0) {
        // The next holder gets a clean sample; times and flags of this use
        // must not leak into the next.
        DeleteMediaType(m_pMediaType);
        m_pMediaType = nullptr;
        // Clearing the flags also drops the time, stop and media-time bits, so the old m_Start and
        // m_End stay in memory but GetTime then reports VFW_E_SAMPLE_TIME_NOT_SET.
        m_dwFlags = 0;
        m_dwTypeSpecificFlags = 0;
        m_dwStreamId = AM_STREAM_MEDIA;
        // May delete the allocator, and this sample with it.
        m_pAllocator->ReleaseBuffer(this);
    }
    // lRef, not m_cRef, is returned because ReleaseBuffer may already have deleted the sample; a
    // negative count is reported as 0.
    return (ULONG)(lRef < 0 ? 0 : lRef);
}

HRESULT CMediaSample::SetPointer(BYTE* ptr, LONG cBytes) {
    // Checked before any field changes, so a refused size leaves the old buffer in place.
    if (cBytes < 0) return VFW_E_BUFFER_OVERFLOW;
    m_pBuffer = ptr;
    m_cbBuffer = cBytes;
    m_lActual = cBytes;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE** ppBuffer) {
    CheckPointer(ppBuffer, E_POINTER);
    *ppBuffer = m_pBuffer;
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    CheckPointer(pTimeStart, E_POINTER);
    CheckPointer(pTimeEnd, E_POINTER);
    // The start flag is tested first: a sample with no times writes neither output.
    if (!(m_dwFlags & AM_SAMPLE_TIMEVALID)) return VFW_E_SAMPLE_TIME_NOT_SET;
    *pTimeStart = m_Start;
    if (!(m_dwFlags & AM_SAMPLE_STOPVALID)) {
        // Callers that ignore the success code still get a stop after the
        // start.
        *pTimeEnd = m_Start + 1;
        return VFW_S_NO_STOP_TIME;
    }
    *pTimeEnd = m_End;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    if (!pTimeStart) {
        // An end without a start is refused and the flags stay as they were.
        if (pTimeEnd) return E_POINTER;
        m_dwFlags &= ~(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
        return S_OK;
    }
    m_Start = *pTimeStart;
    if (pTimeEnd) {
        m_End = *pTimeEnd;
        // STOPVALID is only ever set together with TIMEVALID, so GetTime never finds a stop
        // without a start.
        m_dwFlags |= AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
    } else {
        m_dwFlags |= AM_SAMPLE_TIMEVALID;
        // Drops a stop set by an earlier call; otherwise a stale m_End would be reported for the
        // new start.
        m_dwFlags &= ~AM_SAMPLE_STOPVALID;
    }
    return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() { return (m_dwFlags & AM_SAMPLE_SPLICEPOINT) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetSyncPoint(BOOL bIsSyncPoint) {
    if (bIsSyncPoint) {
        m_dwFlags |= AM_SAMPLE_SPLICEPOINT;
    } else {
        m_dwFlags &= ~AM_SAMPLE_SPLICEPOINT;
    }
    return S_OK;
}

STDMETHODIMP CMediaSample::IsPreroll() { return (m_dwFlags & AM_SAMPLE_PREROLL) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetPreroll(BOOL bIsPreroll) {
    if (bIsPreroll) {
        m_dwFlags |= AM_SAMPLE_PREROLL;
    } else {
        m_dwFlags &= ~AM_SAMPLE_PREROLL;
    }
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_lActual; }

STDMETHODIMP CMediaSample::SetActualDataLength(LONG lActual) {
    if (lActual < 0 || lActual > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
    m_lActual = lActual;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
    CheckPointer(ppMediaType, E_POINTER);
    *ppMediaType = nullptr;
    // Both the flag and a stored type are needed; either one missing gives S_FALSE with
    // *ppMediaType NULL.
    if (!(m_dwFlags & AM_SAMPLE_TYPECHANGED) || !m_pMediaType) return S_FALSE;
    *ppMediaType = CreateMediaType(m_pMediaType);
    return *ppMediaType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
    // The old type and its flag go first, so a NULL argument or a failed copy both leave the
    // sample with no type change, not with the previous one.
    DeleteMediaType(m_pMediaType);
    m_pMediaType = nullptr;
    m_dwFlags &= ~AM_SAMPLE_TYPECHANGED;
    if (!pMediaType) return S_OK;
    m_pMediaType = CreateMediaType(pMediaType);
    if (!m_pMediaType) return E_OUTOFMEMORY;
    m_dwFlags |= AM_SAMPLE_TYPECHANGED;
    return S_OK;
}

STDMETHODIMP CMediaSample::IsDiscontinuity() { return (m_dwFlags & AM_SAMPLE_DATADISCONTINUITY) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL bDiscontinuity) {
    if (bDiscontinuity) {
        m_dwFlags |= AM_SAMPLE_DATADISCONTINUITY;
    } else {
        m_dwFlags &= ~AM_SAMPLE_DATADISCONTINUITY;
    }
    return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
    CheckPointer(pTimeStart, E_POINTER);
    CheckPointer(pTimeEnd, E_POINTER);
    // Media times have no start-only form: both ends are valid or neither.
    if (!(m_dwFlags & Sample_MediaTimeValid)) return VFW_E_MEDIA_TIME_NOT_SET;
    *pTimeStart = m_MediaStart;
    *pTimeEnd = m_MediaEnd;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
    if (!pTimeStart) {
        if (pTimeEnd) return E_POINTER;
        m_dwFlags &= ~Sample_MediaTimeValid;
        return S_OK;
    }
    // Unlike SetTime, a start without an end is refused with E_POINTER.
    CheckPointer(pTimeEnd, E_POINTER);
    m_MediaStart = *pTimeStart;
    m_MediaEnd = *pTimeEnd;
    m_dwFlags |= Sample_MediaTimeValid;
    return S_OK;
}

// Whether a properties prefix of cb bytes holds the whole field.
#define PROPS_HAS(field, cb) \
    (offsetof(AM_SAMPLE2_PROPERTIES, field) + sizeof(AM_SAMPLE2_PROPERTIES::field) <= (size_t)(cb))

STDMETHODIMP CMediaSample::GetProperties(DWORD cbProperties, BYTE* pbProperties) {
    // A zero length returns before the pointer check, so (0, NULL) succeeds and writes nothing.
    if (cbProperties == 0) return S_OK;
    CheckPointer(pbProperties, E_POINTER);
    AM_SAMPLE2_PROPERTIES props = {};
    // The record is built whole, then cut to the caller's length: for a cbProperties larger than
    // the record only sizeof(props) bytes are written and the rest of the caller's buffer is
    // untouched.
    props.cbData = cbProperties < sizeof(props) ? cbProperties : (DWORD)sizeof(props);
    // The private media-time bit is masked out so the caller sees only AM_SAMPLE_* bits.
    props.dwSampleFlags = m_dwFlags & ~Sample_MediaTimeValid;
    props.dwTypeSpecificFlags = m_dwTypeSpecificFlags;
    props.pbBuffer = m_pBuffer;
    props.cbBuffer = m_cbBuffer;
    props.lActual = m_lActual;
    props.tStart = m_Start;
    props.tStop = m_End;
    props.dwStreamId = m_dwStreamId;
    // The pointer is the sample's own copy, not a new one; the next SetMediaType, a SetProperties
    // with a type, or the last Release frees it.
    props.pMediaType = (m_dwFlags & AM_SAMPLE_TYPECHANGED) ? m_pMediaType : nullptr;
    std::memcpy(pbProperties, &props, props.cbData);
    return S_OK;
}

STDMETHODIMP CMediaSample::SetProperties(DWORD cbProperties, const BYTE* pbProperties) {
    if (cbProperties == 0) return S_OK;
    CheckPointer(pbProperties, E_POINTER);
    // A record longer than AM_SAMPLE2_PROPERTIES is refused, not truncated.
    if (cbProperties > sizeof(AM_SAMPLE2_PROPERTIES)) return E_INVALIDARG;
    // Unaligned or short input: work on a zero-filled copy of the prefix.
    AM_SAMPLE2_PROPERTIES in = {};
    std::memcpy(&in, pbProperties, cbProperties);
    DWORD cb = cbProperties;
    // cbData can only shorten the prefix: with cbProperties 64 and cbData 16, only the first 16
    // bytes are applied; a cbData above the record size is refused.
    if (PROPS_HAS(cbData, cb)) {
        if (in.cbData > sizeof(AM_SAMPLE2_PROPERTIES)) return E_INVALIDARG;
        if (in.cbData < cb) cb = in.cbData;
    }

    // Check everything before changing anything.
    if (PROPS_HAS(dwSampleFlags, cb) && (in.dwSampleFlags & ~kValidFlags)) return E_INVALIDARG;
    // Without this, a TIMEVALID flag whose tStart lies past the prefix would take the zero from
    // the zero-filled copy as its start.
    if (PROPS_HAS(dwSampleFlags, cb) && (in.dwSampleFlags & AM_SAMPLE_TIMEVALID) && !PROPS_HAS(tStart, cb))
        return E_INVALIDARG;
    if (PROPS_HAS(dwSampleFlags, cb) && (in.dwSampleFlags & AM_SAMPLE_STOPVALID) && !PROPS_HAS(tStop, cb))
        return E_INVALIDARG;
    if (PROPS_HAS(lActual, cb) && (in.lActual < 0 || in.lActual > m_cbBuffer)) return E_INVALIDARG;
    // A zero buffer pointer or size means "unchanged"; any other value must equal the current one.
    if (PROPS_HAS(pbBuffer, cb) && in.pbBuffer && in.pbBuffer != m_pBuffer) return E_INVALIDARG;
    if (PROPS_HAS(cbBuffer, cb) && in.cbBuffer && in.cbBuffer != m_cbBuffer) return E_INVALIDARG;
    AM_MEDIA_TYPE* pNewType = nullptr;
    // The type is read only when the prefix covers both pMediaType and dwSampleFlags and the flags
    // ask for a type change.
    bool bTypeGiven =
        PROPS_HAS(pMediaType, cb) && PROPS_HAS(dwSampleFlags, cb) && (in.dwSampleFlags & AM_SAMPLE_TYPECHANGED);
    if (bTypeGiven) {
        CheckPointer(in.pMediaType, E_POINTER);
        // The copy is made before anything changes, so running out of memory leaves the sample
        // exactly as it was.
        pNewType = CreateMediaType(in.pMediaType);
        if (!pNewType) return E_OUTOFMEMORY;
    }

    if (PROPS_HAS(dwTypeSpecificFlags, cb)) m_dwTypeSpecificFlags = in.dwTypeSpecificFlags;
    // The flags are replaced whole; only the private media-time bit carries over from the old
    // value.
    if (PROPS_HAS(dwSampleFlags, cb)) m_dwFlags = in.dwSampleFlags | (m_dwFlags & Sample_MediaTimeValid);
    if (PROPS_HAS(lActual, cb)) m_lActual = in.lActual;
    if (PROPS_HAS(tStart, cb)) m_Start = in.tStart;
    if (PROPS_HAS(tStop, cb)) m_End = in.tStop;
    if (PROPS_HAS(dwStreamId, cb)) m_dwStreamId = in.dwStreamId;
    if (bTypeGiven) {
        // The old type is freed only once its replacement exists.
        DeleteMediaType(m_pMediaType);
        m_pMediaType = pNewType;
    }
    // The flag follows the type the sample really holds.
    if (m_pMediaType) {
        m_dwFlags |= AM_SAMPLE_TYPECHANGED;
    } else {
        m_dwFlags &= ~AM_SAMPLE_TYPECHANGED;
    }
    return S_OK;
}
