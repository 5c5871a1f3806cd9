// CMediaSample: IMediaSample2 over a buffer that belongs to an allocator.
// The sample's last Release does not delete it: it clears the sample's
// properties and returns it to its allocator's free list, so that a blocked
// GetBuffer can take it.
#pragma once

#include "strmif.h"

class CBaseAllocator;

class CMediaSample : public IMediaSample2 {
    friend class CBaseAllocator;

public:
    CMediaSample(LPCTSTR pName, CBaseAllocator* pAllocator, HRESULT* phr, LPBYTE pBuffer = nullptr, LONG length = 0);
    virtual ~CMediaSample();
    CMediaSample(const CMediaSample&) = delete;
    CMediaSample& operator=(const CMediaSample&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // Points the sample at a buffer (VFW_E_BUFFER_OVERFLOW for a negative
    // size); the actual data length becomes the whole buffer.
    HRESULT SetPointer(BYTE* ptr, LONG cBytes);

    STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
    STDMETHODIMP_(LONG) GetSize() override;
    // S_OK with start and stop; VFW_S_NO_STOP_TIME with only a start (the
    // stop then reads as start + 1); VFW_E_SAMPLE_TIME_NOT_SET with none.
    STDMETHODIMP GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    // (NULL, NULL) clears the times, (start, NULL) sets only a start.
    STDMETHODIMP SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    STDMETHODIMP IsSyncPoint() override;
    STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
    STDMETHODIMP IsPreroll() override;
    STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
    STDMETHODIMP_(LONG) GetActualDataLength() override;
    // VFW_E_BUFFER_OVERFLOW outside 0..GetSize().
    STDMETHODIMP SetActualDataLength(LONG lLen) override;
    // S_FALSE and NULL when the sample carries no type change; otherwise a
    // task-memory copy for the caller to DeleteMediaType.
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
    STDMETHODIMP IsDiscontinuity() override;
    STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
    // VFW_E_MEDIA_TIME_NOT_SET unless set; (NULL, NULL) clears them.
    STDMETHODIMP GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    STDMETHODIMP SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;

    // IMediaSample2. The properties are read and written as a prefix of
    // AM_SAMPLE2_PROPERTIES of cbProperties bytes; GetProperties' pMediaType
    // points into the sample. SetProperties cannot change the buffer or its
    // size and refuses unknown flags and a data length outside the buffer.
    STDMETHODIMP GetProperties(DWORD cbProperties, BYTE* pbProperties) override;
    STDMETHODIMP SetProperties(DWORD cbProperties, const BYTE* pbProperties) override;

protected:
    // dwSampleFlags bits are the AM_SAMPLE_* values; this one is ours.
    enum : DWORD { Sample_MediaTimeValid = 0x20 };
    static constexpr DWORD kValidFlags = AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_PREROLL | AM_SAMPLE_DATADISCONTINUITY |
                                         AM_SAMPLE_TYPECHANGED | AM_SAMPLE_TIMEVALID | AM_SAMPLE_TIMEDISCONTINUITY |
                                         AM_SAMPLE_FLUSH_ON_PAUSE | AM_SAMPLE_STOPVALID | AM_SAMPLE_ENDOFSTREAM;

    // Properties are not locked: a sample belongs to one holder at a time.
    DWORD m_dwFlags;
    DWORD m_dwTypeSpecificFlags;
    LPBYTE m_pBuffer;
    LONG m_lActual;
    LONG m_cbBuffer;
    CBaseAllocator* m_pAllocator;
    CMediaSample* m_pNext;
    REFERENCE_TIME m_Start;
    REFERENCE_TIME m_End;
    LONGLONG m_MediaStart;
    LONGLONG m_MediaEnd;
    AM_MEDIA_TYPE* m_pMediaType;
    DWORD m_dwStreamId;
    volatile LONG m_cRef;
};
